/*
 * Finds out whether a hotkey is free by trying to grab it on a short-lived connection and looking
 * for X errors. The stored key code becomes a keysym, then a key code of this server's keymap; a
 * keysym on no key leaves the answer empty.
 */
#include "Platform/Input/X11KeyGrabProbe.h"

#include "Platform/Input/X11ErrorTrap.h"
#include "Platform/Input/X11KeyMap.h"

#include <QList>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace X11KeyGrabProbe {

std::optional<bool> isTakenByAnotherProgram(quint16 keyCode, quint64 flags)
{
    const unsigned long keysym = X11KeyMap::keysymForKeyCode(keyCode);
    if (!keysym || qEnvironmentVariableIsEmpty("DISPLAY"))
        return std::nullopt;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    std::optional<bool> taken;
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code) {
        const Window root = DefaultRootWindow(display);
        const unsigned int modifiers = X11KeyMap::x11ModifierMask(flags);
        QList<unsigned int> masks;
        // A passive grab matches the modifier state exactly, so each lock state needs its own.
        // With Control (4) the masks are 4, 6, 20 and 22.
        for (unsigned int variant : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            masks << (modifiers | variant);
        X11ErrorTrap trap(display);
        for (unsigned int mask : std::as_const(masks))
            XGrabKey(display, code, mask, root, True, GrabModeAsync, GrabModeAsync);
        taken = trap.errors() != 0;
        for (unsigned int mask : std::as_const(masks))
            XUngrabKey(display, code, mask, root);
        trap.errors();
    }
    XCloseDisplay(display);
    return taken;
}

} // namespace X11KeyGrabProbe
