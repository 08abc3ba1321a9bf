#pragma once

#include "Async/Clock.h"
#include "Platform/Input/KeyEventTap.h"
#include "Services/Hotkeys/HotkeyConfig.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

// Turns the keyboard events of the whole session into the three hotkey
// callbacks: hotkey down, hotkey up, and hands-off mode entered or left.
// Recognises the hold hotkey (held to record, double tap for hands-off) and
// the toggle hotkey (one press starts, the next stops). Main thread only.
class HotkeyService : public QObject, public HotkeyServiceProtocol
{
    Q_OBJECT
    Q_PROPERTY(bool hotkeyTaken READ isHotkeyTaken NOTIFY hotkeyTakenChanged)
public:
    using HotkeyConfig = ::HotkeyConfig;
    using TrustCheck = std::function<bool()>;

    // The process-wide instance, listening through X11.
    static HotkeyService& shared();

    // tap and trust check default to the X11 listener and the X11 session check.
    explicit HotkeyService(std::unique_ptr<KeyEventTap> tap = nullptr, TrustCheck isTrusted = nullptr,
                           QObject* parent = nullptr);
    ~HotkeyService() override;

    bool isRunning() const override { return m_isRunning; }
    std::function<void()> onHotkeyDown() const override { return m_onHotkeyDown; }
    void setOnHotkeyDown(std::function<void()> callback) override { m_onHotkeyDown = std::move(callback); }
    std::function<void()> onHotkeyUp() const override { return m_onHotkeyUp; }
    void setOnHotkeyUp(std::function<void()> callback) override { m_onHotkeyUp = std::move(callback); }
    std::function<void(bool)> onHandsOffModeChanged() const { return m_onHandsOffModeChanged; }
    void setOnHandsOffModeChanged(std::function<void(bool)> callback)
    {
        m_onHandsOffModeChanged = std::move(callback);
    }

    void start() override;
    void stop() override;
    void suspend();
    void resume();
    void resetToggleState();

    bool isHandsOffMode() const { return m_isHandsOffMode; }
    const HotkeyConfig& config() const { return m_config; }

    // Whether another program holds the key of a hotkey, which then does not
    // fire. While the service runs, as its grabs found; while it is stopped
    // (onboarding's steps before and after the test dictation), asked of the
    // X server for the configured combination, once per combination; a new
    // combination saved meanwhile ("hotkeyDidChange") is announced through
    // hotkeyTakenChanged, so that what is shown follows it.
    bool isHotkeyTaken() const override { return isToggleTaken() || isHoldTaken(); }
    bool isToggleTaken() const override;
    bool isHoldTaken() const override;
    void connectHotkeyTakenChanged(QObject* context, std::function<void(bool)> slot) override;

    // Acts on one keyboard event. Which keys the focused application does not
    // get is decided by the grabs made at start(), not here.
    void handleEvent(const KeyTapEvent& event);

    // The rules by which handleEvent() matches a hotkey, for pages that show
    // whether a press would start a recording. A key pressed with exactly the
    // hotkey's modifiers (a hotkey without modifiers takes any); Fn counts for
    // the toggle hotkey only.
    static bool holdModifiersMatch(quint64 hotkeyModifiers, quint64 flags);
    static bool toggleModifiersMatch(quint64 hotkeyModifiers, quint64 flags);
    // A modifier key that is the hold hotkey on its own is down while the bit
    // of its side is set (left and right keys are told apart).
    static bool isModifierKeyDown(quint16 keyCode, quint64 flags);

signals:
    void hotkeyTakenChanged(bool taken);

private:
    void updateTakenHotkeys();
    void setHotkeysTaken(bool toggle, bool hold);
    void togglePress();
    void holdPress();
    void holdRelease();
    bool isDoubleTap();
    void cancelPendingStop();
    void queue(std::function<void()> fn);
    void callDown();
    void callUp();
    void callHandsOff(bool on);
    void log(const QString& message) const;

    HotkeyConfig m_config;
    std::function<void()> m_onHotkeyDown;
    std::function<void()> m_onHotkeyUp;
    std::function<void(bool)> m_onHandsOffModeChanged;
    bool m_isRunning = false;
    bool m_isHotkeyPressed = false;
    bool m_isToggleRecording = false;
    std::optional<Clock::TimePoint> m_lastKeyUpTime;
    bool m_isHandsOffMode = false;
    bool m_alreadyStoppedOnKeyDown = false;
    std::optional<quint64> m_pendingStop;
    std::unique_ptr<KeyEventTap> m_tap;
    TrustCheck m_isTrusted;
    bool m_suspended = false;
    quint16 m_cachedKeyCode = HotkeyKeyCodes::rightCommand;
    quint64 m_cachedModifiers = 0;
    quint16 m_cachedToggleKeyCode = HotkeyKeyCodes::space;
    quint64 m_cachedToggleModifiers = HotkeyFlags::option;
    bool m_isModifierKeyHotkey = false;
    bool m_isModifierKeyPressed = false;
    std::optional<Clock::TimePoint> m_lastToggleActionTime;
    bool m_toggleUsesFn = false;
    bool m_holdUsesFn = false;
    bool m_isToggleActive = true; // grabbed (or needing no grab) and without fn
    bool m_isHoldActive = true;
    bool m_isToggleTaken = false;
    bool m_isHoldTaken = false;
    bool probedTaken(quint16 keyCode, quint64 modifiers) const;
    mutable QList<std::pair<KeyGrab, bool>> m_probed; // while stopped, per combination
};

// An inert hotkey service that only counts start() and stop().
class MockHotkeyService : public HotkeyServiceProtocol
{
public:
    bool isRunning() const override { return m_isRunning; }
    std::function<void()> onHotkeyDown() const override { return m_onHotkeyDown; }
    void setOnHotkeyDown(std::function<void()> callback) override { m_onHotkeyDown = std::move(callback); }
    std::function<void()> onHotkeyUp() const override { return m_onHotkeyUp; }
    void setOnHotkeyUp(std::function<void()> callback) override { m_onHotkeyUp = std::move(callback); }
    void start() override
    {
        ++startCallCount;
        m_isRunning = true;
    }
    void stop() override
    {
        ++stopCallCount;
        m_isRunning = false;
    }

    bool isToggleTaken() const override { return m_isToggleTaken; }
    bool isHoldTaken() const override { return m_isHoldTaken; }
    void connectHotkeyTakenChanged(QObject* context, std::function<void(bool)> slot) override
    {
        m_takenObservers.push_back({context, std::move(slot)});
    }
    // Both hotkeys taken or free at once (the toggle's state).
    void setHotkeyTaken(bool taken) { setHotkeysTaken(taken, m_isHoldTaken); }
    void setHotkeysTaken(bool toggle, bool hold)
    {
        if (toggle == m_isToggleTaken && hold == m_isHoldTaken)
            return;
        m_isToggleTaken = toggle;
        m_isHoldTaken = hold;
        for (const auto& [context, slot] : m_takenObservers) {
            if (context)
                slot(toggle || hold);
        }
    }

    int startCallCount = 0;
    int stopCallCount = 0;

private:
    bool m_isRunning = false;
    bool m_isToggleTaken = false;
    bool m_isHoldTaken = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> m_takenObservers;
    std::function<void()> m_onHotkeyDown;
    std::function<void()> m_onHotkeyUp;
};
