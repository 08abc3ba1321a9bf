// The end of a running session that the service decides: its session limit,
// and the common tear-down that keeps what was captured. It leaves a state
// from which the next start can begin.
#include "Features/Recording/RecordingSideEffects.h"

#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
} // namespace

QCoro::Task<void> RecordingSideEffects::haltRunServices()
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    isStoppingRecording = true;
    stopFirstAudioChunkWatchdog();
    resetBufferedAudio();
    if (std::shared_ptr<AudioServiceProtocol> capture = audioService)
        co_await capture->stopCapture();
    if (audioStreamTask)
        audioStreamTask->cancel();
    audioStreamTask.reset();
    if (systemAudioStreamTask)
        systemAudioStreamTask->cancel();
    co_await stopSystemAudioIfActive();
    if (messageStreamTask)
        messageStreamTask->cancel();
    messageStreamTask.reset();
}

void RecordingSideEffects::clearEndedRunFields()
{
    currentSessionId.reset();
    sessionStartTime.reset();
    sessionEndedReceivedAt.reset();
    lastSessionEndedMetricsId.reset();
    targetAppPID.reset();
    targetAppName.reset();
    meetingManager.reset();
    isCommandProcessingInProgress = false;
    textAlreadyInjectedInSession = false;
    isStartingRecording = false;
    isStoppingRecording = false;
    isOfflineRecording = false;
}

void RecordingSideEffects::clearStoppedRunFields(const QString& finishReason)
{
    finishStartRecordingStreamIfActive(finishReason);
    currentSessionId.reset();
    sessionStartTime.reset();
    targetAppPID.reset();
    targetAppName.reset();
    meetingManager.reset();
    resetBufferedAudio();
    stopFirstAudioChunkWatchdog();
    isStartingRecording = false;
    isStoppingRecording = false;
    isOfflineRecording = false;
}

QCoro::Task<void> RecordingSideEffects::stopServicesKeepingAudio(
    QString pendingReason, QString runEndReason, QString finishReason)
{
    // Capture, streaming, the message loop and the socket stop; what was
    // captured is kept as a pending recording that the pending queue
    // transcribes, or the backup is removed when nothing was captured. The
    // cancelled tasks are not waited for.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    cancelSessionLimitTask();
    co_await haltRunServices();
    const qint64 chunks = audioFileWriter ? audioFileWriter->chunkCount() : 0;
    if (webSocketService)
        webSocketService->disconnect();
    if (chunks >= 1) {
        co_await savePendingRecordingIfNeeded(pendingReason);
        appLog(QStringLiteral("💾 Audio saved as pending (") + QString::number(chunks) + QStringLiteral(" chunks) ")
                + runTag(),
            Level::info, kCategory);
    } else {
        cleanupAudioFileWriter();
    }
    logRunEndMarker(runEndReason, Level::error);
    finishStartRecordingStreamIfActive(finishReason);
    clearEndedRunFields();
}

QCoro::Task<void> RecordingSideEffects::stopAllServicesAfterSessionLimit(QString code)
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    const QString reason = QStringLiteral("session_limit(") + code + QLatin1Char(')');
    co_await stopServicesKeepingAudio(QStringLiteral("session_limit"), reason, reason);
    appLog(QStringLiteral("🛑 All services stopped at the service's session limit: ") + code + QLatin1Char(' ')
            + runTag(),
        Level::warning, kCategory);
}
