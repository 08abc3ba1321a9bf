#pragma once

#include <QtGlobal>

// Window-manager states of our own top-level windows on X11 (EWMH). Does
// nothing on other platforms or without a display.
namespace X11WindowStates {

// Asks the window manager to show the window on every workspace (sticky).
void showOnAllWorkspaces(quintptr windowId);
// Undoes showOnAllWorkspaces: the window stays on the workspace shown now.
void showOnCurrentWorkspaceOnly(quintptr windowId);

} // namespace X11WindowStates
