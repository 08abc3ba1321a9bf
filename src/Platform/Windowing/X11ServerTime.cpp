/*
 * Reads the X server's clock and orders event stamps against it. now() takes the application's
 * display, finds the clock's counter through a lookup remembered for that display, and queries it
 * with X errors trapped; a failed step gives no value. isAtOrBefore() compares without touching
 * the server.
 */
#include "Platform/Windowing/X11ServerTime.h"

#include "Platform/Input/X11Session.h"

// The X11 headers come after Qt's, whose names their macros would break.
#include "Platform/Input/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/extensions/sync.h>

#include <cstring>

namespace X11ServerTime {

namespace {

// The display's "SERVERTIME" counter, looked up once per display (None
// without the extension or the counter).
XSyncCounter serverTimeCounter(Display* dpy)
{
    static Display* lookedUpOn = nullptr;
    static XSyncCounter counter = None;
    if (lookedUpOn == dpy)
        return counter;
    // Remembered before the search, so that a display without the extension or counter is not
    // searched again at each call.
    lookedUpOn = dpy;
    counter = None;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XSyncQueryExtension(dpy, &eventBase, &errorBase) || !XSyncInitialize(dpy, &major, &minor))
        return counter;
    int count = 0;
    XSyncSystemCounter* counters = XSyncListSystemCounters(dpy, &count);
    for (int i = 0; i < count; ++i) {
        if (counters[i].name && std::strcmp(counters[i].name, "SERVERTIME") == 0)
            counter = counters[i].counter;
    }
    if (counters)
        XSyncFreeSystemCounterList(counters);
    return counter;
}

} // namespace

std::optional<quint32> now()
{
    Display* dpy = X11Session::qtDisplay();
    if (!dpy)
        return std::nullopt;
    const XSyncCounter counter = serverTimeCounter(dpy);
    if (counter == None)
        return std::nullopt;
    X11ErrorTrap trap(dpy);
    XSyncValue value;
    if (!XSyncQueryCounter(dpy, counter, &value) || trap.errors() > 0)
        return std::nullopt;
    // The counter is 64 bits wide; its low half matches the 32-bit event stamps.
    return quint32(XSyncValueLow32(value));
}

bool isAtOrBefore(quint64 stamp, quint32 time)
{
    // The signed difference survives the wrap: stamp 0xFFFFFFF0 and time 0x10 differ by 32, so the
    // stamp is earlier. Stamp 100 and time 90 give -10, so it is later; equal values count as at
    // the time.
    return qint32(time - quint32(stamp)) >= 0;
}

} // namespace X11ServerTime
