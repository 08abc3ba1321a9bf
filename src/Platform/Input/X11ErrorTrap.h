#pragma once

#include <X11/Xlib.h>

// Catches the X errors of the requests made while it lives (for example a key
// grab that another program already holds) instead of Xlib's default handler,
// which ends the process. Main thread only.
class X11ErrorTrap
{
public:
    explicit X11ErrorTrap(Display* display) : m_display(display)
    {
        XSync(m_display, False);
        s_errors = 0;
        m_previous = XSetErrorHandler(&X11ErrorTrap::handler);
    }
    ~X11ErrorTrap()
    {
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }
    // Number of errors so far; waits for the server's answers first.
    int errors()
    {
        XSync(m_display, False);
        return s_errors;
    }

private:
    static int handler(Display*, XErrorEvent*)
    {
        ++s_errors;
        return 0;
    }

    Display* m_display;
    int (*m_previous)(Display*, XErrorEvent*) = nullptr;
    static inline int s_errors = 0;
};
