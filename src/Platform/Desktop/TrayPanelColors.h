#pragma once

#include <QColor>
#include <QList>

#include <optional>

// The colour in which the desktop's system tray asks its icons to be drawn, so
// that a symbol reads on the panel it sits on (a dark top bar, a light task
// bar) whatever the application's own palette is. X11 tray managers publish
// it as _NET_SYSTEM_TRAY_COLORS on their manager window: twelve cardinals, the
// red, green and blue (16 bits each) of the foreground, error, warning and
// success colours. Main thread only.
namespace TrayPanelColors {

// The tray's foreground colour on the default screen; nothing when there is
// no X11 tray manager or it publishes no colours.
std::optional<QColor> foreground();

// The foreground from the property's values; nothing when they are too few.
std::optional<QColor> foregroundFromProperty(const QList<quint32>& values);

} // namespace TrayPanelColors
