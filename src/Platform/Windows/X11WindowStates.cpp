/*
 * Puts a window on all workspaces or back on the current one. Both functions write the desktop
 * property on the window itself and send the same change as requests to the root window, which
 * covers a window not yet managed as well as one that is. Each ends with a flush and waits for no
 * answer from the window manager.
 */
#include "Platform/Windows/X11WindowStates.h"

#include "Platform/Input/X11Session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace X11WindowStates {

namespace {

void sendToRoot(Display* dpy, Window window, const char* type, long d0, long d1)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = d0;
    event.xclient.data.l[1] = d1;
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1; // from a normal application
    // These masks make the root window pass the message to the window manager, which selects them
    // there.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

} // namespace

void showOnAllWorkspaces(quintptr windowId)
{
    Display* dpy = X11Session::qtDisplay();
    if (!dpy || !windowId)
        return;
    const Window window = Window(windowId);
    // Read by the window manager when it takes on a window that is about to map…
    const long allDesktops = long(0xFFFFFFFF);
    // Xlib takes 32-bit property data as an array of long, also where a long has 64 bits, so the
    // address of a long is right here.
    XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    // …and asked of it for a window it already manages.
    constexpr long add = 1;
    sendToRoot(dpy, window, "_NET_WM_STATE", add, long(XInternAtom(dpy, "_NET_WM_STATE_STICKY", False)));
    sendToRoot(dpy, window, "_NET_WM_DESKTOP", long(0xFFFFFFFF), 1);
    XFlush(dpy);
}

void showOnCurrentWorkspaceOnly(quintptr windowId)
{
    Display* dpy = X11Session::qtDisplay();
    if (!dpy || !windowId)
        return;
    const Window window = Window(windowId);
    // Desktop 0 is used when the root window does not give a usable number.
    long current = 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False), 0, 1, False,
            XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data) {
        // A successful call may still report another type or no items, so the value is read only
        // in the expected form.
        if (type == XA_CARDINAL && format == 32 && count == 1)
            current = *reinterpret_cast<long*>(data);
        // Xlib allocated the data, so it is freed whether or not it was used.
        XFree(data);
    }
    constexpr long remove = 0;
    // Both changes made by showOnAllWorkspaces() have to be undone: a window left sticky would
    // still show everywhere, whatever its desktop number.
    sendToRoot(dpy, window, "_NET_WM_STATE", remove, long(XInternAtom(dpy, "_NET_WM_STATE_STICKY", False)));
    sendToRoot(dpy, window, "_NET_WM_DESKTOP", current, 1);
    // Replaces the all-desktops number that may still be on the window, which would count again
    // when the window manager next takes it on.
    XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<const unsigned char*>(&current), 1);
    XFlush(dpy);
}

} // namespace X11WindowStates
