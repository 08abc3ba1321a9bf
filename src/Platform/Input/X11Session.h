#pragma once

#include <QSet>

#include <initializer_list>

typedef struct _XDisplay Display;

// Whether this session offers what global keys and synthetic input need: an
// X11 display (not Wayland) with XInput2 2.x and XTest.
//
// The session does not change while the program runs, so the display is
// asked once, on the first call, and every later call (the permission step
// polls every second on the GUI thread) returns that answer without opening
// a connection. Safe from any thread.
namespace X11Session {
bool isAvailable();

// Qt's own connection to the X server (main thread), or null where the
// program's windows are not on X11.
Display* qtDisplay();

// The XInput2 devices a listener of raw events tells apart. Raw events come
// once from the device (slave) and once from the master it is attached to:
// only the device's copy is used. The XTest keyboards carry the synthetic
// keys of every client, the program's own too.
struct InputDevices {
    QSet<int> masters;
    QSet<int> xtestKeyboards;
};
InputDevices inputDevices(Display* display);

// Selects the raw events `types` of every device on the root window, and
// waits until the server has them.
void selectRawEvents(Display* display, std::initializer_list<int> types);
} // namespace X11Session
