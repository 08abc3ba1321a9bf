#include "Services/Hotkeys/HotkeyService.h"

#include "Platform/Input/X11KeyEventTap.h"
#include "Platform/Input/X11KeyMap.h"
#include "Platform/Input/X11Session.h"

#include "Core/NotificationCenter.h"
#include "Core/SystemLog.h"
#include "Services/Logging/LoggingService.h"

namespace {

using namespace std::chrono_literals;

constexpr auto delayedStop = 150ms;
constexpr auto toggleDebounce = 500ms;
constexpr quint64 holdModifierMask = 0x1E0000;   // Shift, Control, Option, Command
constexpr quint64 toggleModifierMask = 0x9E0000; // the same four and Fn

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Which side bit tells that this very modifier key is down.
quint64 deviceBit(quint16 keyCode)
{
    if (keyCode == 63)
        return HotkeyFlags::fn;
    const auto modifier = X11KeyMap::modifierKey(keyCode);
    return modifier ? modifier->deviceBit : 0;
}

} // namespace

HotkeyService& HotkeyService::shared()
{
    static HotkeyService* instance = new HotkeyService();
    return *instance;
}

HotkeyService::HotkeyService(std::unique_ptr<KeyEventTap> tap, TrustCheck isTrusted, QObject* parent)
    : QObject(parent), m_tap(std::move(tap)), m_isTrusted(std::move(isTrusted))
{
    if (!m_tap)
        m_tap = std::make_unique<X11KeyEventTap>();
    if (!m_isTrusted)
        m_isTrusted = [] { return X11Session::isAvailable(); };
    // A hotkey saved in the settings is announced with "hotkeyDidChange". A
    // running service is restarted on it by the application and grabs the new
    // keys; a stopped one answers for the new combination from now on, and
    // says so to those who show its taken state.
    NotificationCenter::shared().observe(QStringLiteral("hotkeyDidChange"), this, [this](const Notification&) {
        if (!m_isRunning)
            emit hotkeyTakenChanged(isHotkeyTaken());
    });
}

HotkeyService::~HotkeyService()
{
    cancelPendingStop();
}

void HotkeyService::log(const QString& message) const
{
    systemLog(QStringLiteral("[HotkeyService] ") + message);
    logInfo(message, QStringLiteral("Hotkey"));
}

void HotkeyService::start()
{
    if (m_isRunning) {
        log(QStringLiteral("⚠️ Already running"));
        return;
    }
    m_cachedKeyCode = m_config.keyCode();
    m_cachedModifiers = m_config.modifiers();
    m_isModifierKeyHotkey = HotkeyConfig::isModifierKeyCode(m_cachedKeyCode);
    m_isModifierKeyPressed = false;
    m_cachedToggleKeyCode = m_config.toggleKeyCode();
    m_cachedToggleModifiers = m_config.toggleModifiers();

    const QString holdName = m_config.displayString();
    log(QStringLiteral("🔧 Starting hotkey service"));
    log(QStringLiteral("   Hold hotkey: ") + holdName + QStringLiteral(" (keyCode=") + QString::number(m_cachedKeyCode)
        + QStringLiteral(", isModifierKey=") + boolText(m_isModifierKeyHotkey) + QStringLiteral(")"));
    log(QStringLiteral("   Toggle hotkey: ") + m_config.toggleDisplayString() + QStringLiteral(" (keyCode=")
        + QString::number(m_cachedToggleKeyCode) + QStringLiteral(")"));

    const bool trusted = m_isTrusted();
    log(QStringLiteral("🔐 Accessibility trusted: ") + boolText(trusted));
    if (!trusted) {
        log(QStringLiteral("⚠️ Accessibility permission not granted! Hotkeys will not work until permission is granted."));
        return;
    }

    // X11 reports no Fn modifier: a shortcut that needs it could never be
    // pressed, and grabbing its key without Fn would take the bare key from
    // every application. Such a shortcut is neither grabbed nor matched.
    m_toggleUsesFn = (m_cachedToggleModifiers & HotkeyFlags::fn) != 0;
    m_holdUsesFn = (m_cachedModifiers & HotkeyFlags::fn) != 0;
    if (m_toggleUsesFn)
        log(QStringLiteral("⚠️ Toggle hotkey needs fn, which X11 does not report: not listening for it"));
    if (m_holdUsesFn)
        log(QStringLiteral("⚠️ Hold hotkey needs fn, which X11 does not report: not listening for it"));

    // The toggle acts on key presses, which a modifier key never gives; a
    // grab of one (stored by an earlier version) would take the whole keyboard
    // while it is held. It is not grabbed.
    const bool toggleIsModifierKey = HotkeyConfig::isModifierKeyCode(m_cachedToggleKeyCode);
    if (toggleIsModifierKey)
        log(QStringLiteral("⚠️ Toggle hotkey is a modifier key, which gives no key presses: not grabbing it"));

    // Keys taken from the focused application: the toggle hotkey and a hold
    // hotkey that is not a modifier key on its own (those pass through).
    QList<KeyGrab> grabs;
    if (!m_toggleUsesFn && !toggleIsModifierKey)
        grabs << KeyGrab {m_cachedToggleKeyCode, m_cachedToggleModifiers, m_cachedToggleModifiers == 0};
    if (!m_isModifierKeyHotkey && !m_holdUsesFn)
        grabs << KeyGrab{m_cachedKeyCode, m_cachedModifiers, m_cachedModifiers == 0};

    QPointer<HotkeyService> self(this);
    const bool installed = m_tap->install(
        [self](const KeyTapEvent& event) {
            if (self)
                self->handleEvent(event);
        },
        grabs);
    if (!installed) {
        log(QStringLiteral("❌ Failed to create event tap!"));
        log(QStringLiteral("   Make sure Accessibility permission is granted"));
        return;
    }
    m_suspended = false;
    m_isRunning = true;
    m_probed.clear();
    updateTakenHotkeys();
    log(QStringLiteral("✅ X11 key listener installed and enabled!"));
    log(QStringLiteral("   Listening for: ") + holdName);
}

void HotkeyService::stop()
{
    if (!m_isRunning)
        return;
    m_tap->remove();
    m_isRunning = false;
    m_probed.clear();
    setHotkeysTaken(false, false);
    m_isHotkeyPressed = false;
    m_isToggleRecording = false;
    m_isHandsOffMode = false;
    m_lastKeyUpTime.reset();
    // A delayed stop scheduled before stop() would otherwise call onHotkeyUp()
    // after the service was stopped (and possibly started again).
    cancelPendingStop();
    log(QStringLiteral("🛑 Hotkey service stopped"));
}

void HotkeyService::suspend()
{
    if (!m_isRunning || !m_tap->isInstalled())
        return;
    m_tap->setEnabled(false);
    m_suspended = true;
    log(QStringLiteral("⏸ Hotkey interception suspended"));
}

void HotkeyService::resume()
{
    if (!m_isRunning || !m_tap->isInstalled())
        return;
    m_tap->setEnabled(true);
    m_suspended = false;
    updateTakenHotkeys(); // the keys are grabbed anew
    log(QStringLiteral("▶️ Hotkey interception resumed"));
}

void HotkeyService::resetToggleState()
{
    m_isToggleRecording = false;
    if (m_isHandsOffMode) {
        m_isHandsOffMode = false;
        log(QStringLiteral("🔄 Hands-off mode deactivated"));
    }
}

bool HotkeyService::holdModifiersMatch(quint64 hotkeyModifiers, quint64 flags)
{
    return hotkeyModifiers == 0 || (flags & holdModifierMask) == hotkeyModifiers;
}

bool HotkeyService::toggleModifiersMatch(quint64 hotkeyModifiers, quint64 flags)
{
    return hotkeyModifiers == 0 || (flags & toggleModifierMask) == hotkeyModifiers;
}

bool HotkeyService::isModifierKeyDown(quint16 keyCode, quint64 flags)
{
    return (flags & deviceBit(keyCode)) != 0;
}

void HotkeyService::handleEvent(const KeyTapEvent& event)
{
    if (!m_isRunning || m_suspended)
        return;
    const quint16 keyCode = event.keyCode;
    const bool isToggleKey = m_isToggleActive && keyCode == m_cachedToggleKeyCode;
    const bool isHoldKey = m_isHoldActive && keyCode == m_cachedKeyCode;
    const bool holdModifiersMatch = HotkeyService::holdModifiersMatch(m_cachedModifiers, event.flags);
    const bool toggleModifiersMatch = HotkeyService::toggleModifiersMatch(m_cachedToggleModifiers, event.flags);

    switch (event.type) {
    case KeyTapEvent::Type::keyDown:
        if (isToggleKey && toggleModifiersMatch) {
            if (event.autoRepeat)
                return;
            const auto now = Clock::shared().now();
            if (m_lastToggleActionTime && now - *m_lastToggleActionTime < toggleDebounce)
                return;
            m_lastToggleActionTime = now;
            togglePress();
            return;
        }
        if (isHoldKey && holdModifiersMatch && !m_isHotkeyPressed) {
            m_isHotkeyPressed = true;
            holdPress();
        }
        return;

    case KeyTapEvent::Type::keyUp:
        if (isHoldKey && m_isHotkeyPressed && !(isToggleKey && toggleModifiersMatch && m_isToggleRecording)) {
            m_isHotkeyPressed = false;
            holdRelease();
        }
        return;

    case KeyTapEvent::Type::flagsChanged:
        if (m_isModifierKeyHotkey && isHoldKey) {
            const bool down = isModifierKeyDown(keyCode, event.flags);
            if (down) {
                if (m_isModifierKeyPressed)
                    return;
                m_isModifierKeyPressed = true;
                if (m_isHotkeyPressed || m_isToggleRecording)
                    return;
                m_isHotkeyPressed = true;
                holdPress();
                return;
            }
            if (!m_isModifierKeyPressed)
                return;
            m_isModifierKeyPressed = false;
            if (!m_isHotkeyPressed)
                return;
            m_isHotkeyPressed = false;
            holdRelease();
            return;
        }
        if (m_isHotkeyPressed && m_cachedModifiers != 0 && !m_isHandsOffMode && !m_isToggleRecording
            && !holdModifiersMatch) {
            log(QStringLiteral("✅ MODIFIERS RELEASED! ") + m_config.displayString());
            m_isHotkeyPressed = false;
            holdRelease();
        }
        return;
    }
}

void HotkeyService::updateTakenHotkeys()
{
    bool toggleTaken = false;
    bool holdTaken = false;
    for (const KeyGrab& grab : m_tap->takenGrabs()) {
        if (grab.keyCode == m_cachedToggleKeyCode && grab.modifiers == m_cachedToggleModifiers)
            toggleTaken = true;
        else if (grab.keyCode == m_cachedKeyCode && grab.modifiers == m_cachedModifiers)
            holdTaken = true;
    }
    // A key that another program has grabbed still shows in our raw events, but
    // that program acts on it too (a window manager's menu takes the focus): the
    // hotkey must not fire then, or the dictation lands in the other program.
    if (toggleTaken)
        log(QStringLiteral("⚠️ Toggle hotkey taken by another program: ") + m_config.toggleDisplayString());
    if (holdTaken)
        log(QStringLiteral("⚠️ Hold hotkey taken by another program: ") + m_config.displayString());
    m_isToggleActive = !m_toggleUsesFn && !toggleTaken;
    m_isHoldActive = !m_holdUsesFn && !holdTaken;
    setHotkeysTaken(toggleTaken, holdTaken);
}

bool HotkeyService::isToggleTaken() const
{
    return m_isRunning ? m_isToggleTaken : probedTaken(m_config.toggleKeyCode(), m_config.toggleModifiers());
}

bool HotkeyService::isHoldTaken() const
{
    if (m_isRunning)
        return m_isHoldTaken;
    // A lone modifier key is listened to, never grabbed: nobody can take it.
    const quint16 keyCode = m_config.keyCode();
    return !HotkeyConfig::isModifierKeyCode(keyCode) && probedTaken(keyCode, m_config.modifiers());
}

bool HotkeyService::probedTaken(quint16 keyCode, quint64 modifiers) const
{
    if (modifiers & HotkeyFlags::fn)
        return false; // never grabbed (X11 reports no Fn)
    for (const auto& [grab, taken] : m_probed) {
        if (grab.keyCode == keyCode && grab.modifiers == modifiers)
            return taken;
    }
    const KeyGrab grab {keyCode, modifiers, modifiers == 0};
    const bool taken = m_tap->probeTaken(grab).value_or(false);
    m_probed.append({grab, taken});
    return taken;
}

void HotkeyService::setHotkeysTaken(bool toggle, bool hold)
{
    if (toggle == m_isToggleTaken && hold == m_isHoldTaken)
        return;
    m_isToggleTaken = toggle;
    m_isHoldTaken = hold;
    emit hotkeyTakenChanged(toggle || hold);
}

void HotkeyService::connectHotkeyTakenChanged(QObject* context, std::function<void(bool)> slot)
{
    connect(this, &HotkeyService::hotkeyTakenChanged, context, std::move(slot));
}

void HotkeyService::togglePress()
{
    const QString name = m_config.toggleDisplayString();
    if (m_isToggleRecording) {
        log(QStringLiteral("✅ TOGGLE HOTKEY: STOP RECORDING (") + name + QStringLiteral(")"));
        m_isToggleRecording = false;
        m_isHandsOffMode = false;
        cancelPendingStop();
        queue([this] {
            callHandsOff(false);
            callUp();
        });
        return;
    }
    log(QStringLiteral("✅ TOGGLE HOTKEY: START/UPGRADE RECORDING (") + name + QStringLiteral(")"));
    const bool holdWasDown = m_isHotkeyPressed;
    m_isToggleRecording = true;
    m_isHandsOffMode = true;
    cancelPendingStop();
    queue([this, holdWasDown] {
        callHandsOff(true);
        if (!holdWasDown)
            callDown();
    });
}

void HotkeyService::holdPress()
{
    m_alreadyStoppedOnKeyDown = false;
    const QString name = m_config.displayString();
    if (m_isHandsOffMode) {
        log(QStringLiteral("✅ HOLD MODE (HANDS-OFF): STOP RECORDING ") + name);
        m_isHandsOffMode = false;
        m_alreadyStoppedOnKeyDown = true;
        m_lastKeyUpTime.reset();
        cancelPendingStop();
        queue([this] {
            callHandsOff(false);
            callUp();
        });
        return;
    }
    if (isDoubleTap()) {
        cancelPendingStop();
        log(QStringLiteral("✅ HOLD MODE: DOUBLE-TAP → HANDS-OFF MODE ") + name);
        m_isHandsOffMode = true;
        m_lastKeyUpTime.reset();
        queue([this] { callHandsOff(true); });
        return;
    }
    log(QStringLiteral("✅ HOLD MODE: START RECORDING ") + name);
    queue([this] { callDown(); });
}

void HotkeyService::holdRelease()
{
    if (m_isHandsOffMode) {
        log(QStringLiteral("🔹 HOLD MODE (HANDS-OFF): KEY RELEASED - RECORDING CONTINUES"));
        return;
    }
    if (m_alreadyStoppedOnKeyDown) {
        log(QStringLiteral("🔹 HOLD MODE: KEY RELEASED (already stopped on keyDown)"));
        m_alreadyStoppedOnKeyDown = false;
        return;
    }
    m_lastKeyUpTime = Clock::shared().now();
    cancelPendingStop();
    m_pendingStop = Clock::shared().schedule(delayedStop, this, [this] {
        m_pendingStop.reset();
        if (m_isHandsOffMode) {
            log(QStringLiteral("🔹 HOLD MODE: STOP CANCELLED (double-tap activated hands-off)"));
            return;
        }
        log(QStringLiteral("✅ HOLD MODE: STOP RECORDING (delayed) ") + m_config.displayString());
        callUp();
    });
}

// A second press counts as a double tap only while the stop of the first
// release is still pending: once that stop has run, nothing is recording
// that hands-off mode could keep going.
bool HotkeyService::isDoubleTap()
{
    if (!m_lastKeyUpTime || !m_pendingStop)
        return false;
    const double interval
        = std::chrono::duration<double>(Clock::shared().now() - *m_lastKeyUpTime).count();
    if (interval > m_config.doubleTapInterval())
        return false;
    log(QStringLiteral("🔹 Double-tap detected! Interval since last release: ")
        + QString::asprintf("%.3f", interval) + QStringLiteral("s"));
    return true;
}

void HotkeyService::cancelPendingStop()
{
    if (m_pendingStop) {
        Clock::shared().cancelScheduled(*m_pendingStop);
        m_pendingStop.reset();
    }
}

void HotkeyService::queue(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void HotkeyService::callDown()
{
    if (m_onHotkeyDown)
        m_onHotkeyDown();
}

void HotkeyService::callUp()
{
    if (m_onHotkeyUp)
        m_onHotkeyUp();
}

void HotkeyService::callHandsOff(bool on)
{
    if (m_onHandsOffModeChanged)
        m_onHandsOffModeChanged(on);
}
