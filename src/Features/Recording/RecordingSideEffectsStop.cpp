// The stop road of a recording: capture ends and drains, the service session
// is ended and its result awaited, the recording is classified, and the text
// is delivered to the application it was dictated for. The history record is
// written by the save task this road starts and waits for, so that the run's
// end (recordingCompleted) always comes after the record has been saved.
// Everything runs on the main thread; the road reads the fields the message
// loop sets (currentSessionId, sessionEndedReceivedAt, …) between its polls.
#include "Features/Recording/RecordingSideEffects.h"

#include "Architecture/NextTurn.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/RecordSnapshot.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Permissions/PermissionServiceProtocol.h"
#include "Services/Settings/UserSettings.h"
#include "Services/TextInjection/TextInjectionServiceProtocol.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
// How long the stop road waits for an application it activated to take the
// front from the program's own window before it gives the paste up.
constexpr std::chrono::milliseconds kActivationPollInterval {20};
// At one poll per 20 ms this gives the activated application 50 × 20 ms = 1 s to take the front.
constexpr int kActivationPolls = 50;
// How long the stop waits to learn whether the application read the paste.
constexpr std::chrono::milliseconds kReceiptPollInterval {20};
// With 20 ms between polls the stop waits at most 75 × 20 ms = 1.5 s for a receipt, and less when
// the answer comes sooner.
constexpr int kReceiptPolls = 75;
using Level = LoggingService::Level;
using namespace std::chrono_literals;

void log(const QString& message, Level level = Level::info)
{
    appLog(message, level, kCategory);
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Used by the stop requests that need no road of their own. The stream is finished before it is
// handed out, so a reader's loop over it ends at once without having received an action.
RecordingSideEffects::ActionStream finishedStream()
{
    RecordingSideEffects::ActionStream stream;
    stream.continuation().finish();
    return stream;
}

// Measured on Clock::shared(), so the result is in nanoseconds and the limits it is compared with
// have to be too: 12 s is written as 12'000'000'000.
qint64 nsSince(Clock::TimePoint start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::shared().now() - start).count();
}

// Just the kinds confirmed and finalized count as a meeting here; a state of another kind is
// treated as a dictation by the callers.
bool isMeetingState(const MeetingSessionState& state)
{
    const auto kind = state.kind();
    return kind == MeetingSessionState::Kind::confirmed || kind == MeetingSessionState::Kind::finalized;
}

// Turns an empty container into no value, so that a record field stays unset instead of holding an
// empty list. The QString overload below does the same for text; being no template, it is the one
// chosen for a QString.
template <class T> std::optional<T> nonEmpty(const T& value)
{
    return value.empty() ? std::nullopt : std::optional<T>(value);
}
std::optional<QString> nonEmpty(const QString& value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}
} // namespace

// Sorts a stop request before anything is torn down. The checks run from the narrowest case to the
// widest: a stop owed to a released run, the release of a waiting press, a run already ending, no
// run at all, a start still in its checks, and last the demo or the real road. Each outcome
// returns a stream, so the caller gets something to read even when the request is ignored.
std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleStopRecording(const RecordingState& state)
{
    // Tested before the waiting press on purpose. A counted stop belongs to an earlier, already
    // released run; without this branch it would be taken for the release of the press that waits
    // now and would stop the wrong microphone. One stop uses up one count and then goes on through
    // the checks below.
    if (m_releasedRunStopsOnTheirWay > 0) {
        // The stop of a run whose press was released before it began (or a
        // release that came before it, which stops the same run: the run's
        // own stop then counts as the later one's).
        --m_releasedRunStopsOnTheirWay;
    } else if (const std::shared_ptr<WaitingPress> press = recordingWaitingPress()) {
        // The release of a press that waits for its run: its microphone stops
        // here, and its run holds what was said up to now.
        press->released = true;
        appLog(QStringLiteral("⏹️ Release of the press that waits for its run — its microphone stops here ")
                + runTag(),
            Level::info, kCategory);
        stopPressCapture(press);
        return finishedStream();
    }
    if (isRunEnding()) {
        // The run already ends on its road: a second road would deliver and
        // save it twice and then end whatever run is current by then.
        appLog(QStringLiteral("⏸️ Stop requested while the run is already ending — joined ") + runTag(), Level::info,
            kCategory);
        return finishedStream();
    }
    // A run counts as over once its end marker is logged, even though its run id may still be set.
    // A start that is under way or still in its pre-checks has to get past this test, since it may
    // not have a run id yet.
    if (!isStartingRecording && !m_preCheckInProgress && (!recordingRunId || didLogRunEndMarker)) {
        // No run is under way (the last one has ended): there is nothing to stop.
        appLog(QStringLiteral("ℹ️ Stop requested with no run under way — ignoring ") + runTag(), Level::info,
            kCategory);
        return finishedStream();
    }
    // Played ahead of the held branch, so the user hears the stop at once even when it can be
    // carried out only after the start checks have ended.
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
    return handleStopRecordingReal(state);
}

// Returns the stream at once and leaves the work to a task. What happens before the task starts is
// done in the caller's own turn: isStoppingRecording is set, the record is marked, and the cancel
// flag and the capture event are renewed for this run.
RecordingSideEffects::ActionStream RecordingSideEffects::handleStopRecordingReal(const RecordingState& state)
{
    isStoppingRecording = true;
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();

    // The run's record shows it is being processed; this step does not wait.
    if (activeRecordId && modelContext) {
        // Best effort: an error from the store is swallowed, because a record that could not be
        // marked must not keep the recording from being stopped.
        try {
            FetchDescriptor descriptor;
            descriptor.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(*activeRecordId));
            const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
            // Only a record that is still marked as recording moves on to processing; one that has
            // reached another status is left as it is.
            if (!records.empty() && records.front()->status() == QLatin1String(TranscriptionRecord::StatusRecording)) {
                // The snapshot has to be taken before setStatus, because saveOrRestore works from
                // the values the record had before the change.
                const RecordSnapshot before(*records.front());
                records.front()->setStatus(QString::fromLatin1(TranscriptionRecord::StatusProcessing));
                before.saveOrRestore(*modelContext, *records.front());
            }
        } catch (...) {
        }
    }

    // The task holds a strong reference, so the handler lives until its road has ended, even if
    // its owner lets go of it meanwhile.
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    // A cancel that came for a released press's run before its stop.
    m_endingCancelled = std::exchange(m_releasedRunCancelled, false);
    // A new event for each stop. The event of the previous road has been set already, and somebody
    // waiting on that one would pass before this run's capture has closed.
    m_stopRoadCaptureClosed = AsyncEvent();
    // The order after the road matters: the road's own ending comes first, then the capture event
    // is set, and the press that waits may start last, because until then the fields of this run
    // are still in use.
    m_runEnding = TaskHandle::start([self, continuation, state](CancellationToken) -> QCoro::Task<void> {
        co_await runStopRoad(self, continuation, state);
        self->stopRoadEnded();
        // The road sets this event itself once its audio has drained, but it can leave before that
        // point, for example when a quit has kept the meeting. Calling it here as well lets those
        // who wait for the capture go on in that case too.
        self->stopRoadCaptureClosed();
        self->letWaitingPressStart(true);
    });
    return stream;
}

// The finished task alone is not enough: the completed action may still be waiting in the stream
// when the road's task is done. Until that mark is cleared the run counts as ending, and a further
// stop is joined to it instead of opening a second road.
bool RecordingSideEffects::isRunEnding() const
{
    return (m_runEnding && !m_runEnding->isFinished()) || m_runCompletedPending;
}

// The mark is set before the yield, so there is no moment at which the action is on its way while
// isRunEnding already says no. Roads that end a real run should send the completion through here
// rather than yield it directly.
void RecordingSideEffects::yieldRunCompleted(const ActionStream::Continuation& continuation)
{
    m_runCompletedPending = true;
    continuation.yield(RecordingAction::recordingCompleted());
}

// Leads to one of four endings: an offline recording is kept as pending, a run without a session
// is dropped or kept, a two-channel meeting is deferred, and the rest wait for the service's
// result and go on to deliverText. The parameters are taken by value because the coroutine
// outlives its caller's frame, and self keeps the handler alive across the waits. After a wait the
// fields may have changed, so they are read again rather than remembered.
QCoro::Task<void> RecordingSideEffects::runStopRoad(
    std::shared_ptr<RecordingSideEffects> self, ActionStream::Continuation continuation, RecordingState state)
{
    RecordingSideEffects& h = *self;
    if (h.m_meetingHandover) {
        // The start being stopped is still handing a waiting meeting over to
        // its ending; until it has, the session and connection are the meeting's.
        log(QStringLiteral("⏳ Stop waits for the start to hand the waiting meeting over ") + h.runTag());
        // Copied out of the member before waiting, since the member can be reset or replaced while
        // the road is suspended.
        const AsyncEvent handover = *h.m_meetingHandover;
        co_await handover;
    }
    log(QStringLiteral("🛑 Stopping recording... ") + h.runTag());
    h.stopFirstAudioChunkWatchdog();
    // One client is held for the whole road. The texts and the connection state asked for below
    // then come from the connection this run used, even if the member changes during a wait.
    std::shared_ptr<WebSocketServiceProtocol> client = h.webSocketService;

    // With no service behind the run there is no session to end and no result to wait for. The
    // audio is drained first and saved afterwards, so that the last chunks are part of what is
    // kept.
    if (h.isOfflineRecording) {
        log(QStringLiteral("🛑 Stopping OFFLINE recording — saving pending transcription ") + h.runTag());
        co_await h.releaseRunCaptures(false);
        if (h.audioStreamTask) {
            // Waited for, not cancelled: the capture has been stopped, so the stream runs dry and
            // the task ends after handling what was still in it. Cancelling would lose the end of
            // the recording.
            const TaskHandle streaming = *h.audioStreamTask;
            co_await streaming.finished();
        }
        h.audioStreamTask.reset();
        log(QStringLiteral("✅ Audio capture stopped (offline mode)"));
        h.stopRoadCaptureClosed();
        // Read while the connection is still open. An empty text is passed on as no value, so the
        // pending recording does not claim to have recovered something.
        const QString recovered = client ? client->bestAvailableText() : QString();
        co_await h.savePendingRecordingIfNeeded(
            QStringLiteral("offline_recording_stopped"), nonEmpty(recovered), false);
        if (client)
            client->disconnect();
        h.logRunEndMarker(QStringLiteral("completed(offline_stop)"), Level::info);
        h.clearStoppedRunFields(QStringLiteral("completed(offline_stop)"));
        log(QStringLiteral("✅ Offline recording saved as pending. Will be transcribed when network returns. ")
            + h.runTag());
        h.yieldRunCompleted(continuation);
        continuation.finish();
        co_return;
    }

    // Whether both channels streamed decides, after end_session, between
    // handing the meeting over and waiting for its result.
    const bool wasDualChannel = h.isDualChannelActive;
    // The value has to be read above, before the captures are released: releaseRunCaptures reaches
    // setDualChannelActive(false) through stopSystemAudioIfActive. Read afterwards it would be
    // false, and a meeting would take the road that waits for the result.
    h.m_stoppingTwoChannels = wasDualChannel;
    // Until the meeting's keeping begins, a quit may keep it instead; the
    // road then ends at its next step.
    if (wasDualChannel)
        h.m_stopNotYetKeeping = continuation;
    // Passing false lets the system audio stream run dry like the microphone's, so the other
    // side's last words still reach the service before end_session.
    co_await h.releaseRunCaptures(false);
    // A quit can keep the meeting while the road is suspended, so this test is repeated after the
    // waits up to the deferral. The road then leaves without yielding, finishing the stream or
    // logging an end, because the run has been dealt with elsewhere.
    if (h.m_stopKeptByQuit)
        co_return;
    if (h.audioStreamTask) {
        log(QStringLiteral("⏳ Waiting for audio stream to drain remaining chunks..."));
        const TaskHandle streaming = *h.audioStreamTask;
        co_await streaming.finished();
        if (h.m_stopKeptByQuit)
            co_return;
    }
    h.audioStreamTask.reset();
    log(QStringLiteral("✅ Audio capture stopped and all chunks sent"));
    h.stopRoadCaptureClosed();

    // The stop came before the service had named a session, or after it lost one. Either nothing
    // was captured and the run is dropped, or there is audio, and the road gives the service some
    // time to open the session before it keeps the audio as pending.
    if (!h.currentSessionId) {
        // Withdraws the offer to a quit to keep this as a meeting. From here on the wait below
        // looks at m_quitting itself and saves the audio as a pending recording.
        h.m_stopNotYetKeeping.reset();
        // A session the service lost mid-run leaves audio in the backup (and
        // text already received) though nothing is held back yet: that is no
        // quick tap; it waits for the session requested again, or keeps both.
        const bool capturedBefore = h.audioFileWriter && h.audioFileWriter->chunkCount() > 0;
        // Both have to be empty for a quick tap. With no chunk held back but 40 already in the
        // backup file, for instance, the run goes on to the wait below and its audio is kept.
        if (h.bufferedAudioChunks.isEmpty() && !capturedBefore) {
            h.resetBufferedAudio();
            log(QStringLiteral("ℹ️ Stop requested before any audio chunks — treating as quick cancel ")
                + h.runTag());
            // The run's outcome is logged before the start task is cancelled,
            // whose own ending would otherwise log it as a cancellation.
            h.logRunEndMarker(QStringLiteral("completed(quick_cancel_no_session)"), Level::info);
            // The start may still be connecting. Waiting for it to end before the flags are reset
            // and the client is disconnected keeps it from going on with a run that is already
            // over.
            co_await h.cancelStartRecordingTaskAndWaitIfNeeded(QStringLiteral("quick_cancel_no_session"));
            h.finishStartRecordingStreamIfActive(QStringLiteral("quick_cancel_no_session"));
            if (h.messageStreamTask)
                h.messageStreamTask->cancel();
            h.messageStreamTask.reset();
            if (client)
                client->disconnect();
            h.isStartingRecording = false;
            h.isStoppingRecording = false;
            h.logRunEndMarker(QStringLiteral("completed(quick_cancel_no_session)"), Level::info);
            h.yieldRunCompleted(continuation);
            continuation.finish();
            co_return;
        }
        log(QStringLiteral("⏳ Stop requested before session_started — waiting up to 12s for it (bufferedChunks=")
            + QString::number(h.bufferedAudioChunks.size()) + QStringLiteral(")..."));
        const Clock::TimePoint waitStart = Clock::shared().now();
        // Polls about every 100 ms. It ends when the session arrives, when the run is cancelled or
        // the program quits, when the connection is gone, or after 12 s; currentSessionId is
        // filled in by the message loop while this road is suspended.
        while (!h.currentSessionId) {
            // A quit keeps what there is rather than wait for the service.
            if (h.m_endingCancelled || h.m_quitting)
                break;
            // A missing client is treated like a lost connection. Without this test the road would
            // sit out the full 12 s for an answer that cannot come.
            if (!client || !client->isConnected()) {
                log(QStringLiteral(
                        "⚠️ WebSocket not connected while waiting for session_started — it will never start ")
                        + h.runTag(),
                    Level::warning);
                break;
            }
            if (nsSince(waitStart) >= 12'000'000'000LL) {
                log(QStringLiteral("⚠️ session_started did not arrive within 12s cap after stop ") + h.runTag(),
                    Level::warning);
                break;
            }
            co_await h.pollPause();
        }
        // On success nothing is finished here: the road falls through to the flush below, which
        // sends the chunks held back while there was no session, and then ends the session in the
        // usual way.
        if (h.currentSessionId) {
            log(QStringLiteral("✅ session_started arrived during post-stop wait — finalizing normally ") + h.runTag());
        } else {
            log(QStringLiteral("🛟 session_started never arrived after stop — saving buffered audio as pending and "
                               "resetting ")
                    + h.runTag(),
                Level::warning);
            const QString recovered = client ? client->bestAvailableText() : QString();
            // The save comes before the client is disconnected and before resetBufferedAudio drops
            // the chunks that are still held back; in the other order the audio of this run could
            // be gone before it is kept.
            co_await h.savePendingRecordingIfNeeded(
                QStringLiteral("stop_before_session_started"), nonEmpty(recovered), false);
            h.logRunEndMarker(QStringLiteral("completed(stop_before_session_started)"), Level::info);
            co_await h.cancelStartRecordingTaskAndWaitIfNeeded(QStringLiteral("stop_before_session_started"));
            h.finishStartRecordingStreamIfActive(QStringLiteral("stop_before_session_started"));
            if (h.messageStreamTask)
                h.messageStreamTask->cancel();
            h.messageStreamTask.reset();
            if (client)
                client->disconnect();
            h.resetBufferedAudio();
            h.currentSessionId.reset();
            h.sessionStartTime.reset();
            h.isStartingRecording = false;
            h.isStoppingRecording = false;
            h.logRunEndMarker(QStringLiteral("completed(stop_before_session_started)"), Level::info);
            h.yieldRunCompleted(continuation);
            continuation.finish();
            co_return;
        }
    }

    // Chunks held back while there was no session must go out before end_session, or the service
    // would close the session without having heard them.
    if (!h.bufferedAudioChunks.isEmpty())
        co_await h.flushBufferedAudioIfPossible(continuation);
    if (h.m_stopKeptByQuit)
        co_return;
    // A failure here is logged and not fatal. A missing client is thrown into the same catch, so
    // both cases continue alike: a meeting is still deferred, and a dictation enters the wait
    // below, whose connection test ends it at once when there is no client.
    try {
        if (!client)
            throw WebSocketError(WebSocketError::notConnected);
        co_await client->endSession();
        log(QStringLiteral("✅ end_session sent to server"));
    } catch (const std::exception& error) {
        log(QStringLiteral("⚠️ Failed to send end_session: ") + QString::fromUtf8(error.what()), Level::warning);
    }
    if (h.m_stopKeptByQuit)
        co_return;

    // A two-channel run does not wait here for its result. The deferral takes over what the run
    // holds and frees the handler for the next recording while the service is still working.
    if (wasDualChannel) {
        h.takeDeferralEnding(continuation);
        co_return;
    }

    // Wait for the service's result.
    h.stopMeetingMonitor();
    // Remembered before it is cleared, because the fallback test after the wait still needs to
    // know whether the user chose two channels.
    const bool switchedMidSession = h.didSwitchToDualChannelMidSession;
    h.didSwitchToDualChannelMidSession = false;
    h.isSpeculativeCapture = false;
    if (h.speculativeTimeoutTask)
        h.speculativeTimeoutTask->cancel();
    h.speculativeTimeoutTask.reset();
    const bool enhanced = UserSettings::shared().enhancedTranscriptionEnabled();
    // This is the limit while no command is being processed; the loop below raises it to 60 s when
    // one is.
    const qint64 timeoutSeconds = enhanced ? 45 : 30;
    log(QStringLiteral("⏳ Waiting for session_ended (up to ") + QString::number(timeoutSeconds)
        + QStringLiteral("s while connected, enhanced=") + flag(enhanced) + QStringLiteral(")..."));
    const Clock::TimePoint waitStart = Clock::shared().now();
    // sessionEndedReceivedAt is set by the message loop between the polls. Leaving the loop early
    // is not an error: the road goes on with the text that has arrived, and whether the session
    // ended is tested again after the loop.
    while (!h.sessionEndedReceivedAt) {
        if (h.m_endingCancelled) {
            log(QStringLiteral("🚫 Cancelled while waiting for session_ended — keeping the available text ")
                + h.runTag());
            break;
        }
        // The service has said that it failed, so waiting longer would only delay the text that is
        // already here.
        if (h.serverErrorDuringFinalization) {
            log(QStringLiteral("⚠️ Server reported INTERNAL_ERROR during finalization — session_ended will not "
                               "arrive; falling back to recovery ")
                    + h.runTag(),
                Level::warning);
            break;
        }
        if (!client || !client->isConnected()) {
            log(QStringLiteral(
                    "⚠️ WebSocket disconnected while waiting for session_ended — proceeding with available "
                    "text ")
                    + h.runTag(),
                Level::warning);
            break;
        }
        // Worked out anew in each pass but measured from the same start. With a limit of 30 s, a
        // command that begins after 29 s extends the wait to 60 s in total, not by another 60 s;
        // if it is done after 40 s without session_ended, the next pass sees 40 ≥ 30 and ends the
        // wait.
        const qint64 limitNs = (h.isCommandProcessingInProgress ? 60 : timeoutSeconds) * 1'000'000'000LL;
        if (nsSince(waitStart) >= limitNs)
            break;
        co_await h.pollPause();
    }
    const qint64 waitedMs = nsSince(waitStart) / 1'000'000;
    // Reached for each way of leaving the loop without an answer, so the time logged can be far
    // below the limit, for example after a cancel or a lost connection.
    if (!h.sessionEndedReceivedAt) {
        log(QStringLiteral("⚠️ session_ended not received in ") + QString::number(waitedMs)
                + QStringLiteral("ms (timeout=")
                + QString::number(h.isCommandProcessingInProgress ? 60 : timeoutSeconds)
                + QStringLiteral("s, aiProcessing=") + flag(h.isCommandProcessingInProgress)
                + QStringLiteral("), continuing with bestAvailableText"),
            Level::warning);
    } else {
        log(QStringLiteral("✅ session_ended received in ") + QString::number(waitedMs) + QStringLiteral("ms")
            + (h.isCommandProcessingInProgress ? QStringLiteral(" (was waiting for AI)") : QString())
            + QStringLiteral(" (metricsId=") + h.lastSessionEndedMetricsId.value_or(QStringLiteral("nil"))
            + QLatin1Char(')'));
    }
    // Cleared only now, because the log lines above still report whether a command was being
    // processed.
    h.isCommandProcessingInProgress = false;

    // A meeting the service fell back to the microphone alone counts as a
    // dictation, unless the user switched to two channels on purpose.
    const bool micOnlyFallback = client && client->lastMicOnlyFallback();
    // Has to run before shouldClassifyAsMeeting, which finalizes the manager's state: the
    // rejection must already be in that state when the decision is made.
    if (isMeetingState(h.meetingManager.state()) && micOnlyFallback && !switchedMidSession) {
        log(QStringLiteral("ℹ️ Meeting mode downgraded (mic_only_fallback without explicit switch) — marking as "
                           "regular recording ")
            + h.runTag());
        // Only a confirmed meeting is rejected; one that is already finalized keeps its state.
        if (h.meetingManager.state().kind() == MeetingSessionState::Kind::confirmed)
            h.meetingManager.serverRejected(); // confirmed → not a meeting
    }
    // Called once and kept in a variable, since the call changes the meeting manager's state and
    // is more than a question. The state logged below is therefore the one after the decision.
    const bool asMeeting = h.shouldClassifyAsMeeting();
    log(QStringLiteral("[V3] Session finalized: shouldPersistAsMeeting=") + flag(asMeeting)
        + QStringLiteral(" meetingState=") + h.meetingManager.state().description()
        + QStringLiteral(" isDualChannelActive=") + flag(h.isDualChannelActive)
        + QStringLiteral(" isSpeculativeCapture=") + flag(h.isSpeculativeCapture)
        + QStringLiteral(" speechEverDetected=") + flag(h.systemAudioVAD->speechEverDetected()) + QLatin1Char(' ')
        + h.runTag());
    co_await h.deliverText(continuation, std::move(state), asMeeting);
}

// Does nothing before the first stop has created the event. The road calls it as soon as the audio
// has drained, so that those who wait for the microphone need not wait for the service's result as
// well.
void RecordingSideEffects::stopRoadCaptureClosed()
{
    if (m_stopRoadCaptureClosed)
        m_stopRoadCaptureClosed->set();
}

// The token of the current pause is put in stopRoadWake, so that cancelling it cuts the 100 ms
// short and the polling loop checks its conditions at once. It is taken away again afterwards, as
// it belongs to this one pause.
QCoro::Task<void> RecordingSideEffects::pollPause()
{
    const CancellationToken wake;
    stopRoadWake = wake;
    co_await sleepFor(100ms, wake);
    stopRoadWake.reset();
}

// Moves a two-channel run aside in three steps: its identity and results are copied into the
// meetingDeferred fields, the run's own fields are cleared for the next recording, and then it is
// settled who finishes the meeting. Nothing in here waits, so no other work on the main thread can
// see the run half moved. A value needed later has to be copied before the clearing below begins.
void RecordingSideEffects::takeDeferralEnding(const ActionStream::Continuation& continuation)
{
    m_stopNotYetKeeping.reset();
    log(QStringLiteral("🏃 Meeting mode — deferring finalization, returning to idle immediately ") + runTag());
    meetingDeferredFinalization = true;
    // Each deferral gets its own number, which the time-out below carries along to recognise the
    // deferral it was started for.
    const quint64 deferral = ++meetingDeferralSerial;
    meetingDeferredRecordId = activeRecordId;
    meetingDeferredSessionId = currentSessionId;
    meetingDeferredSessionStartTime = sessionStartTime;
    meetingDeferredAudioRetainedId
        = audioFileWriter ? std::optional<QString>(audioFileWriter->recordingId()) : std::nullopt;
    meetingDeferredWasConfirmed = isMeetingState(meetingManager.state());
    meetingDeferredAppName = meetingManager.state().appName();
    // Read before systemAudioVAD is reset further down; after the reset the detector would no
    // longer speak for this meeting.
    meetingDeferredSpeechDetected = systemAudioVAD->speechEverDetected();
    m_meetingDeferredOwnerId = m_runOwnerId;
    m_meetingDeferredPressedAt = runPressedAt();
    giveWaitingMeetingItsKind();
    announceRecordingStopped();

    stopMeetingMonitor();
    didSwitchToDualChannelMidSession = false;
    isSpeculativeCapture = false;
    userDeclinedMeetingThisSession = false;
    if (speculativeTimeoutTask)
        speculativeTimeoutTask->cancel();
    speculativeTimeoutTask.reset();
    // On the stop road the stream has already been drained and its task reset by
    // releaseRunCaptures, so there is normally nothing left to cancel at this point.
    if (systemAudioStreamTask)
        systemAudioStreamTask->cancel();
    systemAudioStreamTask.reset();
    closeSystemAudioCapture();
    setDualChannelActive(false);
    pendingSystemStream.reset();
    didSwitchMicForDualChannel = false;
    systemAudioVAD->reset();
    if (systemAudioFileWriter) {
        // Finalized before its identifier, chunk count and size are copied, so that the numbers
        // describe the closed file. The writer is then let go and the next run opens one of its
        // own.
        systemAudioFileWriter->finalize();
        meetingDeferredSystemAudioId = systemAudioFileWriter->recordingId();
        meetingDeferredSystemChunkCount = systemAudioFileWriter->chunkCount();
        meetingDeferredSystemTotalBytes = systemAudioFileWriter->totalBytes();
        systemAudioFileWriter.reset();
    }
    stopFirstAudioChunkWatchdog();
    resetBufferedAudio();
    isStartingRecording = false;
    isStoppingRecording = false;
    textAlreadyInjectedInSession = false;
    logRunEndMarker(QStringLiteral("completed(meeting_deferred)"), Level::info);
    finishStartRecordingStreamIfActive(QStringLiteral("completed(meeting_deferred)"));

    // Taken and cleared in one step, so that a reason given for this meeting is not applied to a
    // later one. It is tested first because it holds even while the connection is still alive.
    if (const std::optional<MeetingKeep> why = std::exchange(m_keepMeetingOnDeferral, std::nullopt)) {
        // The handler was let go while this stop ran (its account ended, or
        // the program quits): no time-out or session end would finish the
        // meeting, so it is kept for its account now.
        keepDeferredMeetingForItsAccount(*why);
    } else if (m_liveConnectionEnded && !(webSocketService && webSocketService->isConnected())) {
        // The connection ended before end_session could be answered: no
        // session end will come, and the meeting is kept for later now.
        keepDeferredMeetingForItsAccount(MeetingKeep::connectionLost);
    } else {
        // The meeting is finished with what is there when session_ended never comes.
        std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
        // A timeout left over from an earlier deferral leaves a later one alone.
        meetingDeferredTimeoutTask = TaskHandle::start([weak, deferral](CancellationToken token) -> QCoro::Task<void> {
            // If the 90 s pass without the deferral having ended, the meeting is completed with
            // what has arrived.
            co_await sleepFor(90s, token);
            // Cancelled (the deferral has ended, or the program quits): no time-out.
            if (token.isCancelled())
                co_return;
            // The task holds only a weak reference: a sleep of 90 s must not keep a handler alive
            // that has been let go. The serial guards the other case. If deferral 1 has ended and
            // deferral 2 is pending, the time-out of 1 finds 2 in the field and leaves.
            auto self = weak.lock();
            if (!self || !self->meetingDeferredFinalization || self->meetingDeferralSerial != deferral)
                co_return;
            log(QStringLiteral("⚠️ Meeting deferred finalization timeout — finalizing with available data ")
                    + self->runTag(),
                Level::warning);
            co_await self->completeDeferredMeetingFinalization(std::nullopt, false);
        });
    }
    // The run ends with reset and not with recordingCompleted: the program returns to idle, while
    // the meeting's record is completed later by the session end or the time-out.
    continuation.yield(RecordingAction::reset());
    continuation.yield(RecordingAction::showMeetingProcessingHint());
    continuation.finish();
    startHideSavedHintTask(3s);
}

// The callback captures nothing, so it may fire after this handler is gone; it just posts the
// notification that hides the hint.
void RecordingSideEffects::startHideSavedHintTask(std::chrono::milliseconds delay)
{
    // A plain timer, not a sleeping task: a quit before it fires leaves no
    // task waiting behind.
    Clock::shared().schedule(
        delay, nullptr, [] { NotificationCenter::shared().post(hideSavedToHistoryTooltipNotification); });
}

TextDeliveryWorkspace& RecordingSideEffects::workspace()
{
    // Created on first use. A workspace that was set before is used as it is, which lets another
    // one stand in for the desktop.
    if (!deliveryWorkspace)
        deliveryWorkspace = TextDeliveryWorkspace::makeDesktop();
    return *deliveryWorkspace;
}

// ---- text delivery ----

QCoro::Task<void> RecordingSideEffects::deliverText(
    ActionStream::Continuation continuation, RecordingState state, bool asMeeting)
{
    // Held for the whole delivery, since the texts, segments and summary are read at several
    // points with waits between them and must come from one connection.
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    QString text;
    if (client) {
        // A meeting takes the text meant for insertion as it is. A dictation prefers the best text
        // available and turns to the other only when that is empty. With no client, or with both
        // empty, text stays empty and the road ends in one of the branches without a paste.
        if (asMeeting) {
            text = client->textForInjection();
        } else {
            text = client->bestAvailableText();
            if (text.isEmpty())
                text = client->textForInjection();
        }
    }
    log(QStringLiteral("📝 Text to inject: ")
        + (text.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("%1 characters").arg(text.size())));
    const qint64 wordCount = TranscriptionRecord::countWords(text);
    // Sent only if the state had no final text when the stop was requested; state is a copy from
    // that moment. The confidence of 1.0 and the duration of 0 are fixed values, not measurements.
    if (!text.isEmpty() && state.finalText.isEmpty()) {
        TranscriptionResult result;
        result.text = text;
        result.language = UserSettings::shared().primaryLanguage();
        result.confidence = 1.0f;
        result.wordCount = wordCount;
        result.durationMs = 0;
        continuation.yield(RecordingAction::finalTranscriptReceived(result));
    }

    const qint64 chunkCount = audioFileWriter ? audioFileWriter->chunkCount() : 0;
    // A missing permission service counts as a missing permission. This branch ends the run by
    // itself, so it has to do what the end of this method does: close the connection, save, clear
    // the fields and complete the stream.
    if (!permissionService || !permissionService->checkAccessibilityPermission()) {
        // Nothing can be inserted: the recording still reaches the history.
        log(QStringLiteral("❌ Accessibility permission missing - cannot inject text, saving recording"), Level::error);
        logRunEndMarker(QStringLiteral("failed(accessibility_missing_injection)"), Level::error);
        if (messageStreamTask)
            messageStreamTask->cancel();
        messageStreamTask.reset();
        if (client)
            client->disconnect();
        // Without text the number of chunks decides: with none the audio file is cleaned up, with
        // one or more the audio is kept as a pending recording.
        if (text.isEmpty()) {
            if (chunkCount < 1)
                cleanupAudioFileWriter();
            else
                co_await savePendingRecordingIfNeeded(QStringLiteral("accessibility_missing"), std::nullopt, false);
        } else {
            RecordValues values;
            // Without a session a new identifier is made up, so that two such recordings do not
            // end up sharing one in the history.
            values.sessionId = currentSessionId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
            // Without a session start the duration is counted from the moment the recording was
            // requested.
            values.durationMs
                = runDurationMs(sessionStartTime ? sessionStartTime : recordingRequestedAt, chunkCount * 100);
            values.recordedAt = runPressedAt();
            values.wordCount = wordCount;
            values.language = UserSettings::shared().primaryLanguage();
            values.audioRetainedId
                = audioFileWriter ? std::optional<QString>(audioFileWriter->recordingId()) : std::nullopt;
            values.rawText = client ? nonEmpty(client->rawTextBeforeCleanup()) : std::nullopt;
            values.speakerCount = client ? client->lastSpeakerCount() : 0;
            values.meetingSegments = client ? nonEmpty(client->lastMeetingSegments()) : std::nullopt;
            values.channelSegments = client ? nonEmpty(client->lastChannelSegments()) : std::nullopt;
            values.text = client ? client->bestAvailableText() : text;
            values.summary = client ? nonEmpty(client->lastMeetingSummary()) : std::nullopt;
            values.actionItems = client ? nonEmpty(client->lastMeetingActionItems()) : std::nullopt;
            values.isMeetingMode = asMeeting;
            // The record created at the start of the run is completed if possible; if that reports
            // failure, the values are saved as a record of their own. keepAudioAfterSave is then
            // told whether either attempt worked.
            bool saved = co_await finalizeActiveRecord(values);
            if (!saved)
                saved = co_await saveTranscriptionLocally(values);
            log(QStringLiteral("💾 Recording saved (no accessibility): ") + QString::number(wordCount)
                + QStringLiteral(" words ") + runTag());
            keepAudioAfterSave(saved);
        }
        // The run ends through the common finishing, so no field of it lingers.
        clearStoppedRunFields(QStringLiteral("failed(accessibility_missing_injection)"));
        continuation.yield(RecordingAction::reset());
        yieldRunCompleted(continuation);
        continuation.finish();
        co_return;
    }

    // The application that receives the text. A start window that names no
    // process is known by the window itself; with nothing known while the
    // program's own window is in front, the text is kept, never pasted there.
    TextDeliveryWorkspace& desktop = workspace();
    // Looked up once, before anything is activated. ownFrontmost therefore keeps saying what was
    // in front when the delivery began, and the end of this method relies on that to give the
    // program its place back.
    const std::optional<TextDeliveryWorkspace::Application> front = desktop.frontmost();
    const bool ownFrontmost = front && front->isOwn;
    std::optional<qint64> targetPid;
    std::optional<quintptr> targetWindow;
    bool keepFromOwnWindow = false;
    QString targetName;
    if (!front || front->isOwn) {
        // The application noted at the start is checked again, because it may have been closed
        // during the recording. The process is tried first and the window second.
        if (targetAppPID && desktop.isRunning(*targetAppPID)) {
            targetPid = *targetAppPID;
            targetName = targetAppName.value_or(QStringLiteral("Unknown"));
            log(QStringLiteral("🎯 Frontmost is Murmelo — falling back to start-captured app: ") + targetName
                + QStringLiteral(" pid=") + QString::number(*targetAppPID));
        } else if (targetAppWindow && desktop.hasWindow(*targetAppWindow)) {
            targetWindow = *targetAppWindow;
            targetName = targetAppName.value_or(QStringLiteral("Unknown"));
            log(QStringLiteral("🎯 Frontmost is Murmelo — falling back to start-captured app: ") + targetName
                + QStringLiteral(" window=0x") + QString::number(*targetAppWindow, 16));
        } else if (ownFrontmost) {
            keepFromOwnWindow = true;
            log(QStringLiteral("🎯 No target app available — Murmelo is frontmost, the text is not pasted"),
                Level::warning);
        } else {
            log(QStringLiteral("🎯 No target app available — injecting into current frontmost (if any)"),
                Level::warning);
        }
    } else {
        // Another application in front wins over the one noted at the start: the text goes where
        // the user is working now. It is in front already, so the activation below is skipped for
        // it.
        targetPid = front->processId;
        targetName = front->name.isEmpty() ? QStringLiteral("Unknown") : front->name;
        // Serves the log line only. The process ids are compared when the front application has
        // one, otherwise the windows; a window of 0 is no window and does not match.
        const bool startApplication = front->processId > 0
            ? targetAppPID && qint64(*targetAppPID) == front->processId
            : front->window != 0 && targetAppWindow == front->window;
        if (!startApplication)
            log(QStringLiteral("🎯 User switched apps during recording: start=")
                + targetAppName.value_or(QStringLiteral("?")) + QStringLiteral(" → current=") + targetName
                + QStringLiteral(". Using CURRENT app."));
    }
    // A cancelled run brings no other application to the front, since nothing will be inserted. A
    // target that is already in front is not activated either.
    if (!m_endingCancelled && (targetWindow || (targetPid && (!front || front->processId != *targetPid)))) {
        log(QStringLiteral("🎯 Activating ") + targetName + QStringLiteral(" before injection"));
        if (targetWindow)
            desktop.activateWindow(*targetWindow);
        else
            desktop.activate(*targetPid);
        // The window manager brings it to the front in its own time; a paste
        // sent before that would land in the program's own window.
        if (ownFrontmost && !text.isEmpty() && !textAlreadyInjectedInSession) {
            // Up to 50 polls of 20 ms, ended as soon as the program's own window is no longer in
            // front. Having no frontmost application counts as having left it too. If the window
            // is still in front after 1 s, the paste is given up and the text goes to the history.
            bool ownInFront = true;
            for (int poll = 0; poll < kActivationPolls && ownInFront; ++poll) {
                co_await sleepFor(kActivationPollInterval);
                const std::optional<TextDeliveryWorkspace::Application> now = desktop.frontmost();
                ownInFront = now && now->isOwn;
            }
            if (ownInFront) {
                keepFromOwnWindow = true;
                log(QStringLiteral("🎯 ") + targetName
                        + QStringLiteral(" did not come to the front — the text is not pasted into Murmelo"),
                    Level::warning);
            }
        }
    }

    // Duration and session id are fixed here, ahead of the waits for the paste, so that the record
    // and the log lines below use the same values.
    const qint64 durationMs = runDurationMs(sessionStartTime, 0);
    const QString sessionId = currentSessionId.value_or(QStringLiteral("unknown"));
    bool showSavedHint = false;

    if (!text.isEmpty() && !textAlreadyInjectedInSession) {
        // Asked of the accessibility bus; the road waits for the answer, the
        // main thread does not.
        bool focused = false;
        // The answer does not decide whether the text is pasted, only how the outcome is told: a
        // paste without a focused field is reported as saved to the history. It is asked before
        // the paste, as it concerns the place the text is about to go to.
        if (textInjectionService && !keepFromOwnWindow)
            focused = co_await textInjectionService->hasFocusedTextField();
        // Tested after the wait above, because a cancel can arrive during it. This is the last
        // point at which a cancel keeps the text out; once inject has been called it is not taken
        // back.
        if (m_endingCancelled) {
            // The user cancelled while the run ended: nothing is inserted.
            log(QStringLiteral("🚫 Run cancelled during processing — text not inserted, saved to history ")
                + runTag());
            showSavedHint = true;
        } else if (keepFromOwnWindow) {
            log(QStringLiteral("⚠️ Text not pasted into Murmelo's own window — saved to history ") + runTag(),
                Level::warning);
            showSavedHint = true;
        } else try {
            // Thrown so that a missing service takes the same way as a failed paste: the failure
            // is reported, and the text still reaches the history below.
            if (!textInjectionService)
                throw TextInjectionError(TextInjectionError::failedToCreateEventSource);
            co_await textInjectionService->inject(text, InjectionMode::paste, true);
            // Set as soon as the paste has been sent, before its receipt is known. An unconfirmed
            // paste may still have arrived, and a second one would insert the text twice.
            textAlreadyInjectedInSession = true;
            // Whether the application read what was pasted: a success is
            // told only of a text it took. An application reads at once or
            // not at all as a rule; the run does not wait out the clipboard's
            // whole restore bound for one that may still read late, and says
            // no more than it knows of it.
            std::optional<InsertionReceipt> receipt = textInjectionService->settledReceipt();
            for (int poll = 0; !receipt && poll < kReceiptPolls; ++poll) {
                co_await sleepFor(kReceiptPollInterval);
                receipt = textInjectionService->settledReceipt();
            }
            // An empty receipt also differs from taken, so this branch covers both the refused
            // paste and the one without an answer after 1.5 s. The log tells the two apart; the
            // user gets the hint about the history in both cases.
            if (receipt != InsertionReceipt::taken) {
                log(receipt == InsertionReceipt::notTaken
                        ? QStringLiteral("⚠️ Text pasted but not read by the focused application — saved to history")
                        : QStringLiteral("⚠️ Text sent but its arrival cannot be confirmed — saved to history"),
                    Level::warning);
                showSavedHint = true;
            } else if (focused) {
                log(QStringLiteral("✅ Text injected successfully (len=") + QString::number(text.size())
                    + QLatin1Char(')'));
                // The one place on this road that reports a success: the application has read the
                // text and a text field had the focus.
                continuation.yield(RecordingAction::textInjected());
                NotificationCenter::shared().post(PendingTranscriptionManager::transcriptionSucceededNotification);
            } else {
                log(QStringLiteral("⚠️ Text pasted but no text field was focused — saved to history"),
                    Level::warning);
                showSavedHint = true;
            }
        } catch (const TextInjectionError& error) {
            log(QStringLiteral("❌ Text injection failed: ") + error.localizedDescription()
                    + QStringLiteral(". Text saved to history."),
                Level::error);
            // A failed paste does not end the run. The catch reports it and the road goes on to
            // the save below, so the text is not lost with the paste.
            continuation.yield(RecordingAction::textInjectionFailed(error.localizedDescription()));
            showSavedHint = true;
        } catch (const std::exception& error) {
            const QString description = QString::fromUtf8(error.what());
            log(QStringLiteral("❌ Text injection failed: ") + description + QStringLiteral(". Text saved to history."),
                Level::error);
            continuation.yield(RecordingAction::textInjectionFailed(description));
            showSavedHint = true;
        }

        // What the history record needs, read now that the text is delivered.
        RecordValues values;
        values.language = UserSettings::shared().primaryLanguage();
        const std::optional<QString> metricsId = lastSessionEndedMetricsId;
        values.audioRetainedId
            = audioFileWriter ? std::optional<QString>(audioFileWriter->recordingId()) : std::nullopt;
        // Decides the shape of the history. After a command the save task writes the original and
        // the processed text as two records; otherwise there is one record with its raw text.
        // These values are copied because the client is disconnected before the task uses them.
        const bool commandApplied = client && client->commandWasApplied();
        const QString beforeCommand = client ? client->originalTextBeforeCommand() : QString();
        const QString raw = client ? client->rawTextBeforeCleanup() : QString();
        values.speakerCount = client ? client->lastSpeakerCount() : 0;
        values.meetingSegments = client ? nonEmpty(client->lastMeetingSegments()) : std::nullopt;
        values.channelSegments = client ? nonEmpty(client->lastChannelSegments()) : std::nullopt;
        const QString labeled = client ? client->lastLabeledText() : QString();
        const QString best = client ? client->bestAvailableText() : text;
        // An empty task identifier names no task on the service.
        values.pendingDiarizationTaskId = client ? client->lastDiarizationTaskId() : std::nullopt;
        if (values.pendingDiarizationTaskId && values.pendingDiarizationTaskId->isEmpty())
            values.pendingDiarizationTaskId.reset();
        values.summary = client ? nonEmpty(client->lastMeetingSummary()) : std::nullopt;
        values.actionItems = client ? nonEmpty(client->lastMeetingActionItems()) : std::nullopt;
        values.sessionId = sessionId;
        values.durationMs = durationMs;
        values.recordedAt = runPressedAt();
        values.wordCount = wordCount;
        values.isMeetingMode = asMeeting;

        // Nothing more is captured: the files are finalized before the record
        // lists them, so that a play or an export waits for their flush
        // instead of reading files that still grow.
        if (systemAudioFileWriter)
            systemAudioFileWriter->finalize();
        if (audioFileWriter)
            audioFileWriter->finalize();

        // The save task: it runs when this road next waits, and the run ends
        // only once it has finished.
        std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
        // Shared between the save task, which writes it, and this road, which reads it after the
        // task has finished. It starts as false, so a task that ends early counts as not saved.
        const auto saved = std::make_shared<bool>(false);
        const std::optional<QString> runClientRecordingId = clientRecordingId;
        const TaskHandle saveTask = TaskHandle::start(
            [weak, values, commandApplied, beforeCommand, raw, labeled, best, text, metricsId, saved,
                runClientRecordingId](CancellationToken) mutable -> QCoro::Task<void> {
                  // Gives the turn back before saving anything, so the road first cancels the
                  // message stream and closes the connection; neither has to wait for the store.
                  co_await NextTurn {};
                  auto self = weak.lock();
                  if (!self)
                      co_return;
                  if (commandApplied) {
                      if (!beforeCommand.isEmpty()) {
                          RecordValues original;
                          original.text = QStringLiteral("📝 [Original]\n") + beforeCommand;
                          // The suffix keeps the two records apart: a session \"A1\" gives
                          // \"A1_original\" for the text before the command, while the processed
                          // text keeps \"A1\". The metrics link further down uses the plain id and
                          // so concerns the processed record.
                          original.sessionId = values.sessionId + QStringLiteral("_original");
                          original.durationMs = values.durationMs;
                          original.recordedAt = values.recordedAt;
                          original.wordCount = TranscriptionRecord::countWords(beforeCommand);
                          original.language = values.language;
                          co_await self->saveTranscriptionLocally(original);
                          log(QStringLiteral("💾 Original text saved (before AI processing)"));
                      }
                      values.text = QStringLiteral("✨ [AI Processed]\n") + text;
                      // The text from before the command has its own record, so the processed one
                      // carries no raw text.
                      values.rawText.reset();
                  } else {
                      // A meeting prefers the text with speaker labels. If there is none, or the
                      // run is a dictation, the best available text is stored.
                      values.text = values.isMeetingMode && !labeled.isEmpty() ? labeled : best;
                      values.rawText = nonEmpty(raw);
                  }
                  values.updateCreatedAt = commandApplied;
                  *saved = co_await self->finalizeActiveRecord(values);
                  if (!*saved)
                      *saved = co_await self->saveTranscriptionLocally(values);
                  // The speaker separation follows in the background; the run does not wait for it.
                  if (values.pendingDiarizationTaskId)
                      self->schedulePendingDiarizationPoll(*values.pendingDiarizationTaskId);
                  else if (values.isMeetingMode && runClientRecordingId && !runClientRecordingId->isEmpty())
                      self->scheduleDiarizationRecovery(*runClientRecordingId);
                  // Done last, because the record has to be in the store before the metrics id can
                  // be linked to it. A missing or empty id leaves the record as it is.
                  if (metricsId && !metricsId->isEmpty()) {
                      co_await self->updateLocalRecordWithMetricsId(values.sessionId, *metricsId);
                  } else {
                      appLog(QStringLiteral("ℹ️ No metricsId received from server; leaving local record unlinked ")
                              + self->runTag() + QStringLiteral(" sessionId=") + values.sessionId,
                          Level::debug, kCategory);
                  }
              });

        // Comes after the values have been read and the paste has been settled: from here on no
        // further message of this session is taken in.
        if (messageStreamTask)
            messageStreamTask->cancel();
        messageStreamTask.reset();
        log(QStringLiteral("✅ Message receiving stopped"));
        if (client)
            client->disconnect();
        log(QStringLiteral("✅ WebSocket disconnected"));
        if (client)
            client->markRecoveredTextAsUsed();
        // The road must not go on before this: the fields the task works with are cleared further
        // down, and until the task has ended saved still holds its initial false.
        co_await saveTask.finished();
        keepAudioAfterSave(*saved);
    } else {
        // Reached when there is no text to paste, or when it was inserted earlier in this session.
        // What happens to an empty result depends on two things: whether audio was captured and
        // whether the service ended the session.
        closeSessionConnection(client);
        const bool sessionEnded = sessionEndedReceivedAt.has_value();
        if (text.isEmpty() && chunkCount >= 1) {
            if (sessionEnded) {
                log(QStringLiteral("⚠️ Server returned 0 words for ") + QString::number(chunkCount)
                        + QStringLiteral(" audio chunks — preserving audio as unrecognized (no auto re-transcribe; "
                                         "manual re-transcribe available) ")
                        + runTag() + QStringLiteral(" sessionId=") + sessionId,
                    Level::warning);
                // The service has answered and found no words, so sending the same audio again by
                // itself would bring nothing new. The last argument true marks this case, in which
                // a new transcription is left to the user.
                co_await savePendingRecordingIfNeeded(QStringLiteral("empty_result_zero_words"), std::nullopt, true);
            } else {
                log(QStringLiteral("⚠️ No text and session_ended not received for ") + QString::number(chunkCount)
                        + QStringLiteral(" audio chunks — saving as pending for re-transcription ") + runTag()
                        + QStringLiteral(" sessionId=") + sessionId,
                    Level::warning);
                // Without session_ended the empty text says nothing about the audio, so the
                // recording waits as pending and is transcribed again later; the last argument is
                // false here.
                co_await savePendingRecordingIfNeeded(QStringLiteral("empty_text_from_server"), std::nullopt, false);
            }
        } else if (text.isEmpty()) {
            log(QStringLiteral("⚠️ No text and no audio captured (chunks=") + QString::number(chunkCount)
                    + QStringLiteral(") — cleaning up"),
                Level::warning);
            cleanupAudioFileWriter();
            if (activeRecordId && modelContext) {
                try {
                    FetchDescriptor descriptor;
                    descriptor.predicate
                        = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(*activeRecordId));
                    const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
                    // The record is removed only while its text is blank; spaces and line breaks
                    // count as blank. A record that has already received text stays in the
                    // history.
                    if (!records.empty() && records.front()->text().trimmed().isEmpty()) {
                        modelContext->remove(records.front());
                        try {
                            modelContext->save();
                        } catch (...) {
                        }
                        log(QStringLiteral("🧹 Deleted empty processing record: ")
                            + activeRecordId->toString(QUuid::WithoutBraces).toUpper());
                    }
                } catch (...) {
                }
            }
            // Let go even if the deletion failed, so that the steps after this one do not work on
            // the record of an empty run.
            activeRecordId.reset();
        }
    }

    // Goes by what was in front when the delivery began, not by what is there now. The 300 ms
    // leave the other application some time with the pasted text before it loses the front again.
    if (ownFrontmost) {
        co_await sleepFor(300ms);
        desktop.activateSelf();
        log(QStringLiteral("🎯 Re-activated Murmelo (was frontmost before injection)"));
    }

    logRunEndMarker(QStringLiteral("completed(stop)"), Level::info);
    // The fields are cleared before the completion is yielded, so that whoever receives it finds
    // no leftovers of this run.
    clearStoppedRunFields(QStringLiteral("completed(stop)"));
    yieldRunCompleted(continuation);
    // An empty text gets the hint as well, not just a paste that could not be confirmed. The hint
    // follows recordingCompleted in the stream, so a reader must read on to the end instead of
    // stopping at the completion.
    if (showSavedHint || text.isEmpty()) {
        continuation.yield(RecordingAction::showSavedToHistory());
        continuation.finish();
        startHideSavedHintTask(2s);
    } else {
        continuation.finish();
    }
}

// ---- meeting classification ----

bool RecordingSideEffects::shouldClassifyAsMeeting()
{
    // The detector's numbers and the state before the decision are read first, so that the log can
    // show what the decision rested on and what it changed.
    const bool speechEver = systemAudioVAD->speechEverDetected();
    const qint64 frames = systemAudioVAD->totalSpeechFrameCount();
    const qint64 bursts = systemAudioVAD->speechBurstCount();
    const MeetingSessionState before = meetingManager.state();
    // The decision is the manager's, made from whether speech was ever detected in the system
    // audio. The call moves its state on, so this method belongs at the end of a run and is not
    // for asking in between.
    const bool decision = meetingManager.finalize(speechEver);
    const MeetingSessionState after = meetingManager.state();
    const QString category = QStringLiteral("MeetingDecision");
    appLog(QStringLiteral("[MeetingClassify] 📋 FINAL CLASSIFICATION ") + runTag(), Level::info, category);
    appLog(QStringLiteral("[MeetingClassify] ├─ result=") + flag(decision) + QStringLiteral(" stateBefore=")
            + before.description() + QStringLiteral(" stateAfter=") + after.description(),
        Level::info, category);
    appLog(QStringLiteral("[MeetingClassify] ├─ VAD: speechEver=") + flag(speechEver) + QStringLiteral(" frames=")
            + QString::number(frames) + QStringLiteral(" bursts=") + QString::number(bursts),
        Level::info, category);
    appLog(QStringLiteral("[MeetingClassify] └─ dualChannel=") + flag(isDualChannelActive)
            + QStringLiteral(" speculative=") + flag(isSpeculativeCapture) + QStringLiteral(" appName=")
            + after.appName().value_or(QStringLiteral("none")),
        Level::info, category);
    return decision;
}

// ---- system audio at stop ----

QCoro::Task<void> RecordingSideEffects::stopSystemAudioIfActive()
{
    // Pausing ends the delivery but leaves the capture itself open; closing it is left to
    // closeSystemAudioCapture, which releaseRunCaptures calls next.
    if (std::shared_ptr<SystemAudioService> service = systemAudioService) {
        service->pauseDelivery();
        log(QStringLiteral("✅ System audio delivery paused (tap kept alive for next recording)"));
    }
    if (systemAudioStreamTask) {
        // Pausing finished the stream the task reads, so it ends by itself.
        const TaskHandle streaming = *systemAudioStreamTask;
        co_await streaming.finished();
    }
    systemAudioStreamTask.reset();
    // Cleared only after the stream has drained, so that the last chunks are still handled while
    // the run counts as two-channel.
    setDualChannelActive(false);
    pendingSystemStream.reset();
    co_await restoreMicIfSwitched();
}

// Closes both channels in a fixed order: the microphone, then the system audio stream, then its
// capture. With cancelSystemStream the rest of the system audio is dropped; without it the call
// waits until the rest has been handled, which is what the stop road asks for.
QCoro::Task<void> RecordingSideEffects::releaseRunCaptures(bool cancelSystemStream)
{
    // Held across the waits, since this coroutine works on the object's members after each of
    // them.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    co_await stopRunMicrophone();
    if (cancelSystemStream && systemAudioStreamTask)
        systemAudioStreamTask->cancel();
    co_await stopSystemAudioIfActive();
    // Paused, the capture would still be listed on the sound server: a run
    // that has ended holds none, and the next channel opens its own.
    closeSystemAudioCapture();
}

void RecordingSideEffects::closeSystemAudioCapture()
{
    // The member is emptied before the capture is stopped, so a second call finds nothing to close
    // and returns.
    const std::shared_ptr<SystemAudioService> service = std::exchange(systemAudioService, nullptr);
    if (!service)
        return;
    // Asked before stopCapture, as afterwards the answer would be no and the closing would go
    // unlogged.
    const bool wasCapturing = service->isCapturing();
    service->stopCapture();
    if (wasCapturing)
        log(QStringLiteral("✅ System audio capture closed (the run has ended) ") + runTag());
}

std::shared_ptr<SystemAudioService> RecordingSideEffects::systemAudioServiceForNewChannel()
{
    // A capture that delivers while no task reads it and no stream is waiting to be read belongs
    // to nobody. It is closed, and the method then returns null, the same as when there was none,
    // so the caller has to be ready to open a new one.
    if (systemAudioService && systemAudioService->isDelivering() && !systemAudioStreamTask && !pendingSystemStream) {
        appLog(QStringLiteral("⚠️ System audio capture left open by an ended run — restarting it ") + runTag(),
            Level::warning, kCategory);
        closeSystemAudioCapture();
    }
    return systemAudioService;
}

// ---- helpers shared by the ending roads ----

QCoro::Task<void> RecordingSideEffects::cancelStartRecordingTaskAndWaitIfNeeded(const QString& reason)
{
    if (!startRecordingTask)
        co_return;
    appLog(QStringLiteral("🧹 Cancelling startRecording task ") + runTag() + QStringLiteral(" reason=") + reason,
        Level::warning, kCategory);
    // A copy of the handle, because the member can be given a new task while this one is being
    // waited for.
    const TaskHandle task = *startRecordingTask;
    const quint64 serial = m_currentStartSerial;
    task.cancel();
    co_await task.finished();
    // A new start during the wait has its own serial. If the cancelled start was number 7 and
    // number 8 has begun meanwhile, the member holds the task of 8 and must stay.
    if (m_currentStartSerial == serial)
        startRecordingTask.reset();
}

// Plays the actions of a successful run with a fixed text: final transcript, end of session,
// inserted, completed. Nothing is captured, sent, pasted or saved on this road.
RecordingSideEffects::ActionStream RecordingSideEffects::handleStopRecordingDemo()
{
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    // The handle is not kept in m_runEnding, so isRunEnding does not count this task. The strong
    // reference keeps the handler alive until the demo has finished.
    TaskHandle::start([self, continuation](CancellationToken) -> QCoro::Task<void> {
        const QString text = QStringLiteral("This is a demo mode transcription.");
        log(QStringLiteral("🎭 Stopping DEMO recording... ") + self->runTag());
        TranscriptionResult result;
        result.text = text;
        const QString primary = UserSettings::shared().primaryLanguage();
        // The setting \"auto\" names no language, so the result says \"en\" in that case; a chosen
        // language is passed on unchanged.
        result.language = primary == QLatin1String("auto") ? QStringLiteral("en") : primary;
        result.confidence = 0.95f;
        result.wordCount = TranscriptionRecord::countWords(text);
        result.durationMs = 1000;
        continuation.yield(RecordingAction::finalTranscriptReceived(result));
        log(QStringLiteral("🎭 Demo final: ") + text + QLatin1Char(' ') + self->runTag());
        co_await sleepFor(200ms);
        continuation.yield(RecordingAction::sessionEnded(QStringLiteral("demo_metrics_001")));
        continuation.yield(RecordingAction::textInjected());
        log(QStringLiteral("🎭 Demo text 'injected' ") + self->runTag());
        self->logRunEndMarker(QStringLiteral("completed(demo)"), Level::info);
        // Yielded directly and not through yieldRunCompleted, so the demo leaves
        // m_runCompletedPending untouched.
        continuation.yield(RecordingAction::recordingCompleted());
        continuation.finish();
        log(QStringLiteral("🎭 Demo recording completed ") + self->runTag());
    });
    return stream;
}
