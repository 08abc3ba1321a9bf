/*
 * Keeps the menu bar icon and the floating pill in step with the recording store. A coroutine loop
 * applies the current state, waits for a change and applies the state again, with an
 * ObservationMemory that lets each pass act only on what differs from the one before. The wait
 * ends on a store change, on the store's release or on cancellation, so the loop tests its
 * delegate, store and token again instead of assuming that a change occurred.
 */
#include "App/AppDelegate.h"

#include "Async/AsyncEvent.h"
#include "Core/SystemLog.h"
#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Sets its event when it is destroyed. An observer registered with the store
// holds one: when the store goes away it destroys its observers, and the
// waiting loop wakes up instead of waiting for a change that cannot come.
struct WakeOnRelease {
    AsyncEvent event;
    ~WakeOnRelease() { event.set(); }
};
} // namespace

void AppDelegate::startStateObservation()
{
    systemLog(QStringLiteral("[AppDelegate] Starting state observation..."));
    QPointer<AppDelegate> weak(this);
    // The loop receives a weak pointer as a parameter, so the running task does not rely on the
    // delegate staying alive.
    stateObservationTask = TaskHandle::start([weak](CancellationToken token) { return observationLoop(weak, token); });
}

QCoro::Task<void> AppDelegate::observationLoop(QPointer<AppDelegate> delegate, CancellationToken token)
{
    if (!delegate)
        co_return;
    // Lives as long as the loop. It holds no status at first, so the first pass counts as a change
    // and sets the icon even when nothing is being recorded.
    ObservationMemory memory;
    if (!delegate->recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] State observation stopped: recordingStore is nil"));
        co_return;
    }
    // Applied before the first wait, because changes made before an observer is registered are not
    // reported to it.
    delegate->applyRecordingStateToUI(delegate->recordingStore->state(), memory);
    while (true) {
        if (token.isCancelled() || !delegate)
            co_return;
        if (!delegate->recordingStore) {
            systemLog(QStringLiteral("[AppDelegate] State observation stopped: recordingStore became nil"));
            co_return;
        }
        // Also returns on cancellation. If the delegate and store still exist then, the state is
        // applied once more before the token test at the top ends the loop.
        co_await delegate->waitForRecordingStateChange(token);
        if (!delegate)
            co_return;
        if (!delegate->recordingStore) {
            systemLog(QStringLiteral("[AppDelegate] State observation stopped: recordingStore is nil after await"));
            co_return;
        }
        delegate->applyRecordingStateToUI(delegate->recordingStore->state(), memory);
    }
}

QCoro::Task<void> AppDelegate::waitForRecordingStateChange(CancellationToken token)
{
    if (!recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] waitForRecordingStateChange: recordingStore is nil, returning immediately"));
        co_return;
    }
    // The event fires once, however often the change callback runs; the wait
    // resumes on a later turn, so changes made within one turn are applied once.
    AsyncEvent changed;
    // A weak reference, so that the wait does not itself keep the store alive and prevent the
    // release it has to notice.
    std::weak_ptr<RecordingStore> store = recordingStore;
    auto wake = std::make_shared<WakeOnRelease>();
    wake->event = changed;
    const auto observerId = recordingStore->addObserver([wake]() { wake->event.set(); });
    // Leaves the registered observer as the only owner. A reference kept here would last through
    // the wait, and destroying the observer would not set the event.
    wake.reset();
    // Without this, a cancelled task would stay suspended until the next store change.
    const int cancelId = token.onCancel([changed]() { changed.set(); });
    co_await changed;
    // The token serves every wait of the loop, so callbacks left on it would pile up with each
    // change.
    token.removeOnCancel(cancelId);
    // Only locals are used after the await, because the delegate may be gone by now. If the store
    // is gone as well, its observers went with it and there is nothing to remove.
    if (auto alive = store.lock())
        alive->removeObserver(observerId);
}

void AppDelegate::applyRecordingStateToUI(const RecordingState& state, ObservationMemory& memory)
{
    auto* pill = floatingPillWindowController.get();

    // Status and hands-off.
    if (!memory.lastStatus || !(*memory.lastStatus == state.status) || !memory.lastHandsOff
        || *memory.lastHandsOff != state.isHandsOff) {
        // A change of hands-off alone also gets here, and the line then shows the same status name
        // on both sides.
        systemLog(QStringLiteral("[AppDelegate] Status changed: ")
                  + (memory.lastStatus ? memory.lastStatus->name() : QStringLiteral("nil")) + QStringLiteral(" -> ")
                  + state.status.name());
        memory.lastStatus = state.status;
        memory.lastHandsOff = state.isHandsOff;
        updateMenuBarIcon(state.status);
        if (pill)
            pill->updateState(state.pillState(), state.status, state.isHandsOff);
        updateFloatingPillVisibility(state);
    }

    // The "saved to history" hint.
    if (state.savedToHistoryHintVisible != memory.lastSavedToHistoryHint) {
        memory.lastSavedToHistoryHint = state.savedToHistoryHintVisible;
        if (state.savedToHistoryHintVisible) {
            if (pill) {
                // The hint needs a visible pill, so it is shown even when the setting is off.
                pill->show();
                pill->showSavedToHistoryTooltip(state.savedToHistoryHintMessage);
            }
            systemLog(QStringLiteral("[AppDelegate] Showing 'Saved to history' tooltip"));
        } else {
            if (pill) {
                pill->hideSavedToHistoryTooltip();
                // The status need not have changed when the hint ends, so
                // updateFloatingPillVisibility() may not run in this pass; a pill shown just for
                // the hint is put away here.
                if (!settingBool(QStringLiteral("showFloatingPill"), true))
                    pill->hide();
            }
            systemLog(QStringLiteral("[AppDelegate] Hiding 'Saved to history' tooltip"));
        }
    }

    // The session time-limit countdown.
    const bool urgent = state.durationWarningLevel && *state.durationWarningLevel == QStringLiteral("urgent");
    const bool serverWarning = urgent && state.durationWarningRemainingMs.has_value();
    auto showServerWarning = [&]() {
        // Whole seconds, rounded down but at least 1: 59900 ms gives 59, and 400 ms gives 0,
        // raised to 1. The value is read without a test, so the lambda may be called only while
        // serverWarning is true.
        const int seconds = int(std::max<qint64>(1, *state.durationWarningRemainingMs / 1000));
        memory.lastSessionTimeLimitWarning = true;
        if (pill)
            pill->showSessionTimeLimitWarning(seconds);
        systemLog(QStringLiteral("[AppDelegate] Showing server duration warning: %1s remaining").arg(seconds));
    };
    if (state.sessionTimeLimitWarning) {
        // One flag serves both sources, so a countdown already on display is not restarted when
        // the other source joins in.
        if (!memory.lastSessionTimeLimitWarning) {
            if (serverWarning) {
                showServerWarning();
            } else {
                memory.lastSessionTimeLimitWarning = true;
                // Without a time from the server the countdown starts at 300 seconds, which is
                // five minutes.
                if (pill)
                    pill->showSessionTimeLimitWarning(300);
                systemLog(QStringLiteral("[AppDelegate] Showing session time limit warning"));
            }
        }
    } else if (serverWarning) {
        if (!memory.lastSessionTimeLimitWarning)
            showServerWarning();
    } else if (memory.lastSessionTimeLimitWarning) {
        // Reached only when neither source warns any longer, so passing from one to the other
        // keeps the countdown.
        memory.lastSessionTimeLimitWarning = false;
        if (pill)
            pill->hideSessionTimeLimitWarning();
        systemLog(QStringLiteral("[AppDelegate] Hiding session time limit warning"));
    }
}

void AppDelegate::updateMenuBarIcon(const RecordingState::Status& status)
{
    using Kind = RecordingState::Status::Kind;
    switch (status.kind()) {
    case Kind::idle: menuBarIcon = QStringLiteral("mic.circle"); break;
    case Kind::error: menuBarIcon = QStringLiteral("mic.badge.xmark"); break;
    // Any kind other than idle and error, including one added later, gets the filled icon.
    default: menuBarIcon = QStringLiteral("mic.circle.fill"); break;
    }
    setStatusBarIcon(menuBarIcon);
}

void AppDelegate::updateFloatingPillVisibility(const RecordingState& state)
{
    using Kind = RecordingState::Status::Kind;
    const bool show = settingBool(QStringLiteral("showFloatingPill"), true);
    auto* pill = floatingPillWindowController.get();
    const Kind kind = state.status.kind();
    if (!state.status.isRecordingLike() && pill)
        pill->hideMeetingBadge();

    // With the setting on, a state that is not busy leaves this false, and the pill is then
    // neither shown nor hidden here.
    bool hide = false;
    // A busy state overrides the setting, so the pill is visible during a recording even when it
    // is switched off.
    if (state.isBusy()) {
        if (pill)
            pill->show();
        systemLog(QStringLiteral("[AppDelegate] Floating pill shown for recording (setting: ") + boolText(show)
                  + QLatin1Char(')'));
    } else if (kind == Kind::idle) {
        // With the setting off, an idle state still keeps the pill while the hint is visible; the
        // other kinds below look at the setting alone.
        hide = !show && !state.savedToHistoryHintVisible;
    } else {
        hide = !show;
    }
    if (hide) {
        if (pill)
            pill->hide();
        systemLog(QStringLiteral("[AppDelegate] Floating pill hidden (setting disabled)"));
    }
}
