// Meeting mode's share of the recording side effects. A recording here stays a
// single-channel dictation: the system-audio channel, the speculative capture
// and the meeting-switch prompts belong to meeting mode's own work, and these
// entries leave the run exactly as a dictation.
#include "Features/Recording/RecordingSideEffects.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
} // namespace

QCoro::Task<void> RecordingSideEffects::completeDeferredMeetingFinalization(
    std::optional<QString> metricsId, bool skipSlowRecovery)
{
    Q_UNUSED(metricsId);
    Q_UNUSED(skipSlowRecovery);
    if (!meetingDeferredFinalization)
        co_return;
    meetingDeferredFinalization = false;
    meetingDeferredTimeoutTask.reset();
    meetingManager.reset();
    if (messageStreamTask)
        messageStreamTask->cancel();
    messageStreamTask.reset();
    appLog(QStringLiteral("✅ Deferred meeting finalization completed ") + runTag(), Level::info, kCategory);
}

QCoro::Task<void> RecordingSideEffects::startSystemAudioIfPossible(ActionStream::Continuation continuation)
{
    Q_UNUSED(continuation);
    appLog(QStringLiteral("⚠️ Failed to start system audio: not available. Continuing with mic only."),
        Level::warning, kCategory);
    co_return;
}

QCoro::Task<void> RecordingSideEffects::startSpeculativeCapture(ActionStream::Continuation continuation)
{
    Q_UNUSED(continuation);
    appLog(QStringLiteral("[Speculative] SKIPPED — system-audio analysis not available ") + runTag(), Level::info,
        QStringLiteral("MeetingDecision"));
    co_return;
}

void RecordingSideEffects::onMeetingSwitchAccepted()
{
    // Promoting the running dictation is meeting mode's; until then the
    // answer is noted and the run goes on as a dictation.
    appLog(QStringLiteral("[V3] User accepted meeting switch — meeting mode not available, continuing as dictation ")
            + runTag(),
        Level::info, kCategory);
}

QCoro::Task<void> RecordingSideEffects::runMeetingMonitor(std::weak_ptr<RecordingSideEffects> weak,
    bool initialOutputRunning, std::shared_ptr<MeetingDetectorServiceProtocol> detector, CancellationToken token)
{
    // Watching a dictation for a meeting is meeting mode's; nothing to watch yet.
    Q_UNUSED(weak);
    Q_UNUSED(initialOutputRunning);
    Q_UNUSED(detector);
    Q_UNUSED(token);
    co_return;
}

void RecordingSideEffects::stopMeetingMonitor()
{
    if (meetingMonitorTask) {
        meetingMonitorTask->cancel();
        meetingMonitorTask.reset();
    }
    if (meetingSwitchAcceptedObserver) {
        NotificationCenter::shared().removeObserver(*meetingSwitchAcceptedObserver);
        meetingSwitchAcceptedObserver.reset();
    }
    if (meetingSwitchDeclinedObserver) {
        NotificationCenter::shared().removeObserver(*meetingSwitchDeclinedObserver);
        meetingSwitchDeclinedObserver.reset();
    }
}
