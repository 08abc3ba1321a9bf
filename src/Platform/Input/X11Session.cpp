/*
 * Decides whether the session supports global keys and synthetic input, and provides the XInput2
 * steps that raw event listeners share. The probe checks environment variables before it opens a
 * temporary connection, so a Wayland session is turned down without one. Listeners pass in their
 * own connection to query devices and select events.
 */
#include "Platform/Input/X11Session.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <cstring>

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
        // Passed in as the version this client asks for, and overwritten with the one the server
        // supports.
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
    // Concurrent first callers wait for a single probe; a negative answer is kept as well.
    static const bool available = probe();
    return available;
}

Display* qtDisplay()
{
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

InputDevices inputDevices(Display* display)
{
    InputDevices found;
    int count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count)) {
        for (int i = 0; i < count; ++i) {
            const XIDeviceInfo& device = devices[i];
            // Masters of both kinds are collected, but only slave keyboards are tested for the
            // XTEST name. Other devices land in neither set.
            if (device.use == XIMasterKeyboard || device.use == XIMasterPointer)
                found.masters.insert(device.deviceid);
            else if (device.use == XISlaveKeyboard && device.name && std::strstr(device.name, "XTEST"))
                found.xtestKeyboards.insert(device.deviceid);
        }
        XIFreeDeviceInfo(devices);
    }
    return found;
}

void selectRawEvents(Display* display, std::initializer_list<int> types)
{
    // Sized for the highest event type and zeroed, so only the listed types are selected. A later
    // selection on the same connection replaces this one, so callers must pass their full list.
    unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
    for (const int type : types)
        XISetMask(maskBits, type);
    XIEventMask mask;
    mask.deviceid = XIAllDevices;
    mask.mask_len = sizeof(maskBits);
    mask.mask = maskBits;
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
}

} // namespace X11Session
