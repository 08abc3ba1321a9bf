/*
 * Feeds single actions to a RecordingSideEffects handler and checks what each leaves in the
 * handler's fields, in the notification centre and in a record store. One helper builds a handler
 * whose collaborators are all null. The other awaits handle() while turning the Qt event loop,
 * then passes on the optional action stream it returned. The tests set fields by hand first, run
 * an action, and compare the fields afterwards, so they depend on state the handler exposes rather
 * than on a real recording.
 */
#include "Features/Recording/RecordingSideEffects.h"
#include "Core/NotificationNames.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"

#include "Services/Audio/SystemAudioVAD.h"
#include <QTemporaryDir>

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<RecordingSideEffects> makeHandler()
{
    return std::make_shared<RecordingSideEffects>(
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Returns what handle() answered: an empty optional means the action produced no stream of
// follow-up actions. The same empty value would result if the handler never finished, which is why
// completion is checked separately.
std::optional<RecordingSideEffects::ActionStream> run(RecordingSideEffects& handler, RecordingAction action)
{
    std::optional<RecordingSideEffects::ActionStream> result;
    bool done = false;
    // The lambda is a coroutine, and its captures live in the closure object, not in the coroutine
    // frame. It therefore needs a name that outlives the task; calling a temporary lambda here
    // would leave dangling captures after the first suspension.
    auto body = [&]() -> QCoro::Task<void> {
        result = co_await handler.handle(std::move(action), RecordingState());
        done = true;
    };
    auto task = body();
    // A QCoro task runs at once up to its first suspension, so a handler that never suspends is
    // done before this loop. Otherwise at most ten turns of the event loop are granted, which
    // makes a stuck handler a failed expectation instead of a hang.
    for (int i = 0; i < 10 && !done; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(done);
    return result;
}

TEST(RecordingSideEffectsTest, NewHandlerHoldsItsTunedLimitsAndIdleRunState)
{
    auto h = makeHandler();
    EXPECT_EQ(h->maxBufferedAudioBytes, 2'000'000);
    EXPECT_EQ(h->firstAudioChunkTimeoutNs, 600'000'000u);
    EXPECT_EQ(h->maxFirstAudioChunkRestartAttempts, 1);
    EXPECT_EQ(h->webSocketConnectTimeoutSeconds, 10u);
    EXPECT_DOUBLE_EQ(h->tier1PostRecordingCooldown, 10.0);
    EXPECT_EQ(h->meetingManager.state(), MeetingSessionState::notMeeting());
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_TRUE(h->systemAudioVAD);
    EXPECT_FALSE(h->systemAudioVAD->speechEverDetected());
    EXPECT_TRUE(h->meetingManager.decisionLog().empty());
    for (bool flag : { h->didSwitchToDualChannelMidSession, h->shouldStopAfterSessionStarted,
                       h->serverErrorDuringFinalization, h->isCommandProcessingInProgress, h->isStartingRecording,
                       h->isFirstRecordingRun, h->isStoppingRecording, h->textAlreadyInjectedInSession,
                       h->meetingDeferredFinalization, h->meetingDeferredWasConfirmed, h->meetingDeferredSpeechDetected,
                       h->didLogRunEndMarker, h->isOfflineRecording, h->isDualChannelActive, h->isSpeculativeCapture,
                       h->userDeclinedMeetingThisSession, h->autoFallbackPromptShown,
                       h->meetingPreConfirmedForThisSession, h->didSwitchMicForDualChannel })
        EXPECT_FALSE(flag);
    EXPECT_FALSE(h->startRecordingTask || h->sessionLimitTask || h->audioStreamTask || h->messageStreamTask);
    EXPECT_FALSE(h->startRecordingContinuation.has_value());
    EXPECT_TRUE(h->bufferedAudioChunks.isEmpty());
    EXPECT_EQ(h->bufferedAudioBytes, 0);
    EXPECT_FALSE(h->recordingRunId.has_value());
    EXPECT_FALSE(h->meetingSwitchAcceptedObserver || h->meetingSwitchDeclinedObserver);
}

TEST(RecordingSideEffectsTest, StopCancelFailureAndCompletionCancelTheSessionLimitTimer)
{
    // The two expectations are independent. Stop and cancel both end the timer and answer with a
    // stream, failure and completion end it without a stream, a session end answers but leaves the
    // timer alone, and a level update does neither.
    struct Row {
        RecordingAction action;
        bool cancels;
        bool answersWithStream;
    } rows[] = {
        {RecordingAction::stopRecording(), true, true},
        {RecordingAction::cancelRecording(), true, true},
        {RecordingAction::recordingFailed(RecordingError::cancelled()), true, false},
        {RecordingAction::recordingCompleted(), true, false},
        {RecordingAction::sessionEnded(std::nullopt), false, true},
        {RecordingAction::audioLevelUpdated(0.5f), false, false},
    };
    auto h = makeHandler();
    for (const auto& row : rows) {
        // Each row installs a fresh timer, since the handler is shared and may still hold the one
        // from the row before. The local handle shares its cancellation state with the stored
        // copy, so it can still be asked after the handler has cleared its field.
        TaskHandle timer = TaskHandle::start([](CancellationToken) -> QCoro::Task<void> { co_return; });
        h->sessionLimitTask = timer;
        EXPECT_EQ(run(*h, row.action).has_value(), row.answersWithStream) << row.action.caseName().toStdString();
        EXPECT_EQ(timer.isCancelled(), row.cancels) << row.action.caseName().toStdString();
        // A cancelled timer must also be let go; one that was not cancelled stays in place.
        EXPECT_EQ(h->sessionLimitTask.has_value(), !row.cancels);
    }
}

} // namespace

namespace {

TEST(RecordingSideEffectsTest, FinishedRunPutsEveryRunFieldBackAndSwitchesTheMeetingBadgeOff)
{
    // With a stopped meeting still waiting for its result, the run that ends
    // is a later one: the meeting keeps its session, its service recording
    // and its deferred ending.
    for (const bool meetingWaits : {false, true}) {
        SCOPED_TRACE(meetingWaits ? "a stopped meeting waits" : "no meeting waits");
        auto h = makeHandler();
        h->recordingRunId = QStringLiteral("0A1B2C3D");
        h->isStartingRecording = true;
        h->isStoppingRecording = true;
        h->textAlreadyInjectedInSession = true;
        h->setDualChannelActive(true);
        h->didSwitchMicForDualChannel = true;
        h->isOfflineRecording = true;
        // The only input that differs between the two passes. It decides whether the deferred
        // flag, the session id and the client recording id survive the end of the run; the other
        // fields are expected to be reset either way.
        h->meetingDeferredFinalization = meetingWaits;
        h->currentSessionId = QStringLiteral("s");
        h->clientRecordingId = QStringLiteral("c");
        h->observedAudioChunks = 4;
        h->bufferedAudioChunks.append(AudioChunk());
        h->bufferedAudioBytes = 3200;
        h->didLogRunEndMarker = true;
        TaskHandle start = TaskHandle::start([](CancellationToken) -> QCoro::Task<void> { co_return; });
        h->startRecordingTask = start;
        RecordingSideEffects::ActionStream startStream;
        h->startRecordingContinuation = startStream.continuation();

        std::vector<QVariantMap> badges;
        int stopped = 0;
        auto& center = NotificationCenter::shared();
        // Registered after the fields are set up, so that only notifications posted while the run
        // ends are counted.
        const auto badge = center.observe(NotificationNames::systemAudioCaptureChanged, nullptr,
            [&](const Notification& n) { badges.push_back(n.userInfo); });
        const auto stop = center.observe(
            QStringLiteral("RealTimeRecordingStopped"), nullptr, [&](const Notification&) { ++stopped; });
        EXPECT_FALSE(run(*h, RecordingAction::recordingFailed(RecordingError::cancelled())).has_value());
        // The centre is shared by the whole process and the callbacks capture locals by reference.
        // Both observers go before the fatal assertion below, which could otherwise leave the test
        // with them still registered.
        center.removeObserver(badge);
        center.removeObserver(stop);

        EXPECT_EQ(stopped, 1);
        ASSERT_EQ(badges.size(), 1u);
        EXPECT_EQ(badges[0].value(QStringLiteral("reason")), QStringLiteral("meeting_mode_state_ended"));
        // The badge must carry the id of the run that ended, although the handler's own
        // recordingRunId is empty by the time run() returns.
        EXPECT_EQ(badges[0].value(QStringLiteral("runId")), QStringLiteral("0A1B2C3D"));
        EXPECT_TRUE(start.isCancelled());
        // The start stream is left open for the road that still feeds it.
        EXPECT_FALSE(startStream.continuation().isTerminated());
        for (bool flag : {h->isStartingRecording, h->isStoppingRecording, h->textAlreadyInjectedInSession,
                 h->isDualChannelActive, h->didSwitchMicForDualChannel, h->isOfflineRecording, h->didLogRunEndMarker})
            EXPECT_FALSE(flag);
        EXPECT_FALSE(h->recordingRunId || h->startRecordingTask || h->startRecordingContinuation);
        EXPECT_EQ(h->meetingDeferredFinalization, meetingWaits);
        EXPECT_EQ(h->currentSessionId.has_value(), meetingWaits);
        EXPECT_EQ(h->clientRecordingId.has_value(), meetingWaits);
        // The audio counters go back to zero even while a meeting waits: 4 observed chunks and
        // 3200 buffered bytes both become 0.
        EXPECT_EQ(h->observedAudioChunks, 0);
        EXPECT_TRUE(h->bufferedAudioChunks.isEmpty());
        EXPECT_EQ(h->bufferedAudioBytes, 0);
    }
}

} // namespace

namespace {

TEST(RecordingSideEffectsTest, FinishedRunCompletesOrDropsItsOrphanedRecord)
{
    // A record still in "recording" with only whitespace as text is deleted. One in "diarizing"
    // with words is completed, and one already "completed" is kept even with empty text.
    // statusAfter is read only for kept rows.
    struct Row {
        const char* status;
        const char* text;
        bool kept;
        const char* statusAfter;
    } rows[] = {
        {"recording", " \n\t ", false, ""},
        {"diarizing", "Some words", true, "completed"},
        {"completed", "", true, "completed"},
    };
    // Declared before the container, so it is destroyed after it and the store file is closed
    // before its directory is removed.
    QTemporaryDir dir;
    ModelContainer container(
        DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("test.store")), true});
    ModelContext& context = container.mainContext();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        auto record = TranscriptionRecord::recordingInProgress(QStringLiteral("u"), std::nullopt, true);
        record->setStatus(QString::fromLatin1(row.status));
        record->setText(QString::fromLatin1(row.text));
        record->setLiveMeetingPlainText(QStringLiteral("live"));
        record->setDiarizationTaskId(QStringLiteral("task"));
        context.insert(record);
        context.save();

        auto h = std::make_shared<RecordingSideEffects>(
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &context, nullptr);
        h->activeRecordId = record->id();
        run(*h, RecordingAction::recordingCompleted());

        FetchDescriptor byId;
        // The rows share one store, so the lookup goes by id; a record kept from an earlier row
        // would otherwise be counted too.
        byId.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(record->id()));
        const auto found = context.fetch<TranscriptionRecord>(byId);
        ASSERT_EQ(found.size(), row.kept ? 1u : 0u);
        if (row.kept) {
            EXPECT_EQ(found[0]->status(), QString::fromLatin1(row.statusAfter));
            // Moving a record to completed clears its live text and diarization task. For
            // "diarizing" both must be gone, while the row that was already "completed" still has
            // "live" and "task", showing it was left untouched.
            const bool promoted = QLatin1String(row.status) != QLatin1String("completed");
            EXPECT_EQ(found[0]->liveMeetingPlainText().isEmpty(), promoted);
            EXPECT_EQ(found[0]->diarizationTaskId().has_value(), !promoted);
        }
        // The handler lets go of the record in every row, whether it was deleted, completed or
        // left alone.
        EXPECT_FALSE(h->activeRecordId);
    }
}

} // namespace
