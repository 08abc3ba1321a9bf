#include "Platform/Input/X11UserPresence.h"

#include "Platform/Input/X11Session.h"

#include <QGuiApplication>
#include <QSocketNotifier>

// The X11 headers come after Qt's, whose names their macros would break.
#include "Platform/Input/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The child of the root that holds window (a window manager's frame, or the
// window itself); 0 when the window is gone. Within an X11ErrorTrap.
Window topLevel(Display* display, Window window)
{
    while (window) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (parent == root)
            return window;
        window = parent;
    }
    return 0;
}

Window windowManagerCheckWindow(Display* display)
{
    const Atom property = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (property == None)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    Window window = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
            &count, &remaining, &data)
            == Success
        && data) {
        if (type == XA_WINDOW && format == 32 && count == 1)
            window = Window(reinterpret_cast<unsigned long*>(data)[0]);
        XFree(data);
    }
    return window;
}

} // namespace

namespace X11Keyboard {

std::optional<Holder> holder(const QList<quintptr>& ourWindows)
{
    Display* display = X11Session::qtDisplay();
    if (!display)
        return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display))
        return Holder::nobody;
    // Windows may go while they are asked about.
    X11ErrorTrap trap(display);
    const Window top = topLevel(display, focus);
    if (!top)
        return Holder::nobody;
    for (const quintptr ours : ourWindows) {
        if (ours && topLevel(display, Window(ours)) == top)
            return Holder::ourWindow;
    }
    // Where a window manager (openbox) puts the focus when no window is to
    // have it: its own check window.
    if (top == windowManagerCheckWindow(display))
        return Holder::nobody;
    return Holder::anotherClient;
}

} // namespace X11Keyboard

X11UserPresses::X11UserPresses()
{
    if (!onX11())
        return;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    int event = 0, error = 0;
    // 2.2: raw events reach the root window's listeners also while another
    // client (a window manager's click-to-focus) holds a grab.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &m_xiOpcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        XCloseDisplay(display);
        return;
    }
    X11Session::InputDevices devices = X11Session::inputDevices(display);
    m_masterDevices = std::move(devices.masters);
    m_xtestKeyboards = std::move(devices.xtestKeyboards);
    X11Session::selectRawEvents(display, {XI_RawButtonPress, XI_RawKeyPress});
    m_display = display;
    m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11UserPresses::readEvents);
}

X11UserPresses::~X11UserPresses()
{
    m_notifier.reset();
    if (m_display)
        XCloseDisplay(m_display);
}

int X11UserPresses::count()
{
    if (!m_display)
        return 0;
    // The server's answer comes after every event it sent this connection before.
    XSync(m_display, False);
    readEvents();
    return m_count;
}

void X11UserPresses::readEvents()
{
    while (m_display && XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_xiOpcode || !XGetEventData(m_display, cookie))
            continue;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        if (!m_masterDevices.contains(raw->deviceid)) {
            // Buttons 4 to 7 are the wheel's: scrolling gives no window the keyboard.
            if (cookie->evtype == XI_RawButtonPress && (raw->detail < 4 || raw->detail > 7))
                ++m_count;
            else if (cookie->evtype == XI_RawKeyPress && !m_xtestKeyboards.contains(raw->deviceid))
                ++m_count;
        }
        XFreeEventData(m_display, cookie);
    }
}
