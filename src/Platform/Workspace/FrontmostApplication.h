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
};

namespace X11Workspace {
// None without an X11 display, without an active window, or when the window
// has no class.
std::optional<FrontmostApplication> frontmostApplication();
} // namespace X11Workspace
