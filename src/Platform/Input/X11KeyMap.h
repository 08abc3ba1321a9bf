#pragma once

#include <QtGlobal>

#include <optional>

// Maps the stored key codes and modifier-flag bits of hotkeys to X11 keysyms
// and modifier masks, and back. Keysyms are plain integers here so that the
// X11 headers stay out of the callers.
namespace X11KeyMap {

// Device-independent modifier-flag bits of stored hotkeys.
constexpr quint64 shiftFlag = 0x20000;
constexpr quint64 controlFlag = 0x40000;
constexpr quint64 optionFlag = 0x80000;
constexpr quint64 commandFlag = 0x100000;

struct ModifierKey
{
    quint64 flag;      // device-independent bit (Shift, Control, Option, Command)
    quint64 deviceBit; // bit telling which side's key is down
};

// The X11 keysym of a stored key code; 0 when X11 has no such key (fn).
unsigned long keysymForKeyCode(quint16 keyCode);
// The stored key code of an X11 keysym, when the table knows it.
std::optional<quint16> keyCodeForKeysym(unsigned long keysym);
// For the modifier keys on their own (left/right Command, Shift, Option, Control).
std::optional<ModifierKey> modifierKey(quint16 keyCode);
// X11 modifier mask (ShiftMask, ControlMask, Mod1Mask, Mod4Mask) of stored flags.
unsigned int x11ModifierMask(quint64 flags);

} // namespace X11KeyMap
