#pragma once

#include <QString>

#include <optional>

// The application whose window is active, as the window manager reports it
// (EWMH): its process, its class (the application id) and a display name.
struct FrontmostApplication
{
    qint64 processId = 0; // 0 when the window does not tell
    QString applicationId; // WM_CLASS class, lower-case
    QString name;          // WM_CLASS class as given
    unsigned long window = 0; // the active window itself
};

namespace X11Workspace {
// None without an X11 display, without an active window, or when the window
// has no class.
std::optional<FrontmostApplication> frontmostApplication();
// Whether a window of the client list belongs to the process.
bool hasWindowOfProcess(qint64 processId);
// Whether the window (an X11 window id) is still one of the client list.
bool hasWindow(quintptr windowId);
// Asks the window manager to activate the newest client-list window of the
// process (_NET_ACTIVE_WINDOW, as a pager does). False when none was found.
bool activateApplication(qint64 processId);
// Asks the window manager to activate a window (an X11 window id), as a pager
// does for the user's choice. False without an X11 display.
bool activateWindow(quintptr windowId);
} // namespace X11Workspace
