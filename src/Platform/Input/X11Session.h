#pragma once

// Whether this session offers what global keys and synthetic input need: an
// X11 display (not Wayland) with XInput2 2.x and XTest.
namespace X11Session {
bool isAvailable();
}
