#pragma once

#include <functional>

// A page that may hold an unsaved edit, asked by its owner before the page is
// taken away (back, another section or record, the window closing). The page
// settles the edit with the user and then lets the owner go on.
class PageLeaveGuard {
public:
    virtual ~PageLeaveGuard() = default;

    virtual bool hasUnsavedEdits() const = 0;
    // Calls leave once the page may go: at once when nothing is unsaved;
    // otherwise after the user saved or discarded the edit (queued, so the
    // owner may delete the page in it), never when they cancel.
    virtual void confirmLeave(std::function<void()> leave) = 0;
};
