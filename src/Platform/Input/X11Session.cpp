#include "Platform/Input/X11Session.h"

#include <QtGlobal>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace X11Session {

namespace {

bool probe()
{
    // Under Wayland an X11 display (Xwayland) does not see other programs' keys.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qgetenv("XDG_SESSION_TYPE").trimmed().toLower() == "wayland")
        return false;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool available = false;
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 0;
        if (XIQueryVersion(display, &major, &minor) == Success && major >= 2) {
            int testEvent = 0, testError = 0, testMajor = 0, testMinor = 0;
            available = XTestQueryExtension(display, &testEvent, &testError, &testMajor, &testMinor);
        }
    }
    XCloseDisplay(display);
    return available;
}

} // namespace

bool isAvailable()
{
    static const bool available = probe();
    return available;
}

} // namespace X11Session
