#pragma once

#include <QtGui/qwindowdefs.h>

// Window-manager states of our floating panels on X11 (EWMH): a panel asks to
// be shown on every workspace. Does nothing where the application does not
// run on an X server (offscreen, Wayland) or the window has no native handle.
namespace FloatingWindowState {

// Asks the window manager to keep the mapped window on all workspaces.
void showOnAllWorkspaces(WId window);

} // namespace FloatingWindowState
