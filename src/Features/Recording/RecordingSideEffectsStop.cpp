// The stop, cancel and lost-connection roads of a recording. What is here ends
// a run cleanly (start task cancelled and awaited, capture and socket closed,
// audio kept as a pending recording where the live session could not serve
// it, the start stream finished); inserting the text and saving the history
// record belong to the stop road's own work.
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

RecordingSideEffects::ActionStream finishedStream()
{
    RecordingSideEffects::ActionStream stream;
    stream.continuation().finish();
    return stream;
}
} // namespace

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleStopRecording(const RecordingState&)
{
    if (!isStoppingRecording)
        playStopSound();
    if (m_preCheckInProgress) {
        // Honoured by the pre-checks when they end.
        m_heldRequest = HeldRequest::stop;
        appLog(QStringLiteral("⏸️ Stop requested while the start checks wait — held ") + runTag(), Level::info,
            kCategory);
        return finishedStream();
    }
    if (UserSettings::shared().useDemoMode())
        return handleStopRecordingDemo();
    return handleStopRecordingReal();
}

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleCancelRecording(
    const RecordingState& state)
{
    if (meetingDeferredFinalization) {
        appLog(QStringLiteral(
                   "⚠️ Cancel requested during meeting deferred finalization — force-completing instead of "
                   "destroying ")
                + runTag(),
            Level::warning, kCategory);
        ActionStream stream;
        const ActionStream::Continuation continuation = stream.continuation();
        std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
        TaskHandle::start([weak, continuation](CancellationToken) -> QCoro::Task<void> {
            if (auto self = weak.lock()) {
                if (self->meetingDeferredTimeoutTask)
                    self->meetingDeferredTimeoutTask->cancel();
                self->meetingDeferredTimeoutTask.reset();
                co_await self->completeDeferredMeetingFinalization(std::nullopt, false);
            }
            continuation.finish();
        });
        return stream;
    }
    playCancelSound();
    if (m_preCheckInProgress) {
        m_heldRequest = HeldRequest::cancel;
        appLog(QStringLiteral("⏸️ Cancel requested while the start checks wait — held ") + runTag(), Level::info,
            kCategory);
        return finishedStream();
    }
    if (!isStartingRecording && !recordingRunId) {
        // Nothing runs: there is no run to end.
        return finishedStream();
    }
    const auto kind = state.status.kind();
    const bool wasActive = kind == RecordingState::Status::Kind::recording
        || kind == RecordingState::Status::Kind::recordingOffline || kind == RecordingState::Status::Kind::processing;
    Q_UNUSED(wasActive);

    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, continuation](CancellationToken) -> QCoro::Task<void> {
        if (auto self = weak.lock()) {
            co_await self->cancelStartRecordingTaskAndWaitIfNeeded(QStringLiteral("cancel"));
            self->stopFirstAudioChunkWatchdog();
            self->resetBufferedAudio();
            if (self->audioStreamTask)
                self->audioStreamTask->cancel();
            self->audioStreamTask.reset();
            if (self->messageStreamTask)
                self->messageStreamTask->cancel();
            self->messageStreamTask.reset();
            if (self->webSocketService)
                self->webSocketService->disconnect();
            std::shared_ptr<AudioServiceProtocol> capture = self->audioService;
            if (capture)
                co_await capture->stopCapture();
            if (self->audioFileWriter) {
                self->audioFileWriter->finalize();
                self->audioFileWriter->deleteFiles();
                self->audioFileWriter.reset();
            }
            self->isStartingRecording = false;
            self->logRunEndMarker(QStringLiteral("cancelled(user_cancel)"), Level::warning);
            self->finishStartRecordingStreamIfActive(QStringLiteral("cancel"));
            continuation.yield(RecordingAction::showCancelledMessage());
            continuation.yield(RecordingAction::recordingCompleted());
        }
        continuation.finish();
    });
    return stream;
}

RecordingSideEffects::ActionStream RecordingSideEffects::handleStopRecordingReal()
{
    isStoppingRecording = true;
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, continuation](CancellationToken) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self) {
            continuation.finish();
            co_return;
        }
        co_await self->cancelStartRecordingTaskAndWaitIfNeeded(QStringLiteral("stop"));
        self->stopFirstAudioChunkWatchdog();

        // Capture ends first so that the streaming task sends what it still holds.
        std::shared_ptr<AudioServiceProtocol> capture = self->audioService;
        if (capture)
            co_await capture->stopCapture();
        if (self->audioStreamTask) {
            // The streaming task ends with the capture's stream; it gets two seconds.
            const TaskHandle streaming = *self->audioStreamTask;
            for (int i = 0; i < 40 && !streaming.isFinished(); ++i)
                co_await sleepFor(std::chrono::milliseconds(50));
            streaming.cancel();
            self->audioStreamTask.reset();
        }

        QString reason = QStringLiteral("completed(stop)");
        std::shared_ptr<WebSocketServiceProtocol> client = self->webSocketService;
        if (self->isOfflineRecording) {
            reason = QStringLiteral("completed(offline_stop)");
            co_await self->savePendingRecordingIfNeeded(QStringLiteral("offline_stop"));
        } else if (!self->currentSessionId) {
            const bool anyAudio = self->audioFileWriter && self->audioFileWriter->chunkCount() > 0;
            reason = anyAudio ? QStringLiteral("completed(stop_before_session_started)")
                              : QStringLiteral("completed(quick_cancel_no_session)");
            co_await self->savePendingRecordingIfNeeded(QStringLiteral("stop_before_session_started"));
        } else if (client) {
            try {
                co_await client->endSession();
                // "session_ended" arrives through the message loop.
                for (int i = 0; i < 50 && !self->sessionEndedReceivedAt; ++i)
                    co_await sleepFor(std::chrono::milliseconds(100));
            } catch (const std::exception&) {
            }
            if (!self->sessionEndedReceivedAt) {
                reason = QStringLiteral("completed(stop_before_session_started)");
                co_await self->savePendingRecordingIfNeeded(QStringLiteral("session_end_missing"));
            } else if (self->audioFileWriter) {
                // The live session transcribed the recording: the backup is not needed.
                self->audioFileWriter->finalize();
                self->audioFileWriter->deleteFiles();
                self->audioFileWriter.reset();
            }
        }
        resetRunAfterStop(*self, client);
        self->logRunEndMarker(reason, Level::info);
        self->finishStartRecordingStreamIfActive(QStringLiteral("stop"));
        continuation.yield(RecordingAction::recordingCompleted());
        continuation.finish();
    });
    return stream;
}

void RecordingSideEffects::resetRunAfterStop(
    RecordingSideEffects& self, const std::shared_ptr<WebSocketServiceProtocol>& client)
{
    if (self.messageStreamTask)
        self.messageStreamTask->cancel();
    self.messageStreamTask.reset();
    if (client)
        client->disconnect();
    self.resetBufferedAudio();
    self.isStartingRecording = false;
}

RecordingSideEffects::ActionStream RecordingSideEffects::handleStopRecordingDemo()
{
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    TaskHandle::start([self, continuation](CancellationToken) -> QCoro::Task<void> {
        const QString text = QStringLiteral("This is a demo mode transcription.");
        appLog(QStringLiteral("🎭 Stopping DEMO recording... ") + self->runTag(), Level::info, kCategory);
        TranscriptionResult result;
        result.text = text;
        result.confidence = 0.95f;
        continuation.yield(RecordingAction::finalTranscriptReceived(result));
        appLog(QStringLiteral("🎭 Demo final: ") + text + QLatin1Char(' ') + self->runTag(), Level::info, kCategory);
        co_await sleepFor(std::chrono::milliseconds(200));
        continuation.yield(RecordingAction::sessionEnded(QStringLiteral("demo_metrics_001")));
        continuation.yield(RecordingAction::textInjected());
        appLog(QStringLiteral("🎭 Demo text 'injected' ") + self->runTag(), Level::info, kCategory);
        self->logRunEndMarker(QStringLiteral("completed(demo)"), Level::info);
        continuation.yield(RecordingAction::recordingCompleted());
        continuation.finish();
        appLog(QStringLiteral("🎭 Demo recording completed ") + self->runTag(), Level::info, kCategory);
    });
    return stream;
}

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleConnectionLost(
    const QString& recoveredText)
{
    if (!isStoppingRecording && !isOfflineRecording) {
        // From here the audio goes to the disk backup only.
        isOfflineRecording = true;
        appLog(QStringLiteral("📴 Connection lost — recording continues to disk (recovered ")
                + QString::number(recoveredText.size()) + QStringLiteral(" characters) ") + runTag(),
            Level::warning, kCategory);
    }
    return finishedStream();
}

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleSessionEnded(
    const std::optional<QString>& metricsId)
{
    if (!meetingDeferredFinalization)
        return finishedStream();
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, continuation, metricsId](CancellationToken) -> QCoro::Task<void> {
        if (auto self = weak.lock())
            co_await self->completeDeferredMeetingFinalization(metricsId, false);
        continuation.finish();
    });
    return stream;
}

QCoro::Task<void> RecordingSideEffects::cancelStartRecordingTaskAndWaitIfNeeded(const QString& reason)
{
    if (!startRecordingTask)
        co_return;
    appLog(QStringLiteral("🧹 Cancelling startRecording task ") + runTag() + QStringLiteral(" reason=") + reason,
        Level::warning, kCategory);
    const TaskHandle task = *startRecordingTask;
    const quint64 serial = m_currentStartSerial;
    task.cancel();
    co_await task.finished();
    if (m_currentStartSerial == serial)
        startRecordingTask.reset();
}

QCoro::Task<void> RecordingSideEffects::savePendingRecordingIfNeeded(QString reason)
{
    std::shared_ptr<AudioFileWriter> mic = audioFileWriter;
    std::shared_ptr<AudioFileWriter> system = systemAudioFileWriter;
    const bool anyAudio = (mic && mic->chunkCount() > 0) || (system && system->chunkCount() > 0);
    if (!anyAudio || !mic) {
        appLog(QStringLiteral("ℹ️ No audio chunks to save as pending ") + runTag(), Level::info, kCategory);
        co_return;
    }
    mic->finalize();
    if (system)
        system->finalize();
    PendingAudioMetadata metadata = AudioFileWriter::readMetadata(mic->recordingId()).value_or(PendingAudioMetadata {});
    if (metadata.id.isEmpty()) {
        metadata.id = mic->recordingId();
        metadata.createdAt = runStartedAt.value_or(Clock::shared().wallNow());
        metadata.primaryLanguage = UserSettings::shared().primaryLanguage();
    }
    metadata.chunkCount = mic->chunkCount();
    metadata.totalBytes = mic->totalBytes();
    metadata.durationMs = mic->totalBytes() / 32; // 16,000 two-byte samples a second
    metadata.reason = reason;
    metadata.clientRecordingId = clientRecordingId;
    if (system && system->chunkCount() > 0) {
        metadata.systemAudioId = system->recordingId();
        metadata.systemAudioChunkCount = system->chunkCount();
        metadata.systemAudioTotalBytes = system->totalBytes();
    }
    const bool saved = AudioFileWriter::writeMetadata(metadata);
    appLog((saved ? QStringLiteral("💾 Saved pending recording ")
                  : QStringLiteral("⚠️ Could not save pending recording "))
            + metadata.id + QStringLiteral(" chunks=") + QString::number(metadata.chunkCount)
            + QStringLiteral(" reason=") + reason + QLatin1Char(' ') + runTag(),
        saved ? Level::info : Level::warning, kCategory);
    if (audioFileWriter == mic)
        audioFileWriter.reset();
    if (system && systemAudioFileWriter == system)
        systemAudioFileWriter.reset();
}
