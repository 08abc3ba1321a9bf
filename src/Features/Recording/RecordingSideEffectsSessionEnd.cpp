// The ends a running session can meet without a stop from the user: a fatal
// error of the speech service, the service's session limit, a refused meeting
// switch (system audio stops, the microphone goes on) and a failed speaker
// separation. Each leaves a state from which the next start can begin.
#include "Features/Recording/RecordingSideEffects.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/PendingQueue/AudioFileWriter.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
} // namespace

QCoro::Task<void> RecordingSideEffects::stopServicesKeepingAudio(
    QString pendingReason, QString runEndReason, QString finishReason)
{
    // Capture, streaming, the message loop and the socket stop; what was
    // captured is kept as a pending recording that the pending queue
    // transcribes, or the backup is removed when nothing was captured. The
    // cancelled tasks are not waited for.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    isStoppingRecording = true;
    stopFirstAudioChunkWatchdog();
    resetBufferedAudio();
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    if (capture)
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

QCoro::Task<void> RecordingSideEffects::stopAllServicesAfterFatalSttError(QString reason)
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    co_await stopServicesKeepingAudio(
        reason, QStringLiteral("fatal_stt_error(") + reason + QLatin1Char(')'), QStringLiteral("fatal_stt_error"));
    appLog(QStringLiteral("🛑 All services stopped after fatal STT error: ") + reason + QLatin1Char(' ') + runTag(),
        Level::error, kCategory);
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

QCoro::Task<void> RecordingSideEffects::stopSystemAudioIfActive()
{
    // The second channel ends; the microphone and the session go on.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    pendingSystemStream.reset();
    if (systemAudioStreamTask) {
        systemAudioStreamTask->cancel();
        systemAudioStreamTask.reset();
    }
    if (systemAudioService)
        systemAudioService->pauseDelivery();
    setDualChannelActive(false);
    co_await restoreMicIfSwitched();
}

QCoro::Task<void> RecordingSideEffects::markDiarizationFailed(QString taskId)
{
    if (!modelContext)
        co_return;
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("diarizationTaskId"), taskId);
        records = modelContext->fetch<TranscriptionRecord>(descriptor);
    } catch (...) {
        co_return;
    }
    if (records.empty())
        co_return;
    const std::shared_ptr<TranscriptionRecord>& record = records.front();
    record->setStatus(QStringLiteral("completed"));
    record->setDiarizationTaskId(std::nullopt);
    record->migratePendingAudioToRetainedIfNeeded();
    try {
        modelContext->save();
    } catch (...) {
    }
    appLog(QStringLiteral("⚠️ Diarization failed for record ")
            + record->id().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(" task=") + taskId,
        Level::warning, kCategory);
}
