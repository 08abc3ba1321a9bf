#pragma once

// A desktop opener (xdg-open) that fails, as on a desktop with no browser set
// up (see FakeDesktopOpener).

#include "support/FakeDesktopOpener.h"

class FailingDesktopOpener : public FakeDesktopOpener {
public:
    FailingDesktopOpener()
        : FakeDesktopOpener(Behaviour::fails)
    {
    }
};
