/*
 * Translates between stored key codes and X11 keysyms through one table, scanned in one direction
 * and turned into a hash for the other. A combination is translated in two parts, its key through
 * the table and its flags through the mask function. Nothing here asks the X server, so the
 * results do not depend on the current layout.
 */
#include "Platform/Input/X11KeyMap.h"

#include <QHash>

#include <X11/X.h>
#include <X11/keysym.h>

namespace X11KeyMap {

namespace {

struct Entry
{
    quint16 keyCode;
    unsigned long keysym;
};

// Letters and digits follow the US layout positions of the stored codes.
constexpr Entry table[] = {
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
    {8, XK_c}, {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r},
    {16, XK_y}, {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6},
    {23, XK_5}, {24, XK_equal}, {25, XK_9}, {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0},
    {30, XK_bracketright}, {31, XK_o}, {32, XK_u}, {33, XK_bracketleft}, {34, XK_i}, {35, XK_p},
    {36, XK_Return}, {37, XK_l}, {38, XK_j}, {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon},
    {42, XK_backslash}, {43, XK_comma}, {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period},
    {48, XK_Tab}, {49, XK_space}, {50, XK_grave}, {51, XK_BackSpace}, {53, XK_Escape},
    {54, XK_Super_R}, {55, XK_Super_L}, {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L},
    {59, XK_Control_L}, {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Control_R},
    {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
    {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    {105, XK_F13}, {107, XK_F14}, {113, XK_F15},
    {114, XK_Help}, {115, XK_Home}, {116, XK_Prior}, {117, XK_Delete}, {119, XK_End},
    {121, XK_Next}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
};

} // namespace

unsigned long keysymForKeyCode(quint16 keyCode)
{
    // Code 0 is a real key (XK_a), so zero means failure only in the returned keysym.
    for (const Entry& e : table) {
        if (e.keyCode == keyCode)
            return e.keysym;
    }
    return 0;
}

std::optional<quint16> keyCodeForKeysym(unsigned long keysym)
{
    // Built once, on the first call, and only read afterwards.
    static const QHash<unsigned long, quint16> reverse = [] {
        QHash<unsigned long, quint16> r;
        for (const Entry& e : table)
            r.insert(e.keysym, e.keyCode);
        // Upper-case letters and the right Alt key under the level-3 option.
        for (const Entry& e : table) {
            // The letters are contiguous in both cases: XK_b gives 0x62 - 0x61 + 0x41 = 0x42, so
            // XK_B also finds code 11. Shifted digits and punctuation get no such entry.
            if (e.keysym >= XK_a && e.keysym <= XK_z)
                r.insert(e.keysym - XK_a + XK_A, e.keyCode);
        }
        // These aliases work in this direction only: XK_KP_Enter gives 36, but 36 gives back
        // XK_Return.
        r.insert(XK_ISO_Level3_Shift, 61);
        r.insert(XK_Meta_L, 58);
        r.insert(XK_Meta_R, 61);
        r.insert(XK_KP_Enter, 36);
        return r;
    }();
    const auto it = reverse.constFind(keysym);
    if (it == reverse.constEnd())
        return std::nullopt;
    return *it;
}

// Left and right keys share a flag and differ in the device bit: 56 and 60 both give shiftFlag,
// with 0x02 and 0x04. Caps Lock (57) is in the table but is no modifier here.
std::optional<ModifierKey> modifierKey(quint16 keyCode)
{
    switch (keyCode) {
    case 54: return ModifierKey{commandFlag, 0x10};
    case 55: return ModifierKey{commandFlag, 0x08};
    case 56: return ModifierKey{shiftFlag, 0x02};
    case 58: return ModifierKey{optionFlag, 0x20};
    case 59: return ModifierKey{controlFlag, 0x01};
    case 60: return ModifierKey{shiftFlag, 0x04};
    case 61: return ModifierKey{optionFlag, 0x40};
    case 62: return ModifierKey{controlFlag, 0x2000};
    default: return std::nullopt;
    }
}

// Bits other than the four flags are ignored. Shift with Command, 0x120000, gives ShiftMask |
// Mod4Mask. Option and Command are tied to Mod1 and Mod4 by convention, without consulting the
// server's modifier map.
unsigned int x11ModifierMask(quint64 flags)
{
    unsigned int mask = 0;
    if (flags & shiftFlag)
        mask |= ShiftMask;
    if (flags & controlFlag)
        mask |= ControlMask;
    if (flags & optionFlag)
        mask |= Mod1Mask;
    if (flags & commandFlag)
        mask |= Mod4Mask;
    return mask;
}

} // namespace X11KeyMap
