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
    return flags & HotkeyRecorderEngine::modifierMask;
}

bool isLockKey(unsigned long keysym)
{
    return keysym == XK_Caps_Lock || keysym == XK_Num_Lock || keysym == XK_Scroll_Lock || keysym == XK_Shift_Lock;
}

} // namespace

HotkeyRecorderEngine::HotkeyRecorderEngine(QObject* parent)
    : QObject(parent)
{
}

HotkeyRecorderEngine::~HotkeyRecorderEngine()
{
    clearPending();
}

void HotkeyRecorderEngine::start()
{
    clearPending();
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
        finish();
        emit cancelled();
        return true;
    }
    if (isLockKey(keysym))
        return true;
    const auto code = X11KeyMap::keyCodeForKeysym(keysym);
    if (!code)
        return true; // not expressible as a stored hotkey: keep listening
    if (X11KeyMap::modifierKey(*code)) {
        if (m_heldModifierKeys.contains(*code))
            return true; // auto-repeat of a held modifier
        const bool othersHeld = currentModifiers() != 0;
        clearPending();
        if (!othersHeld) {
            m_pendingKeyCode = *code;
            const quint64 generation = m_generation;
            m_timerId = Clock::shared().schedule(std::chrono::milliseconds(loneModifierDelayMs), this,
                [this, generation] { pendingTimedOut(generation); });
        }
        m_heldModifierKeys.insert(*code);
        emit modifiersChanged();
        return true;
    }
    const qint64 modifiers = currentModifiers();
    systemLog(QStringLiteral("[HotkeyRecorder] Recorded keyCode: %1, modifiers: %2").arg(*code).arg(modifiers));
    finish();
    emit recorded(*code, modifiers);
    return true;
}

bool HotkeyRecorderEngine::keyReleased(unsigned long keysym)
{
    if (!m_recording)
        return false;
    const auto code = X11KeyMap::keyCodeForKeysym(keysym);
    if (!code || !X11KeyMap::modifierKey(*code))
        return true;
    m_heldModifierKeys.remove(*code);
    if (m_heldModifierKeys.isEmpty() && m_pendingKeyCode) {
        const quint16 pending = *m_pendingKeyCode;
        systemLog(QStringLiteral("[HotkeyRecorder] Standalone modifier via release (keyCode: %1)").arg(pending));
        finish();
        emit recorded(pending, 0);
        return true;
    }
    emit modifiersChanged();
    return true;
}

void HotkeyRecorderEngine::pendingTimedOut(quint64 generation)
{
    m_timerId.reset();
    if (generation != m_generation || !m_recording || !m_pendingKeyCode)
        return;
    const quint16 pending = *m_pendingKeyCode;
    systemLog(QStringLiteral("[HotkeyRecorder] Standalone modifier via timeout (keyCode: %1)").arg(pending));
    finish();
    emit recorded(pending, 0);
}
