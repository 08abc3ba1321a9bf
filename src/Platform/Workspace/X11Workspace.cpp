/*
 * Answers questions about the windows on the X11 desktop and asks the window manager to activate
 * one. Each public function opens its own display connection and closes it before returning, so no
 * state is kept between calls. Windows are found through properties the window manager sets on the
 * root window and the process id set on each window. Activation is a request sent to the root
 * window; whether it was followed is not checked.
 */
#include "Platform/Workspace/FrontmostApplication.h"

#include <algorithm>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace X11Workspace {

namespace {

// Reads a single 32-bit value, either a number or a window id depending on the type asked for. A
// missing property, another type or an empty value all give nullopt.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, const char* name, Atom type)
{
    // Looks the atom up without creating it. None means that nobody on this display has used the
    // name, so no window can have the property.
    const Atom property = XInternAtom(display, name, True);
    if (property == None)
        return std::nullopt;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> result;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count,
                           &remaining, &data)
            == Success
        && data) {
        // Xlib stores format 32 values as C longs, hence the cast to unsigned long.
        if (actualType == type && format == 32 && count == 1)
            result = reinterpret_cast<unsigned long*>(data)[0];
        XFree(data);
    }
    return result;
}

// The window manager's client list, oldest first; empty without one.
std::vector<Window> clientList(Display* display)
{
    const Atom property = XInternAtom(display, "_NET_CLIENT_LIST", True);
    if (property == None)
        return {};
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4096, False, XA_WINDOW, &actualType,
            &format, &count, &remaining, &data)
            == Success
        && data) {
        if (actualType == XA_WINDOW && format == 32) {
            const auto* ids = reinterpret_cast<unsigned long*>(data);
            windows.assign(ids, ids + count);
        }
        XFree(data);
    }
    return windows;
}

// The newest window of the client list whose _NET_WM_PID is the process.
std::optional<Window> windowOfProcess(Display* display, qint64 processId)
{
    if (processId <= 0)
        return std::nullopt;
    const std::vector<Window> windows = clientList(display);
    std::optional<Window> found;
    // A window that vanished meanwhile gives an error: ignore it.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // The list runs from oldest to newest, so walking it backwards finds the newest window first:
    // with windows 10, 20 and 30, of which 10 and 20 belong to the process, the result is 20.
    for (auto window = windows.rbegin(); window != windows.rend() && !found; ++window) {
        const auto pid = cardinalProperty(display, *window, "_NET_WM_PID", XA_CARDINAL);
        if (pid && qint64(*pid) == processId)
            found = *window;
    }
    // Waits until the server has handled all requests, so their errors still reach the handler
    // above. A late one would go to the previous handler, and Xlib's default handler ends the
    // process.
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

} // namespace

bool hasWindowOfProcess(qint64 processId)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const bool found = windowOfProcess(display, processId).has_value();
    XCloseDisplay(display);
    return found;
}

bool hasWindow(quintptr windowId)
{
    if (windowId == 0)
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const std::vector<Window> windows = clientList(display);
    // The ids are already copied into the vector, so the connection is not needed for the search.
    XCloseDisplay(display);
    return std::find(windows.begin(), windows.end(), Window(windowId)) != windows.end();
}

namespace {

void requestActivation(Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    // Names the window to activate. The message itself goes to the root window, where the window
    // manager listens.
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // source: a pager, which the window manager obeys
    event.xclient.data.l[1] = CurrentTime;
    // These two event masks are how EWMH requests reach the window manager, which selects them on
    // the root window.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

} // namespace

bool activateApplication(qint64 processId)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const std::optional<Window> window = windowOfProcess(display, processId);
    if (window)
        requestActivation(display, *window);
    XCloseDisplay(display);
    // True means that a window was found and the request sent, not that the window is active by
    // now.
    return window.has_value();
}

bool activateWindow(quintptr windowId)
{
    if (windowId == 0)
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // The id is passed on without a look at the client list; hasWindow() answers that question.
    requestActivation(display, Window(windowId));
    XCloseDisplay(display);
    return true;
}

std::optional<FrontmostApplication> frontmostApplication()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    std::optional<FrontmostApplication> result;
    const auto active = cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Window managers may set the property to None while no window has the focus, so its presence
    // alone is not enough.
    if (active && *active != None) {
        const Window window = Window(*active);
        XClassHint hint{nullptr, nullptr};
        // A window that vanished meanwhile gives an error: ignore it.
        auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        if (XGetClassHint(display, window, &hint)) {
            const QString className = QString::fromUtf8(hint.res_class ? hint.res_class : "");
            if (!className.isEmpty()) {
                FrontmostApplication app;
                app.name = className;
                app.applicationId = className.toLower();
                app.window = window;
                // The process id is optional: without the property it stays 0, and the application
                // is still reported.
                if (const auto pid = cardinalProperty(display, window, "_NET_WM_PID", XA_CARDINAL))
                    app.processId = qint64(*pid);
                result = app;
            }
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        // As in windowOfProcess(), pending errors are collected before the previous handler
        // returns.
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    XCloseDisplay(display);
    return result;
}

} // namespace X11Workspace
