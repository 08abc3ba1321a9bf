/*
 * Asks the X11 window manager to keep a window on all workspaces. It takes the display connection
 * from Qt, sends the sticky state and the desktop number as client messages to the root window,
 * and flushes them; no reply is awaited.
 */
#include "Platform/Windowing/FloatingWindowState.h"

#include <QGuiApplication>

#include <X11/Xlib.h>

namespace FloatingWindowState {

namespace {

void sendToWindowManager(Display* display, WId window, Atom type, long first, long second)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1; // the request comes from an application
    // The window manager listens on the root window with these masks, so the request reaches it
    // there and not at the window itself.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

} // namespace

void showOnAllWorkspaces(WId window)
{
    if (!window || !qGuiApp)
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return;
    constexpr long add = 1;
    // The EWMH desktop number that means all desktops.
    constexpr long allDesktops = 0xFFFFFFFF;
    sendToWindowManager(display, window, XInternAtom(display, "_NET_WM_STATE", False), add,
        long(XInternAtom(display, "_NET_WM_STATE_STICKY", False)));
    // The 1 is the source indication, which this message carries in its second value.
    sendToWindowManager(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), allDesktops, 1);
    // Sending only queues the messages in Xlib's buffer; the flush puts them on their way now.
    XFlush(display);
}

} // namespace FloatingWindowState
