#include "Platform/Input/X11KeySynthesizer.h"

#include "Async/Clock.h"
#include "Platform/Input/X11ErrorTrap.h"
#include "Platform/Input/X11SyntheticKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {
// Enough spare codes that a code is only mapped again long after the target
// has looked up the previous character on it.
constexpr int maxSpareKeyCodes = 16;

bool isEmptyMapping(const QList<unsigned long>& mapping)
{
    for (unsigned long keysym : mapping) {
        if (keysym != NoSymbol)
            return false;
    }
    return true;
}
} // namespace

X11KeySynthesizer::X11KeySynthesizer() = default;

X11KeySynthesizer::~X11KeySynthesizer()
{
    if (m_pendingRestore && m_restoreClock)
        m_restoreClock->cancelScheduled(*m_pendingRestore);
    if (m_display) {
        restoreKeymap();
        XCloseDisplay(m_display);
    }
}

bool X11KeySynthesizer::open()
{
    if (m_display)
        return true;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return false;
    }
    m_display = display;
    return true;
}

unsigned long X11KeySynthesizer::keysymForCodePoint(char32_t codePoint)
{
    if (codePoint == U'\n' || codePoint == U'\r')
        return XK_Return;
    if (codePoint == U'\t')
        return XK_Tab;
    if ((codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return codePoint;
    return 0x01000000 | codePoint;
}

// The server's current symbols of one key code (not Xlib's cached copy, which
// lags behind changes made by other programs).
QList<unsigned long> X11KeySynthesizer::mappingOf(int keyCode)
{
    QList<unsigned long> out;
    int perCode = 0;
    if (KeySym* map = XGetKeyboardMapping(m_display, KeyCode(keyCode), 1, &perCode)) {
        for (int i = 0; i < perCode; ++i)
            out << map[i];
        XFree(map);
    }
    return out;
}

// Picks the spare codes from the keymap as it is now, unless the codes of the
// previous run are still held (their restore is pending).
void X11KeySynthesizer::beginKeymapUse()
{
    if (m_pendingRestore) {
        if (m_restoreClock)
            m_restoreClock->cancelScheduled(*m_pendingRestore);
        m_pendingRestore.reset();
    }
    if (m_sparesChosen)
        return;
    m_sparesChosen = true;
    m_spares.clear();
    m_nextSpare = 0;
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(m_display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(m_display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return;
    for (int code = maxCode; code >= minCode && m_spares.size() < maxSpareKeyCodes; --code) {
        QList<unsigned long> mapping;
        for (int i = 0; i < perCode; ++i)
            mapping << map[(code - minCode) * perCode + i];
        if (isEmptyMapping(mapping))
            m_spares << Spare {code, mapping, {}, 0};
    }
    XFree(map);
}

// Gives every spare code what it held, unless another program changed the
// code since our last change (then that program's symbols stay).
void X11KeySynthesizer::restoreKeymap()
{
    m_pendingRestore.reset();
    if (!m_display || !m_sparesChosen)
        return;
    X11ErrorTrap trap(m_display);
    for (const Spare& spare : std::as_const(m_spares)) {
        if (!spare.keysym || mappingOf(spare.keyCode) != spare.ours)
            continue;
        QList<KeySym> symbols(spare.original.begin(), spare.original.end());
        if (symbols.isEmpty())
            symbols << NoSymbol;
        XChangeKeyboardMapping(m_display, spare.keyCode, int(symbols.size()), symbols.data(), 1);
    }
    trap.errors();
    m_spares.clear();
    m_sparesChosen = false;
}

int X11KeySynthesizer::keyCodeFor(unsigned long keysym)
{
    beginKeymapUse();
    for (const Spare& spare : std::as_const(m_spares)) {
        if (spare.keysym == keysym && mappingOf(spare.keyCode) == spare.ours)
            return spare.keyCode;
    }
    // The next spare code that is still free, or still as we left it.
    while (!m_spares.isEmpty()) {
        const int slot = m_nextSpare % m_spares.size();
        Spare& spare = m_spares[slot];
        const QList<unsigned long> now = mappingOf(spare.keyCode);
        if (spare.keysym ? now != spare.ours : now != spare.original) {
            m_spares.removeAt(slot); // another program has taken it meanwhile
            continue;
        }
        KeySym symbols[2] = {KeySym(keysym), KeySym(keysym)}; // the same with or without Shift
        X11ErrorTrap trap(m_display);
        XChangeKeyboardMapping(m_display, spare.keyCode, 2, symbols, 1);
        if (trap.errors())
            return 0;
        spare.keysym = keysym;
        spare.ours = mappingOf(spare.keyCode);
        m_nextSpare = (slot + 1) % m_spares.size();
        return spare.keyCode;
    }
    return 0;
}

int X11KeySynthesizer::keyCodeInKeymap(unsigned long keysym)
{
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(m_display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(m_display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return 0;
    int found = 0;
    for (int code = minCode; code <= maxCode && !found; ++code) {
        // The first group's unshifted symbol: what the key gives without Shift.
        if (perCode > 0 && map[(code - minCode) * perCode] == keysym)
            found = code;
    }
    XFree(map);
    return found;
}

void X11KeySynthesizer::sendKey(int keyCode, bool press)
{
    X11SyntheticKeys::noteSent(keyCode, press);
    XTestFakeKeyEvent(m_display, unsigned(keyCode), press ? True : False, CurrentTime);
}

// A modifier still held from the hotkey (Alt of Alt+Space, say) would turn
// the shortcut into another one.
void X11KeySynthesizer::releaseHeldModifiers()
{
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    XModifierKeymap* modifiers = XGetModifierMapping(m_display);
    if (!modifiers)
        return;
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
        if (i / modifiers->max_keypermod == LockMapIndex)
            continue; // Caps Lock is a state, not a held key
        const KeyCode code = modifiers->modifiermap[i];
        if (code && (keys[code / 8] & (1 << (code % 8))))
            sendKey(code, false);
    }
    XFreeModifiermap(modifiers);
}

X11KeySynthesizer::Result X11KeySynthesizer::sendPasteShortcut(PasteShortcut shortcut)
{
    if (!open())
        return Result::noDisplay;
    if (shortcut == PasteShortcut::shiftInsert) {
        const int shift = keyCodeInKeymap(XK_Shift_L);
        const int insert = keyCodeInKeymap(XK_Insert);
        if (!shift || !insert)
            return Result::noKey;
        releaseHeldModifiers();
        sendKey(shift, true);
        sendKey(insert, true);
        sendKey(insert, false);
        sendKey(shift, false);
        XSync(m_display, False);
        return Result::ok;
    }
    const int control = keyCodeInKeymap(XK_Control_L);
    const int shift = shortcut == PasteShortcut::shiftControlV ? keyCodeInKeymap(XK_Shift_L) : 0;
    int v = keyCodeInKeymap(XK_v);
    bool usedSpare = false;
    if (!v && control) {
        v = keyCodeFor(XK_v); // a layout without a Latin v
        usedSpare = v != 0;
    }
    if (!control || !v || (shortcut == PasteShortcut::shiftControlV && !shift)) {
        if (usedSpare)
            finishTyping();
        return Result::noKey;
    }
    releaseHeldModifiers();
    sendKey(control, true);
    if (shift)
        sendKey(shift, true);
    sendKey(v, true);
    sendKey(v, false);
    if (shift)
        sendKey(shift, false);
    sendKey(control, false);
    XSync(m_display, False);
    if (usedSpare)
        finishTyping();
    return Result::ok;
}

X11KeySynthesizer::Result X11KeySynthesizer::typeText(const QString& text)
{
    if (!open())
        return Result::noDisplay;
    for (char32_t codePoint : text.toUcs4()) {
        const int code = keyCodeFor(keysymForCodePoint(codePoint));
        if (!code)
            return Result::noKey;
        sendKey(code, true);
        sendKey(code, false);
        XSync(m_display, False);
    }
    return Result::ok;
}

void X11KeySynthesizer::finishTyping()
{
    if (!m_display || !m_sparesChosen || m_pendingRestore)
        return;
    m_restoreClock = &Clock::shared();
    m_pendingRestore = m_restoreClock->schedule(keymapRestoreDelay, nullptr, [this] {
        m_pendingRestore.reset();
        restoreKeymap();
    });
}
