/*
 * Connects the session's hotkey service and the Escape key to the recording store, so that key
 * events become start, stop, hands-off and cancel actions. setupHotkeyListener() installs the
 * callbacks, starts the service, and falls back to a timed accessibility poll when the service is
 * not running; the poll later restarts the service and renews the Escape monitors. Callbacks and
 * tasks hold the delegate through a QPointer, because they can run after it is destroyed. The key
 * handlers do nothing while there is no recordingStore, so the callbacks may stay installed after
 * sign-out.
 */
#include "App/AppDelegate.h"

#include "App/KeyDownMonitor.h"

#include "Architecture/NextTurn.h"
#include "Async/Sleep.h"
#include "Core/SystemLog.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Permissions/PermissionService.h"

using namespace std::chrono_literals;

namespace {
const QString appCategory = QStringLiteral("App");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

// Needs a service container with a hotkey service. Without one it returns before anything is
// installed, so there are no Escape monitors and no microphone request either.
void AppDelegate::setupHotkeyListener()
{
    logInfo(QStringLiteral("🔧 Setting up hotkey listener..."), appCategory);
    if (!serviceContainer || !serviceContainer->hotkeyService) {
        logWarning(QStringLiteral("⚠️ HotkeyService is nil! Cannot setup hotkey listener."), appCategory);
        return;
    }
    const auto hotkeyService = serviceContainer->hotkeyService;
    HandsOffHotkeyControl* control = handsOffControl();
    // Read once and captured by the callbacks below: they report this text until the listener is
    // set up again.
    const QString hotkey = control ? control->displayString() : fallbackHotkeyText;

    // The trust check is only logged. Set-up goes on without the permission, and the poll further
    // down covers a grant that comes later.
    if (!isTestMode()) {
        const bool trusted = isProcessTrustedForAccessibility();
        systemLog(QStringLiteral("[AppDelegate] AXIsProcessTrusted: %1").arg(trusted ? 1 : 0));
        if (!trusted)
            systemLog(QStringLiteral(
                "[AppDelegate] ⚠️ Accessibility not granted. Hotkeys will not work until permission is granted."));
    }

    // The callbacks are in place before start(), so the first press already finds its handler.
    QPointer<AppDelegate> weak(this);
    hotkeyService->setOnHotkeyDown([weak, hotkey]() {
        if (weak)
            weak->onHotkeyDown(hotkey);
    });
    hotkeyService->setOnHotkeyUp([weak, hotkey]() {
        if (weak)
            weak->onHotkeyUp(hotkey);
    });
    if (control) {
        control->setOnHandsOffModeChanged([weak, hotkey](bool enabled) {
            if (weak)
                weak->onHandsOffModeChanged(enabled, hotkey);
        });
    }

    logInfo(QStringLiteral("🚀 Starting hotkey service..."), appCategory);
    hotkeyService->start();
    const bool isRunning = hotkeyService->isRunning();
    logInfo(QStringLiteral("✅ Hotkey service running: ") + boolText(isRunning) + QStringLiteral(", listening for: ")
                + hotkey,
            appCategory);
    systemLog(QStringLiteral("[AppDelegate] Hotkey service running: %1, listening for: %2").arg(isRunning ? 1 : 0).arg(hotkey));
    updateMenuWithHotkeyInfo(hotkey, isRunning);

    // A service that runs already needs no poll, and a UI test run starts none even when the
    // service is down.
    if (!processArguments().contains(QStringLiteral("--uitesting")) && !isRunning)
        startAccessibilityPollIfNeeded(hotkey);

    if (!isTestMode()) {
        TaskHandle::start([weak](CancellationToken) -> QCoro::Task<void> {
            // The coroutine is an inner lambda without captures that takes the pointer as a
            // parameter. Parameters are copied into the coroutine frame, whereas captures live in
            // the lambda object, which may be gone after the first suspension.
            return [](QPointer<AppDelegate> d) -> QCoro::Task<void> {
                co_await NextTurn {};
                bool granted = false;
                if (d && d->serviceContainer && d->serviceContainer->permissionService) {
                    auto service = d->serviceContainer->permissionService;
                    // A missing microphone is told once for its cause, not at
                    // every start: the request, which explains what it finds
                    // missing, is left out while the user knows already or the
                    // permission alert of this start will tell it.
                    co_await service->microphoneAnswered();
                    // The status is read only after the wait above, since before that the
                    // microphone may not have answered yet.
                    const bool present = service->checkMicrophonePermission() == PermissionStatus::granted;
                    // The call is static, so it is made even when the delegate went away during
                    // the wait; the check for that follows.
                    if (present)
                        PermissionService::setToldMicrophoneUnreachable(false);
                    if (!d) {
                        // Gone meanwhile: nothing is asked.
                    } else if (!present && d->missingMicrophoneIsToldOtherwise()) {
                        systemLog(QStringLiteral("[AppDelegate] No microphone answers; the user is told already or "
                                                 "by the permission alert"));
                    } else {
                        granted = co_await service->requestMicrophonePermission();
                    }
                }
                // A logged 0 does not have to mean a refusal: granted also stays false when there
                // was no permission service, the delegate had gone or the request was left out.
                systemLog(QStringLiteral("[AppDelegate] Microphone permission: %1").arg(granted ? 1 : 0));
            }(weak);
        });
    }

    setupEscapeMonitor();
}

void AppDelegate::onHotkeyDown(const QString& hotkey)
{
    if (!recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] 🎤 Hotkey pressed but recordingStore is nil (logged out)"));
        return;
    }
    printLine(QStringLiteral("🎤🎤🎤 HOTKEY DOWN - STARTING RECORDING 🎤🎤🎤"));
    systemLog(QStringLiteral("[AppDelegate] 🎤 Hotkey pressed - starting recording"));
    startTelemetry(QStringLiteral("hotkey.start"), {}, hotkey, true);
    recordingStore->send(RecordingAction::startRecording());
    // Sets the icon at once, without waiting for the state observation to see the new status.
    setStatusBarIcon(QStringLiteral("mic.circle.fill"));
}

// The status before the stop decides what happens. For example, a release while connecting sends
// stopRecording and reports "connecting", while a release in idle with no waiting press sends
// nothing.
void AppDelegate::onHotkeyUp(const QString& hotkey)
{
    if (!recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] 🛑 Hotkey released but recordingStore is nil (logged out)"));
        return;
    }
    systemLog(QStringLiteral("[AppDelegate] 🛑 Hotkey released - stopping recording"));
    using Kind = RecordingState::Status::Kind;
    // Takes the status as text because the telemetry task runs later, when the stop may already
    // have changed the store's status.
    auto stop = [&](const QString& statusText) {
        startTelemetry(QStringLiteral("hotkey.stop"),
                       { { QStringLiteral("action"), QStringLiteral("stop") }, { QStringLiteral("status"), statusText } },
                       hotkey, true);
        recordingStore->send(RecordingAction::stopRecording());
    };
    switch (recordingStore->state().status.kind()) {
    case Kind::connecting:
        systemLog(QStringLiteral("[AppDelegate] 🛑 Hotkey released while connecting - stopping recording (will "
                                 "finalize when session starts)"));
        stop(QStringLiteral("connecting"));
        break;
    case Kind::recording:
    // An offline recording is reported as plain "recording".
    case Kind::recordingOffline:
        stop(QStringLiteral("recording"));
        break;
    case Kind::processing:
        stop(QStringLiteral("processing"));
        break;
    case Kind::idle:
    case Kind::error:
        // A press made while the last dictation was processed waits for its
        // run, recording: the store shows idle between the two runs, and the
        // release is that press's all the same.
        if (pressWaitsForItsRun()) {
            systemLog(
                QStringLiteral("[AppDelegate] 🛑 Hotkey released while a press waits for its run - stopping it"));
            stop(QStringLiteral("processing"));
            break;
        }
        systemLog(QStringLiteral("[AppDelegate] 🛑 Hotkey released while idle — ignoring (no cancelRecording)"));
        break;
    }
    // Reached by ignored releases too, so the toggle state and the icon are reset after a release
    // whatever the status was.
    if (HandsOffHotkeyControl* control = handsOffControl())
        control->resetToggleState();
    setStatusBarIcon(QStringLiteral("mic.circle"));
}

bool AppDelegate::pressWaitsForItsRun() const
{
    // The store owns the handler and this is a weak reference; once the handler is gone, or before
    // sign-in, the answer is false.
    const std::shared_ptr<RecordingSideEffects> handler = recordingHandler.lock();
    return handler && handler->pressWaits();
}

void AppDelegate::onHandsOffModeChanged(bool enabled, const QString& hotkey)
{
    if (!recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] 🤚 Hands-off mode changed but recordingStore is nil (logged out)"));
        return;
    }
    systemLog(QStringLiteral("[AppDelegate] 🤚 Hands-off mode changed: ") + boolText(enabled));
    // The last argument is false because the event already carries the new mode as "enabled".
    startTelemetry(QStringLiteral("hotkey.hands_off"), { { QStringLiteral("enabled"), enabled } }, hotkey, false);
    recordingStore->send(RecordingAction::setHandsOff(enabled));
}

// Records one hotkey event on a later turn: the mode and the hands-off flag are
// read when the task runs, after the handler has sent its action.
void AppDelegate::startTelemetry(const QString& name, QVariantMap data, const QString& hotkey, bool withHandsOff)
{
    QPointer<AppDelegate> weak(this);
    TaskHandle::start([weak, name, data, hotkey, withHandsOff](CancellationToken) -> QCoro::Task<void> {
        return [](QPointer<AppDelegate> d, QString eventName, QVariantMap values, QString hotkeyText,
                  bool handsOff) -> QCoro::Task<void> {
            co_await NextTurn {};
            if (!d)
                co_return;
            // insert() replaces an existing value, so "mode" and "hotkey" passed in by a caller
            // would be overwritten here.
            values.insert(QStringLiteral("mode"), d->hotkeyRecordingMode());
            values.insert(QStringLiteral("hotkey"), hotkeyText);
            if (handsOff) {
                const HandsOffHotkeyControl* control = d->handsOffControl();
                values.insert(QStringLiteral("hands_off_active"), control ? control->isHandsOffMode() : false);
            }
            d->trackTelemetry(eventName, values);
        }(weak, name, data, hotkey, withHandsOff);
    });
}

void AppDelegate::updateMenuWithHotkeyInfo(const QString& hotkey, bool isActive)
{
    insertStatusMenuHotkeyLine(hotkey, isActive);
}

void AppDelegate::startAccessibilityPollIfNeeded(const QString& expectedHotkey)
{
    // Cancels the earlier poll, so that two polls do not both restart the hotkey service.
    if (accessibilityPollTask)
        accessibilityPollTask->cancel();
    QPointer<AppDelegate> weak(this);
    accessibilityPollTask = TaskHandle::start([weak, expectedHotkey](CancellationToken token) {
        return runAccessibilityPoll(weak, expectedHotkey, token);
    });
}

QCoro::Task<void> AppDelegate::runAccessibilityPoll(QPointer<AppDelegate> delegate, QString expectedHotkey,
                                                    CancellationToken token)
{
    co_await NextTurn {};
    // Checks up to 120 times with 500 ms between, so it gives up after about a minute. The first
    // check comes on the next turn, without a sleep before it.
    for (int attempt = 0; attempt < 120; ++attempt) {
        // Checked again after each sleep, as the delegate may be destroyed or the poll cancelled
        // in the meantime.
        if (!delegate || token.isCancelled())
            co_return;
        if (delegate->isProcessTrustedForAccessibility()) {
            bool isRunning = false;
            if (delegate->serviceContainer && delegate->serviceContainer->hotkeyService) {
                auto service = delegate->serviceContainer->hotkeyService;
                // The service was started before the permission was there, so it is stopped and
                // started again to make a fresh attempt.
                service->stop();
                service->start();
                isRunning = service->isRunning();
            }
            // Updates the line that the set-up inserted; inserting again would add a second one.
            delegate->updateHotkeyMenuItem(expectedHotkey, isRunning);
            delegate->resetEscapeMonitors();
            systemLog(QStringLiteral("[AppDelegate] ✅ Accessibility granted, hotkey service restarted (running=%1)")
                          .arg(isRunning ? 1 : 0));
            // The poll ends at the first trusted check, even if the service still does not run.
            co_return;
        }
        co_await sleepFor(500ms, token);
    }
}

// Overwriting held tokens would lose the keys needed to remove the earlier monitors, which is why
// resetEscapeMonitors() clears them before calling this.
void AppDelegate::setupEscapeMonitor()
{
    if (!settingBool(QStringLiteral("cancelRecordingOnEscape"), false)) {
        systemLog(QStringLiteral("[AppDelegate] ⎋ Escape-to-cancel is disabled in settings"));
        return;
    }
    escapeMonitor = installKeyDownMonitor(false);
    localEscapeMonitor = installKeyDownMonitor(true);
    if (escapeMonitor && localEscapeMonitor) {
        systemLog(QStringLiteral("[AppDelegate] ✅ Escape monitors setup (cancelRecordingOnEscape=true)"));
    } else if (localEscapeMonitor) {
        systemLog(QStringLiteral("[AppDelegate] ⚠️ Escape monitor for other applications unavailable (no X11 key "
                                 "listener); Escape cancels only while Murmelo has the keyboard"));
    } else if (escapeMonitor) {
        systemLog(QStringLiteral("[AppDelegate] ⚠️ Escape monitor for Murmelo's own windows unavailable; Escape "
                                 "cancels only while another application has the keyboard"));
    } else {
        systemLog(QStringLiteral("[AppDelegate] ⚠️ No Escape monitor could be installed; Escape-to-cancel is off"));
    }
}

std::optional<quint64> AppDelegate::installKeyDownMonitor(bool local)
{
    QPointer<AppDelegate> weak(this);
    auto handler = [weak, local](int keyCode, quint64 time) {
        // Returns false once the delegate is gone, so the key press is not consumed.
        return weak && weak->handleEscapeKeyDown(keyCode, local, time);
    };
    std::unique_ptr<KeyDownMonitor> monitor = local ? KeyDownMonitor::local(handler) : KeyDownMonitor::global(handler);
    if (!monitor)
        return std::nullopt;
    // Tokens count up from 1 and are not reused: after monitors 1 and 2 are removed, the next pair
    // gets 3 and 4. A stale token therefore cannot remove a newer monitor.
    const quint64 token = m_nextKeyMonitor++;
    m_keyMonitors.emplace(token, std::move(monitor));
    return token;
}

void AppDelegate::removeKeyDownMonitor(quint64 token)
{
    // The map owns the monitor, so erasing the entry destroys it. An unknown token changes
    // nothing.
    m_keyMonitors.erase(token);
}

void AppDelegate::resetEscapeMonitors()
{
    if (escapeMonitor) {
        removeKeyDownMonitor(*escapeMonitor);
        escapeMonitor.reset();
    }
    if (localEscapeMonitor) {
        removeKeyDownMonitor(*localEscapeMonitor);
        localEscapeMonitor.reset();
    }
    // Reads the setting afresh, so if Escape-to-cancel was turned off, both monitors stay removed.
    setupEscapeMonitor();
}

// Example: a press with time 5000 reaches the global monitor first, cancels and returns false; the
// local monitor then gets 5000 too and returns true without a second cancel. A time of 0 skips
// this comparison, so such presses are judged by the recording state alone.
bool AppDelegate::handleEscapeKeyDown(int keyCode, bool isLocalMonitor, quint64 pressTime)
{
    if (!recordingStore || keyCode != escapeKeyCode)
        return false;
    // The global monitor sees every press, also those sent to this
    // application's windows, which the local monitor sees too, sooner or
    // later: the press that cancelled is not sent again, and is consumed
    // where it reaches this application.
    if (pressTime && pressTime == m_cancellingEscapePress)
        return isLocalMonitor;
    const auto& status = recordingStore->state().status;
    // A waiting press counts as well, because the store can show idle between two runs while that
    // press is still recording.
    if (!recordingStore->state().isBusy() && !pressWaitsForItsRun())
        return false;
    systemLog(QStringLiteral("[AppDelegate] ⎋ ") + (isLocalMonitor ? QStringLiteral("Local") : QStringLiteral("Global"))
              + QStringLiteral(" Escape → cancelRecording (status: ") + status.name() + QLatin1Char(')'));
    // Stored before the action is sent, so the same press arriving again is already recognised.
    m_cancellingEscapePress = pressTime;
    recordingStore->send(RecordingAction::cancelRecording());
    return isLocalMonitor;
}
