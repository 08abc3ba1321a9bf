// The end of a running session that neither the user nor the start decides:
// the service's session limit and a microphone that stops mid-run; and the
// common tear-down that keeps what was captured. It leaves a state from which
// the next start can begin.
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Sleep.h"
#include "Core/NotificationCenter.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Features/Recording/RecordingText.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
} // namespace

QCoro::Task<void> RecordingSideEffects::drainMicrophoneStream()
{
    if (!audioStreamTask)
        co_return;
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    const TaskHandle streaming = *audioStreamTask;
    audioStreamTask.reset();
    // Cancelled, the task reads what is already in the stream into the
    // backup and ends; nothing else holds it up.
    streaming.cancel();
    co_await streaming.finished();
}

QCoro::Task<void> RecordingSideEffects::haltRunServices()
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    isStoppingRecording = true;
    stopFirstAudioChunkWatchdog();
    resetBufferedAudio();
    // The microphone a waiting press holds is that press's, not this run's.
    co_await releaseRunCaptures(true);
    co_await drainMicrophoneStream();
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
    targetAppWindow.reset();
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
    targetAppWindow.reset();
    meetingManager.reset();
    resetBufferedAudio();
    stopFirstAudioChunkWatchdog();
    isStartingRecording = false;
    isStoppingRecording = false;
    isOfflineRecording = false;
}

QCoro::Task<qint64> RecordingSideEffects::haltRunKeepingAudio(QString pendingReason, bool keepReceivedText)
{
    // Capture, streaming, the message loop and the socket stop; what was
    // captured is kept as a pending recording that the pending queue
    // transcribes, or the backup is removed when nothing was captured. The
    // message loop and the system-audio task are cancelled, not waited for.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    cancelSessionLimitTask();
    co_await haltRunServices();
    const qint64 chunks = audioFileWriter ? audioFileWriter->chunkCount() : 0;
    std::optional<QString> received;
    if (keepReceivedText && webSocketService) {
        const QString text = webSocketService->bestAvailableText();
        if (!text.isEmpty())
            received = text;
    }
    if (webSocketService)
        webSocketService->disconnect();
    if (chunks >= 1) {
        co_await savePendingRecordingIfNeeded(pendingReason, received, false);
        appLog(QStringLiteral("💾 Audio saved as pending (") + QString::number(chunks) + QStringLiteral(" chunks) ")
                + runTag(),
            Level::info, kCategory);
    } else {
        cleanupAudioFileWriter();
        // Without a backup (its writer could not start) the text is all that
        // is left of the run: it goes into the history, as on the other roads.
        if (received)
            co_await saveReceivedText(*received, 0, QStringLiteral("💾 Recording saved without audio: "));
    }
    co_return chunks;
}

void RecordingSideEffects::endAbortedRun()
{
    // As a run's normal end: its meeting monitor stops, and whoever waits for
    // the recording to stop hears of it (a toggle hotkey's next press starts).
    // Its record, when nothing above took it (no backup and no text), is
    // ended at once as the next launch would end it, not left "recording".
    if (activeRecordId && modelContext) {
        if (const auto removed = TranscriptionRecord::endAbandonedRecording(*modelContext, *activeRecordId))
            appLog((*removed ? QStringLiteral("🧹 Deleted the aborted run's empty record: ")
                             : QStringLiteral("🧹 Completed the aborted run's record: "))
                    + activeRecordId->toString(QUuid::WithoutBraces).toUpper() + QLatin1Char(' ') + runTag(),
                Level::info, kCategory);
        activeRecordId.reset();
    }
    stopMeetingMonitor();
    announceRecordingStopped();
}

QCoro::Task<void> RecordingSideEffects::stopServicesKeepingAudio(
    QString pendingReason, QString runEndReason, QString finishReason)
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    co_await haltRunKeepingAudio(pendingReason, false);
    // A session the service caps has ended as agreed, not failed.
    logRunEndMarker(runEndReason, Level::warning);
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

QCoro::Task<void> RecordingSideEffects::abortRecordingAfterCaptureLoss(ActionStream::Continuation continuation)
{
    if (isStoppingRecording)
        co_return;
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    isStoppingRecording = true;
    // This road ends the run and its start stream: a start that fails because
    // of it (its connect is cut by the disconnect below) leaves both to it.
    m_abortingRunId = recordingRunId;
    const std::optional<QString> runId = recordingRunId;
    // No device is asked about here: the one that went away is no longer listed.
    appLog(QStringLiteral("🧯 Aborting recording: the microphone stopped delivering audio (the device or the sound "
                          "server went away) ")
            + runTag() + QStringLiteral(" backend=") + audioBackendName(),
        Level::error, kCategory);

    // Ends the pause below once nobody reads the run's stream any more (a quit).
    const CancellationToken streamEnded = m_startStreamEnded.value_or(CancellationToken {});
    // What was captured stays pending, with the text the service sent so far.
    const bool hadText = webSocketService && !webSocketService->bestAvailableText().isEmpty();
    const qint64 kept = co_await haltRunKeepingAudio(QStringLiteral("audio_capture_lost"), true);
    logRunEndMarker(QStringLiteral("audio_capture_lost"), Level::error);
    clearEndedRunFields();
    serverSessionLimitSeconds.reset();
    endAbortedRun();

    // Short enough for the pill, and it says where the recording went.
    const QString text = RecordingText::t(kept > 0 || hadText ? QStringLiteral("error.micLostSaved")
                                                              : QStringLiteral("error.micLostNothingKept"));
    continuation.yield(RecordingAction::audioCaptureFailed(text));
    co_await sleepFor(std::chrono::seconds(3), streamEnded);
    // A start made meanwhile owns the store's state: its run is not reset.
    if (recordingRunId == runId && !isStartingRecording)
        continuation.yield(RecordingAction::reset());
    if (m_abortingRunId == runId)
        m_abortingRunId.reset();
    continuation.finish();
}
