/*
 * Runs the state machine that turns a stream of key presses and releases into one recorded hotkey.
 * keyPressed() and keyReleased() keep the set of held modifiers, and a first modifier waits as
 * pending until a release, a timeout, another modifier or a key settles it. A finished candidate
 * goes through conclude(), which asks refusalFor() and then either reports a refusal and keeps
 * listening, or goes idle and emits the result. clearPending() raises a generation counter, which
 * makes a late timer callback harmless.
 */
#include "UI/Settings/HotkeyRecorderEngine.h"

#include "Async/Clock.h"
#include "Core/SystemLog.h"
#include "Platform/Input/X11KeyMap.h"

#include <X11/keysym.h>

namespace {

qint64 flagsOf(const QSet<quint16>& keys)
{
    qint64 flags = 0;
    for (quint16 code : keys) {
        if (const auto key = X11KeyMap::modifierKey(code))
            flags |= qint64(key->flag);
    }
    // Flags outside the mask are dropped here, so a held key that contributes only such a flag
    // counts as no modifier.
    return flags & HotkeyRecorderEngine::modifierMask;
}

bool isLockKey(unsigned long keysym)
{
    return keysym == XK_Caps_Lock || keysym == XK_Num_Lock || keysym == XK_Scroll_Lock || keysym == XK_Shift_Lock;
}

// What a shifted symbol is typed with (the US layout the stored codes follow).
unsigned long unshifted(unsigned long keysym)
{
    // Only the keysym is mapped back; Shift stays among the held modifiers. Ctrl+Shift+1 arrives
    // as "exclam" and becomes the key 1 with flags 0x60000.
    switch (keysym) {
    case XK_exclam: return XK_1;
    case XK_at: return XK_2;
    case XK_numbersign: return XK_3;
    case XK_dollar: return XK_4;
    case XK_percent: return XK_5;
    case XK_asciicircum: return XK_6;
    case XK_ampersand: return XK_7;
    case XK_asterisk: return XK_8;
    case XK_parenleft: return XK_9;
    case XK_parenright: return XK_0;
    case XK_underscore: return XK_minus;
    case XK_plus: return XK_equal;
    case XK_braceleft: return XK_bracketleft;
    case XK_braceright: return XK_bracketright;
    case XK_bar: return XK_backslash;
    case XK_colon: return XK_semicolon;
    case XK_quotedbl: return XK_apostrophe;
    case XK_less: return XK_comma;
    case XK_greater: return XK_period;
    case XK_question: return XK_slash;
    case XK_asciitilde: return XK_grave;
    case XK_ISO_Left_Tab: return XK_Tab;
    default: return keysym;
    }
}

// Keys that may stand alone: the function keys, which type nothing.
bool isFunctionKey(quint16 keyCode)
{
    const unsigned long keysym = X11KeyMap::keysymForKeyCode(keyCode);
    return keysym >= XK_F1 && keysym <= XK_F35;
}

} // namespace

HotkeyRecorderEngine::HotkeyRecorderEngine(QObject* parent)
    : QObject(parent)
{
}

HotkeyRecorderEngine::~HotkeyRecorderEngine()
{
    // The scheduled lambda captures this, so it is cancelled before the object goes.
    clearPending();
}

void HotkeyRecorderEngine::start()
{
    m_lastRefusal.reset();
    clearPending();
    // A modifier already down before start() counts only once a press for it arrives.
    m_heldModifierKeys.clear();
    m_recording = true;
    emit modifiersChanged();
}

void HotkeyRecorderEngine::stop()
{
    finish();
}

qint64 HotkeyRecorderEngine::currentModifiers() const
{
    return flagsOf(m_heldModifierKeys);
}

void HotkeyRecorderEngine::finish()
{
    clearPending();
    m_heldModifierKeys.clear();
    m_recording = false;
}

void HotkeyRecorderEngine::clearPending()
{
    // Raised even when no timer is running, so a callback scheduled under generation 4 finds 5 and
    // does nothing.
    ++m_generation;
    if (m_timerId) {
        Clock::shared().cancelScheduled(*m_timerId);
        m_timerId.reset();
    }
    m_pendingKeyCode.reset();
}

bool HotkeyRecorderEngine::keyPressed(unsigned long keysym)
{
    if (!m_recording)
        return false;
    if (keysym == XK_Escape) {
        // Idle before the signal goes out, so a slot sees isRecording() false and may call start()
        // again.
        finish();
        emit cancelled();
        return true;
    }
    if (isLockKey(keysym))
        return true;
    m_lastRefusal.reset();
    auto code = X11KeyMap::keyCodeForKeysym(keysym);
    // The keysym is tried as it came first; the US mapping is only a fallback.
    if (!code)
        code = X11KeyMap::keyCodeForKeysym(unshifted(keysym));
    if (!code)
        return true; // not expressible as a stored hotkey: keep listening
    if (X11KeyMap::modifierKey(*code)) {
        // Without this check a repeat would find its own flag held, take itself for a second
        // modifier and drop the pending one.
        if (m_heldModifierKeys.contains(*code))
            return true; // auto-repeat of a held modifier
        // Read before the key is inserted below, or it would count itself. With Ctrl then Alt, the
        // second press clears the pending Ctrl and sets none, so releasing both records nothing.
        const bool othersHeld = currentModifiers() != 0;
        clearPending();
        if (!othersHeld) {
            m_pendingKeyCode = *code;
            // Held, a modifier may still become part of a combination: only
            // where it may stand alone does holding it record it. Elsewhere it
            // is refused when it is released alone, never while it is held.
            if (m_rules.allowsLoneModifier) {
                const quint64 generation = m_generation;
                m_timerId = Clock::shared().schedule(std::chrono::milliseconds(loneModifierDelayMs), this,
                    [this, generation] { pendingTimedOut(generation); });
            }
        }
        m_heldModifierKeys.insert(*code);
        emit modifiersChanged();
        return true;
    }
    clearPending();
    conclude(*code, currentModifiers());
    return true;
}

std::optional<HotkeyRecorderEngine::Refusal> HotkeyRecorderEngine::refusalFor(quint16 keyCode, qint64 modifiers) const
{
    const bool loneModifier = modifiers == 0 && X11KeyMap::modifierKey(keyCode).has_value();
    const qint64 chordFlags = X11KeyMap::controlFlag | X11KeyMap::optionFlag | X11KeyMap::commandFlag;
    // Shift+A has only 0x20000, outside the chord flags, and is refused; F5 without modifiers
    // passes, as does Shift alone, which the later checks judge.
    if (!loneModifier && !(modifiers & chordFlags) && !isFunctionKey(keyCode))
        return Refusal::takenFromEveryApplication;
    if (m_rules.otherHotkey && *m_rules.otherHotkey == std::pair(qint64(keyCode), modifiers))
        return Refusal::otherHotkey;
    if (loneModifier && !m_rules.allowsLoneModifier)
        return Refusal::loneModifier;
    // An empty std::function throws when called, hence the test before the call.
    if (!loneModifier && m_rules.isTakenByAnotherProgram && m_rules.isTakenByAnotherProgram(keyCode, modifiers))
        return Refusal::takenByAnotherProgram;
    return std::nullopt;
}

void HotkeyRecorderEngine::conclude(quint16 keyCode, qint64 modifiers)
{
    if (const auto refusal = refusalFor(keyCode, modifiers)) {
        systemLog(QStringLiteral("[HotkeyRecorder] Refused keyCode: %1, modifiers: %2, reason: %3")
                      .arg(keyCode)
                      .arg(modifiers)
                      .arg(int(*refusal)));
        // Set before the signal so that slots can read lastRefusal(). The held modifiers stay, so
        // another key can be tried without letting them go.
        m_lastRefusal = refusal;
        emit refused(*refusal);
        return;
    }
    systemLog(QStringLiteral("[HotkeyRecorder] Recorded keyCode: %1, modifiers: %2").arg(keyCode).arg(modifiers));
    finish();
    emit recorded(keyCode, modifiers);
}

bool HotkeyRecorderEngine::keyReleased(unsigned long keysym)
{
    if (!m_recording)
        return false;
    const auto code = X11KeyMap::keyCodeForKeysym(keysym);
    if (!code || !X11KeyMap::modifierKey(*code))
        return true;
    m_heldModifierKeys.remove(*code);
    // Waits until no modifier is held.
    if (m_heldModifierKeys.isEmpty() && m_pendingKeyCode) {
        const quint16 pending = *m_pendingKeyCode;
        systemLog(QStringLiteral("[HotkeyRecorder] Standalone modifier via release (keyCode: %1)").arg(pending));
        clearPending();
        conclude(pending, 0);
        return true;
    }
    emit modifiersChanged();
    return true;
}

void HotkeyRecorderEngine::pendingTimedOut(quint64 generation)
{
    // This timer has already fired, so its id is forgotten before clearPending() could try to
    // cancel it.
    m_timerId.reset();
    if (generation != m_generation || !m_recording || !m_pendingKeyCode)
        return;
    const quint16 pending = *m_pendingKeyCode;
    systemLog(QStringLiteral("[HotkeyRecorder] Standalone modifier via timeout (keyCode: %1)").arg(pending));
    // Clears the pending key first: if the combination is refused, the later release must not
    // conclude it a second time.
    clearPending();
    conclude(pending, 0);
}
