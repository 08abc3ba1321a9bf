// The cancel road, the switch to offline recording when the connection is
// lost, and the end of a session that a stopped meeting waits for.
#include "Features/Recording/RecordingSideEffects.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/RecordSnapshot.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

void log(const QString& message, Level level = Level::info)
{
    appLog(message, level, kCategory);
}

RecordingSideEffects::ActionStream finishedStream()
{
    RecordingSideEffects::ActionStream stream;
    stream.continuation().finish();
    return stream;
}
} // namespace

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleCancelRecording(const RecordingState&)
{
    // The presses that wait for their runs are cancelled with whatever this
    // cancels, each as its own run would be: one still recording throws its
    // audio away, as a cancelled recording does; one released already is
    // inserted nowhere and its audio is kept for the history, as a run
    // cancelled while it ends keeps what it has.
    settleWaitingPresses(QStringLiteral("cancelled_while_waiting"), std::nullopt, QStringLiteral("cancelled"));
    if (m_releasedRunToStop && m_releasedRunToStop == recordingRunId && !isRunEnding()) {
        // The run of a press released before it began, still asking for its
        // session: it is ending already, and is cancelled as such once its
        // stop comes (nothing inserted, what it holds kept).
        if (!m_releasedRunCancelled) {
            m_releasedRunCancelled = true;
            playCancelSound();
            log(QStringLiteral("🚫 Cancel requested while the released press's run asks for its session — no "
                               "insertion, the recording stays in the history ")
                    + runTag(),
                Level::warning);
        }
        return finishedStream();
    }
    if (isRunEnding()) {
        // The stop road ends the run: it inserts nothing now, stops waiting
        // for the service and keeps what was transcribed in the history. The
        // run still ends once, on that road.
        if (!m_endingCancelled) {
            m_endingCancelled = true;
            playCancelSound();
            log(QStringLiteral("🚫 Cancel requested while the run is ending — no insertion, the text stays in the "
                               "history ")
                    + runTag(),
                Level::warning);
        }
        if (stopRoadWake)
            stopRoadWake->cancel();
        return finishedStream();
    }
    if (meetingDeferredFinalization) {
        log(QStringLiteral(
                "⚠️ Cancel requested during meeting deferred finalization — force-completing instead of "
                "destroying ")
                + runTag(),
            Level::warning);
        // A press since the meeting's stop has begun a new run (still in its
        // checks, or before its start has completed the meeting): the cancel
        // is that run's. The meeting is completed first, from its own fields,
        // before the new run's end can touch them; then the new run is
        // cancelled on its own road below.
        const bool newRunPressed = m_preCheckInProgress || isStartingRecording;
        ActionStream stream;
        const ActionStream::Continuation continuation = stream.continuation();
        std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
        // The completion takes the meeting's fields before its first suspension.
        TaskHandle::start([weak, continuation, newRunPressed](CancellationToken) -> QCoro::Task<void> {
            if (auto self = weak.lock()) {
                if (self->meetingDeferredTimeoutTask)
                    self->meetingDeferredTimeoutTask->cancel();
                self->meetingDeferredTimeoutTask.reset();
                co_await self->completeDeferredMeetingFinalization(std::nullopt, false);
                if (!newRunPressed)
                    continuation.yield(RecordingAction::recordingCompleted());
            }
            continuation.finish();
        });
        if (!newRunPressed)
            return stream;
    }
    playCancelSound();
    if (m_preCheckInProgress) {
        m_heldRequest = HeldRequest::cancel;
        log(QStringLiteral("⏸️ Cancel requested while the start checks wait — held ") + runTag());
        return finishedStream();
    }
    if (!isStartingRecording && !recordingRunId) {
        // Nothing runs: there is no run to end.
        return finishedStream();
    }
    return startCancelRoad();
}

void RecordingSideEffects::endRunForAccountChange()
{
    // The presses that wait for their runs record nothing for the next
    // account: one still recording is cancelled with the account, as its run
    // would be; one released already keeps its audio pending for its own
    // account, as a run that ends does.
    settleWaitingPresses(QStringLiteral("account_changed"), std::nullopt, QStringLiteral("the account ends"));
    // A stopped meeting that still waits for its result has had its run end
    // logged already; it is its account's all the same, and is kept for it
    // before anything of the next account exists.
    keepDeferredMeetingForItsAccount();
    if (isRunEnding()) {
        // Nothing would finish a meeting this ending still defers.
        m_keepMeetingOnDeferral = MeetingKeep::accountEnds;
        if (!m_endingCancelled)
            log(QStringLiteral("🔄 Account ends while its run is ending — nothing more is inserted ") + runTag(),
                Level::warning);
        m_endingCancelled = true;
        if (stopRoadWake)
            stopRoadWake->cancel();
        return;
    }
    if (m_preCheckInProgress) {
        // The pre-checks end the run before anything is captured or connected.
        m_heldRequest = HeldRequest::cancel;
        log(QStringLiteral("🔄 Account ends while the start checks wait — the start is cancelled ") + runTag(),
            Level::warning);
        return;
    }
    if (!isStartingRecording && (!recordingRunId || didLogRunEndMarker))
        return;
    log(QStringLiteral("🔄 Account ends during its run — cancelling it ") + runTag(), Level::warning);
    cancelSessionLimitTask();
    // Nobody reads this road's actions once the account's store is gone.
    startCancelRoad();
}

RecordingSideEffects::ActionStream RecordingSideEffects::startCancelRoad()
{
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, continuation](CancellationToken) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self) {
            continuation.finish();
            co_return;
        }
        RecordingSideEffects& h = *self;
        log(QStringLiteral("🚫 Cancelling recording... ") + h.runTag(), Level::warning);
        // A start ended by this cancel throws its audio away (see the start's failure tail).
        h.isUserCancelInProgress = true;
        co_await h.cancelStartRecordingTaskAndWaitIfNeeded(QStringLiteral("user_cancel"));
        h.finishStartRecordingStreamIfActive(QStringLiteral("user_cancel"));
        h.isStoppingRecording = true;
        h.shouldStopAfterSessionStarted = false;
        h.stopFirstAudioChunkWatchdog();
        h.resetBufferedAudio();
        co_await h.releaseRunCaptures(true);
        if (h.audioStreamTask)
            h.audioStreamTask->cancel();
        h.audioStreamTask.reset();
        if (h.messageStreamTask)
            h.messageStreamTask->cancel();
        h.messageStreamTask.reset();
        h.stopMeetingMonitor();
        h.didSwitchToDualChannelMidSession = false;
        h.isSpeculativeCapture = false;
        if (h.speculativeTimeoutTask)
            h.speculativeTimeoutTask->cancel();
        h.speculativeTimeoutTask.reset();
        h.userDeclinedMeetingThisSession = false;
        h.isStartingRecording = false;
        if (std::shared_ptr<WebSocketServiceProtocol> client = h.webSocketService) {
            try {
                co_await client->endSession();
            } catch (...) {
            }
            client->disconnect();
        }
        log(QStringLiteral("🚫 Recording cancelled successfully ") + h.runTag(), Level::warning);
        h.cleanupAudioFileWriter();
        co_await h.cancelActiveRecord();
        h.currentSessionId.reset();
        h.sessionStartTime.reset();
        h.isStoppingRecording = false;
        h.isOfflineRecording = false;
        h.textAlreadyInjectedInSession = false;
        h.isUserCancelInProgress = false;
        h.logRunEndMarker(QStringLiteral("cancelled(user_cancel)"), Level::warning);
        continuation.yield(RecordingAction::recordingCompleted());
        continuation.finish();
    });
    return stream;
}

QCoro::Task<void> RecordingSideEffects::cancelActiveRecord()
{
    if (activeRecordId && modelContext) {
        std::shared_ptr<TranscriptionRecord> record;
        try {
            FetchDescriptor descriptor;
            descriptor.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(*activeRecordId));
            const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
            if (!records.empty())
                record = records.front();
        } catch (...) {
        }
        if (record && record->status() == QLatin1String(TranscriptionRecord::StatusRecording)) {
            const RecordSnapshot before(*record);
            const bool remove = record->text().isEmpty();
            if (remove) {
                modelContext->remove(record);
            } else {
                // The text the session delivered stays in the history; the
                // audio was discarded with the cancel, so nothing is pending.
                record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusCompleted));
                record->setPendingAudioId(std::nullopt);
                record->setLiveMeetingLabeledText(QString());
                record->setLiveMeetingPlainText(QString());
            }
            try {
                if (remove)
                    modelContext->save();
                else
                    before.saveOrRestore(*modelContext, *record);
            } catch (...) {
            }
            log(QStringLiteral("🗑️ Active record cancelled/downgraded: ")
                + record->id().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char(' ') + runTag());
        }
    }
    activeRecordId.reset();
    co_return;
}

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleConnectionLost(
    const QString& recoveredText)
{
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, continuation, recoveredText](CancellationToken) -> QCoro::Task<void> {
        if (auto self = weak.lock()) {
            if (self->isStoppingRecording) {
                log(QStringLiteral("ℹ️ Ignoring connectionLost - already stopping gracefully ") + self->runTag(),
                    Level::warning);
            } else if (self->isOfflineRecording) {
                log(QStringLiteral("ℹ️ Ignoring connectionLost - already in offline mode ") + self->runTag(),
                    Level::warning);
            } else {
                // The recovered text is dictated content: only its length is logged.
                log(QStringLiteral(
                        "⚠️ Connection lost — switching to OFFLINE recording mode. Audio continues writing "
                        "to disk. ")
                        + self->runTag() + QStringLiteral(" recoveredText=")
                        + (recoveredText.isEmpty() ? QStringLiteral("(empty)")
                                                   : QStringLiteral("%1 characters").arg(recoveredText.size())),
                    Level::warning);
                self->isOfflineRecording = true;
                if (self->messageStreamTask)
                    self->messageStreamTask->cancel();
                self->messageStreamTask.reset();
                self->currentSessionId.reset();
            }
        }
        continuation.finish();
        co_return;
    });
    return stream;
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
