#include "Platform/Input/X11KeySynthesizer.h"

#include "Platform/Input/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {
// Enough spare codes that a code is only mapped again long after the target
// has looked up the previous character on it.
constexpr int maxSpareKeyCodes = 16;
} // namespace

X11KeySynthesizer::X11KeySynthesizer() = default;

X11KeySynthesizer::~X11KeySynthesizer()
{
    if (m_display) {
        finishTyping();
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

    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (map) {
        for (int code = maxCode; code >= minCode && m_spareKeyCodes.size() < maxSpareKeyCodes; --code) {
            bool empty = true;
            for (int i = 0; i < perCode; ++i)
                empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
            if (empty)
                m_spareKeyCodes << code;
        }
        XFree(map);
    }
    m_spareSymbols = QList<unsigned long>(m_spareKeyCodes.size(), NoSymbol);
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

int X11KeySynthesizer::keyCodeFor(unsigned long keysym)
{
    for (int i = 0; i < m_spareKeyCodes.size(); ++i) {
        if (m_spareSymbols[i] == keysym)
            return m_spareKeyCodes[i];
    }
    if (m_spareKeyCodes.isEmpty())
        return 0;
    const int slot = m_nextSpare;
    m_nextSpare = (m_nextSpare + 1) % m_spareKeyCodes.size();
    KeySym symbols[2] = {KeySym(keysym), KeySym(keysym)}; // the same with or without Shift
    X11ErrorTrap trap(m_display);
    XChangeKeyboardMapping(m_display, m_spareKeyCodes[slot], 2, symbols, 1);
    if (trap.errors())
        return 0;
    m_spareSymbols[slot] = keysym;
    return m_spareKeyCodes[slot];
}

void X11KeySynthesizer::pressAndRelease(int keyCode)
{
    XTestFakeKeyEvent(m_display, unsigned(keyCode), True, CurrentTime);
    XTestFakeKeyEvent(m_display, unsigned(keyCode), False, CurrentTime);
}

X11KeySynthesizer::Result X11KeySynthesizer::sendPasteShortcut()
{
    if (!open())
        return Result::noDisplay;
    const KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
    int v = XKeysymToKeycode(m_display, XK_v);
    if (!v)
        v = keyCodeFor(XK_v); // a layout without a Latin v
    if (!control || !v)
        return Result::noKey;
    XTestFakeKeyEvent(m_display, control, True, CurrentTime);
    pressAndRelease(v);
    XTestFakeKeyEvent(m_display, control, False, CurrentTime);
    XSync(m_display, False);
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
        pressAndRelease(code);
        XSync(m_display, False);
    }
    return Result::ok;
}

void X11KeySynthesizer::finishTyping()
{
    if (!m_display)
        return;
    bool changed = false;
    for (int i = 0; i < m_spareKeyCodes.size(); ++i) {
        if (m_spareSymbols[i] == NoSymbol)
            continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(m_display, m_spareKeyCodes[i], 2, none, 1);
        m_spareSymbols[i] = NoSymbol;
        changed = true;
    }
    if (changed)
        XSync(m_display, False);
}
