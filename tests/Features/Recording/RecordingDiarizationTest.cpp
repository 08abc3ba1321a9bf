// Speaker separation after a recording has ended: the background poll of a
// known task, the recovery through the client recording identifier, and how a
// result reaches the stored record. The test peer answers over HTTP; the
// waits between requests run on a TestClock.
#include "Async/Clock.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"

#include "RecordingTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The count says two speakers although there is only one segment, so a test that finds 2 on the
// record knows it came from speaker_count and not from counting segments.
QJsonObject completed()
{
    const QJsonObject segment {{"speaker_id", "spk_0"}, {"speaker_label", "Speaker 1"}, {"text", "Hi there"},
        {"start", 0.0}, {"end", 1.5}, {"start_formatted", "00:00"}, {"end_formatted", "00:01"}};
    return {{"status", "completed"}, {"segments", QJsonArray {segment}}, {"speaker_count", 2},
        {"plain_text", "Speaker 1: Hi there"}, {"summary", ""}};
}

class RecordingDiarizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the handler is built, so its waits run on test time and not on real
        // seconds.
        Clock::setShared(&clock);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // The client talks to the service over TLS, so the service's own certificate authority has
        // to be accepted first.
        installTrustedCertificatesFromFile(service.caFilePath());
        // Supplies the default answers; tests that need others set their own routes afterwards.
        FakePendingPeer::install(service);
        tokens->setAccessToken(QStringLiteral("token-1"));
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("d.store")), true});
        // Only the model context is given; the other collaborators stay null, and a test that
        // needs one, such as the transcription client, sets it itself.
        handler = std::make_shared<RecordingSideEffects>(
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &container->mainContext(), nullptr);
        // A plain pointer to a fixture member, which is why TearDown drops the handler while the
        // client still exists.
        handler->fileClient = &client;
    }
    void TearDown() override
    {
        // Goes before the container, because the handler holds a pointer to the container's main
        // context.
        handler.reset();
        container.reset();
        AccessTokenRefresh::setShared({});
        Clock::setShared(nullptr);
    }

    // The record is saved before the operation starts, so unsaved changes found later come from
    // the code under test. A test can set another status afterwards, but then has to save again.
    std::shared_ptr<TranscriptionRecord> meetingRecord(const std::optional<QString>& taskId, const QString& clientId)
    {
        auto record = TranscriptionRecord::recordingInProgress(QStringLiteral("u"), std::nullopt, true);
        record->setText(QStringLiteral("live text"));
        record->setStatus(QStringLiteral("diarizing"));
        record->setDiarizationTaskId(taskId);
        record->setClientRecordingId(clientId);
        record->setPendingAudioId(QStringLiteral("AUDIO-1"));
        container->mainContext().insert(record);
        container->mainContext().save();
        return record;
    }

    // Runs an operation to its end: the clock moves a second at a time while
    // the peer's answers are awaited in real time.
    void runToEnd(QCoro::Task<void> task)
    {
        bool done = false;
        // Kept in a named variable because a coroutine made from a lambda reaches its captures
        // through the lambda object, which must live as long as the coroutine does.
        auto body = [&](QCoro::Task<void> t) -> QCoro::Task<void> {
            co_await std::move(t);
            done = true;
        };
        // A QCoro task starts running at once, so the operation has already gone as far as its
        // first wait when the loop begins.
        auto wrapper = body(std::move(task));
        QElapsedTimer timer;
        timer.start();
        // The limit is in real time, so an operation that never finishes fails the test instead of
        // hanging it.
        while (!done && timer.elapsed() < 20000)
            step();
        ASSERT_TRUE(done);
        // Work it started in the background (a poll) gets the same treatment.
        for (int i = 0; i < 600; ++i)
            step();
    }
    // Moves the clock by a quarter of a second. The 600 steps after an operation thus cover 150 s
    // of test time, enough to show requests a poll should no longer make.
    void step()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        // Real time for the peer's answer to arrive; otherwise test time would run far ahead of
        // the network.
        QThread::usleep(500);
        clock.advance(250ms);
    }

    int requestsTo(const QString& prefix) const
    {
        int n = 0;
        for (const FakeRequest& r : service.requests())
            n += r.path.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Declared before the container, so the directory is removed only after the store inside it
    // has been closed.
    QTemporaryDir dir;
    TestClock clock;
    FakeService service;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    // The address is worked out per call, because the service has not been started yet when this
    // member is built.
    TranscriptionFileClient client {tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); }};
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<RecordingSideEffects> handler;
};

TEST_F(RecordingDiarizationTest, PollAppliesTheFinishedResultToTheRecord)
{
    auto record = meetingRecord(QStringLiteral("task-1"), QString());
    // One answer for each step of the poll: not found yet, still processing, finished. The first
    // two must lead to another request.
    service.routePrefix("GET", FakePendingPeer::diarizationPrefix,
        {FakeAnswer::json(404, QJsonObject {{"detail", "not found"}}),
            FakeAnswer::json(200, QJsonObject {{"status", "processing"}}), FakeAnswer::json(200, completed())});
    runToEnd(handler->pollPendingDiarization(QStringLiteral("task-1")));
    // Exactly three: the poll goes on after the 404 and asks no more once the result is in.
    EXPECT_EQ(requestsTo(FakePendingPeer::diarizationPrefix), 3);
    EXPECT_EQ(record->status(), QStringLiteral("completed"));
    EXPECT_EQ(record->speakerCount(), 2);
    EXPECT_FALSE(record->diarizationTaskId());
    ASSERT_TRUE(record->meetingSegments());
    EXPECT_EQ(record->meetingSegments()->size(), 1u);
    // The result has been saved and is not merely set on the object in memory.
    EXPECT_FALSE(container->mainContext().hasChanges());
}

TEST_F(RecordingDiarizationTest, APollThatGivesUpStillCompletesTheRecord)
{
    auto record = meetingRecord(QStringLiteral("task-2"), QString());
    // No route of its own is set, so the peer's default answers apply.
    runToEnd(handler->pollPendingDiarization(QStringLiteral("task-2")));
    // Six not-found answers, then the poll ends; the record does not stay "diarizing".
    EXPECT_EQ(requestsTo(FakePendingPeer::diarizationPrefix), 6);
    EXPECT_EQ(record->status(), QStringLiteral("completed"));
    EXPECT_FALSE(record->diarizationTaskId());
    // The audio is not lost with the failed poll: its identifier moves from pending to retained.
    EXPECT_EQ(record->audioRetainedId(), QStringLiteral("AUDIO-1"));
    EXPECT_FALSE(record->pendingAudioId());
}

TEST_F(RecordingDiarizationTest, RecoveryLinksTheFoundTaskAndPollsItToTheEnd)
{
    auto record = meetingRecord(std::nullopt, QStringLiteral("client-rec-1"));
    // The recovery has to find the record by its client identifier, even though it already counts
    // as completed and has no task.
    record->setStatus(QStringLiteral("completed"));
    container->mainContext().save();
    // The first search finds nothing and is repeated; the second names task-9, which is then
    // polled on the other route.
    service.routePrefix("GET", FakePendingPeer::recordingPrefix,
        {FakeAnswer::json(404, QJsonObject {{"detail", "not found"}}),
            FakeAnswer::json(200, QJsonObject {{"status", "processing"}, {"task_id", "task-9"}})});
    service.routePrefix("GET", FakePendingPeer::diarizationPrefix, {FakeAnswer::json(200, completed())});
    runToEnd(handler->recoverDiarizationViaClientRecordingId(QStringLiteral("client-rec-1")));
    EXPECT_EQ(requestsTo(FakePendingPeer::recordingPrefix), 2);
    EXPECT_EQ(requestsTo(FakePendingPeer::diarizationPrefix), 1);
    EXPECT_EQ(record->status(), QStringLiteral("completed"));
    // The status was "completed" from the start, so it is the speaker count that proves the result
    // arrived.
    EXPECT_EQ(record->speakerCount(), 2);
}

TEST_F(RecordingDiarizationTest, AMeetingKeptAfterItsRecoveryWaitCountsItsOwnDurationNotANewDictations)
{
    // A meeting stopped 10 s after its session began waits for its result;
    // its session ends and the search for its speaker separation waits 3 s
    // before asking. Meanwhile a dictation starts, with a session of its own.
    auto transcript = std::make_shared<TextTranscriptionClient>();
    transcript->best = QStringLiteral("quartz lantern");
    handler->webSocketService = transcript;
    auto record = meetingRecord(std::nullopt, QStringLiteral("client-rec-1"));
    record->setStatus(QStringLiteral("processing"));
    container->mainContext().save();
    const QString audioId = newRecordingId();
    ASSERT_TRUE(beginMicRecording(*handler, audioId, clock.wallNow()));
    handler->audioFileWriter->startWriting();
    // 3200 bytes are the whole recording and must come out as 100 ms at the end, that is 32 bytes
    // per millisecond.
    handler->audioFileWriter->writeChunk(QByteArray(3200, '\x02'));
    handler->clientRecordingId = QStringLiteral("client-rec-1");
    // From here on the handler is put by hand into the state of a meeting that was stopped and
    // still waits for its result.
    handler->meetingDeferredFinalization = true;
    handler->meetingDeferredWasConfirmed = true;
    handler->meetingDeferredRecordId = record->id();
    handler->meetingDeferredSessionId = QStringLiteral("sess-1");
    handler->meetingDeferredSessionStartTime = clock.wallNow().addSecs(-10);
    handler->meetingDeferredAudioRetainedId = audioId;
    // An error status ends the search without a result, so the meeting has to be kept with what it
    // has.
    service.routePrefix(
        "GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(200, QJsonObject {{"status", "error"}})});

    const std::optional<Channel<RecordingAction>> ending
        = QCoro::waitFor(handler->handle(RecordingAction::sessionEnded(std::nullopt), RecordingState {}));
    ASSERT_TRUE(ending);
    // The deferral is already over here, while the search has yet to ask; what it needs later must
    // not depend on these fields.
    ASSERT_FALSE(handler->meetingDeferredFinalization);
    clock.advance(1s);
    // Falls 1 s into the 3 s wait and overwrites the handler's session times, as a new dictation
    // does. A duration worked out from them would now be wrong.
    handler->recordingRequestedAt = clock.wallNow();
    handler->sessionStartTime = clock.wallNow();
    // 1 s + 2 s reach the end of the wait, so the request goes out. The clock then stands still
    // and the loop below only waits for the answer.
    clock.advance(2s);
    QElapsedTimer timer;
    timer.start();
    std::optional<PendingAudioMetadata> kept;
    while (timer.elapsed() < 10000) {
        // Read from disk again each time, as the finished metadata is what a later start of the
        // program would find.
        kept = AudioFileWriter::readMetadata(audioId);
        if (kept && !kept->isInProgress())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    ASSERT_TRUE(kept && !kept->isInProgress());
    // The error is taken as final, so the search does not ask a second time.
    EXPECT_EQ(requestsTo(FakePendingPeer::recordingPrefix), 1);
    // Its own audio, one chunk: neither the 13 s from its session's start to
    // its keeping nor anything of the new dictation.
    EXPECT_EQ(kept->durationMs, 100);
}

// No record belongs to this task. The result is buffered if a deferred meeting may still claim it,
// and dropped otherwise.
TEST_F(RecordingDiarizationTest, AResultWithoutItsRecordIsKeptOnlyWhileAMeetingIsDeferred)
{
    // False comes first, so the result buffered in the second round is still there for the checks
    // after the loop.
    for (bool deferred : {false, true}) {
        handler->meetingDeferredFinalization = deferred;
        handler->bufferedDiarizationResult.reset();
        runToEnd(handler->applyDiarizationResult(QStringLiteral("unknown-task"), QStringLiteral("sid"), {}, 3,
            QStringLiteral("text"), QString(), QString()));
        EXPECT_EQ(handler->bufferedDiarizationResult.has_value(), deferred);
    }
    EXPECT_EQ(handler->bufferedDiarizationResult->speakerCount, 3);
    EXPECT_EQ(handler->bufferedDiarizationResult->taskId, QStringLiteral("unknown-task"));
}

} // namespace
