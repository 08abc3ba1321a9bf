#include "Platform/Workspace/FrontmostApplication.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace X11Workspace {

namespace {

std::optional<unsigned long> cardinalProperty(Display* display, Window window, const char* name, Atom type)
{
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
        if (actualType == type && format == 32 && count == 1)
            result = reinterpret_cast<unsigned long*>(data)[0];
        XFree(data);
    }
    return result;
}

} // namespace

std::optional<FrontmostApplication> frontmostApplication()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    std::optional<FrontmostApplication> result;
    const auto active = cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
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
                if (const auto pid = cardinalProperty(display, window, "_NET_WM_PID", XA_CARDINAL))
                    app.processId = qint64(*pid);
                result = app;
            }
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    XCloseDisplay(display);
    return result;
}

} // namespace X11Workspace
