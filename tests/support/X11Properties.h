#pragma once

// Reads of window properties for the tests that run on the test display.
// Include it after Qt's headers: Xlib's macros clash with code that follows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// The first 32-bit CARDINAL of a window's property, 0 when it is not set.
inline unsigned long x11CardinalProperty(Display* display, Window window, const char* name)
{
    const Atom atom = XInternAtom(display, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long result = 0;
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && count == 1 && format == 32)
        result = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return result;
}
