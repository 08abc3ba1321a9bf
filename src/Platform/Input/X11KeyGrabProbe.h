#pragma once

#include <QtGlobal>

#include <optional>

// Asks the X server whether another program holds a key combination (a
// passive grab on the root window), the way a grab of our own would find out:
// the combination is grabbed on a connection of its own, under every lock
// variant, and given back at once. Our own listener must not hold it at that
// moment (it is suspended while a hotkey is recorded). Main thread only.
namespace X11KeyGrabProbe {

// nullopt when there is no X11 display or the key has no X11 key; stored key
// code and modifier flags as in X11KeyMap.
std::optional<bool> isTakenByAnotherProgram(quint16 keyCode, quint64 flags);

} // namespace X11KeyGrabProbe
