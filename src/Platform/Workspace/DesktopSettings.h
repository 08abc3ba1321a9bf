#pragma once

// Opens a page of the desktop's own settings application, where the desktop
// is known to offer one over D-Bus (GNOME Settings). No program is started by
// us: the session bus activates the settings application.
namespace DesktopSettings {

enum class Page { sound };

// False when this desktop has no known way to open the page.
bool open(Page page);

} // namespace DesktopSettings
