/*
 * Asks the X11 system tray for the colour its icons should have. foreground() finds the tray
 * manager through its selection, reads the colour property from that window and leaves the
 * conversion to foregroundFromProperty().
 */
#include "Platform/Desktop/TrayPanelColors.h"

#include "Platform/Input/X11Session.h"

// The X11 headers come after Qt's, whose names their macros would break.
#include "Platform/Input/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace TrayPanelColors {

std::optional<QColor> foregroundFromProperty(const QList<quint32>& values)
{
    // The foreground comes first, so three values are enough. 65535, 0, 0 gives opaque red.
    if (values.size() < 3)
        return std::nullopt;
    return QColor::fromRgba64(quint16(values[0]), quint16(values[1]), quint16(values[2]));
}

std::optional<QColor> foreground()
{
    Display* display = X11Session::qtDisplay();
    if (!display)
        return std::nullopt;
    // Each screen has its own tray selection; for screen 0 the name is _NET_SYSTEM_TRAY_S0.
    const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
    const Window manager = XGetSelectionOwner(display, XInternAtom(display, selection.constData(), False));
    if (manager == 0)
        return std::nullopt;
    // The manager may go away between the two requests.
    X11ErrorTrap trap(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, manager, XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False), 0,
        12, False, XA_CARDINAL, &type, &format, &count, &remaining, &data);
    QList<quint32> values;
    // An absent property reports success with type None, so the type is checked too. The cast to
    // long below holds only for format 32.
    if (status == Success && data && type == XA_CARDINAL && format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* items = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < count; ++i)
            values << quint32(items[i]);
    }
    // Freed ahead of the error check, whose early return would otherwise leak it.
    if (data)
        XFree(data);
    if (trap.errors() > 0)
        return std::nullopt;
    return foregroundFromProperty(values);
}

} // namespace TrayPanelColors
