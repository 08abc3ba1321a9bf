#pragma once

// Whether this session offers what global keys and synthetic input need: an
// X11 display (not Wayland) with XInput2 2.x and XTest.
//
// The session does not change while the program runs, so the display is
// asked once, on the first call, and every later call (the permission step
// polls every second on the GUI thread) returns that answer without opening
// a connection. Safe from any thread.
namespace X11Session {
bool isAvailable();
}
