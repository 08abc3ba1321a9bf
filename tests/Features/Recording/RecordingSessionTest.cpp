// The running session of a recording through the store, against the test
// peer: the held-back audio, the first-chunk watchdog, the server message loop
// with every message and error code it reacts to, the token check, the
// microphone choice and the helpers around them.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Auth/AuthService.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "support/FakePendingPeer.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using Peer = FakeTranscriptionPeer;

// A live script whose session starts only when the test says so.
Script unansweredSession()
{
    Script script;
    return script;
}

// The log line that ended run `runId`; empty when there is none.
QString runEndLine(const QString& runId)
{
    const QString marker = QStringLiteral("🏁 Recording END [run=") + runId + QLatin1Char(']');
    for (const QString& line : logText().split(QLatin1Char('\n')))
        if (line.contains(marker))
            return line;
    return {};
}

class RecordingSessionTest : public RecordingRunFixture {
protected:
    void TearDown() override
    {
        AuthService::shared().setCurrentUser(std::nullopt);
        UserDefaults::standard().remove(QStringLiteral("selectedMicrophoneId"));
        UserSettings::shared().set(QVariant(), QStringLiteral("playSound"));
        RecordingRunFixture::TearDown();
    }

    // Starts a run; the microphone delivers at once so that the watchdog stays quiet.
    void startRun()
    {
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
        capture->feed(1);
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks >= 1; }, 5000, 0ms));
    }
    void startLiveRun()
    {
        startRun();
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
        // The start task settles for 0.1 s after the session request.
        clock.advance(100ms);
        ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); },
            5000, 0ms));
    }
    // Lets the store run the actions that are already on their way.
    void settle()
    {
        pump([] { return false; }, 60, 0ms);
    }

    // Puts a model store and a signed-in user behind the handler.
    ModelContext& useModelStore()
    {
        container = std::make_unique<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), storeDir.filePath(QStringLiteral("test.store")), true});
        handler->modelContext = &container->mainContext();
        AuthUser user;
        user.id = QStringLiteral("user-1");
        AuthService::shared().setCurrentUser(user);
        return container->mainContext();
    }

    std::vector<std::shared_ptr<TranscriptionRecord>> records()
    {
        return container->mainContext().fetch<TranscriptionRecord>(FetchDescriptor {});
    }

    QList<qint64> sentSequences() const
    {
        QList<qint64> sequences;
        for (const QJsonObject& m : sent(QStringLiteral("audio_chunk")))
            sequences << m.value(QLatin1String("data")).toObject().value(QLatin1String("sequence")).toInteger();
        return sequences;
    }

    QTemporaryDir storeDir;
    std::unique_ptr<ModelContainer> container;
    // The service's file interface, for a test whose handler looks results up there.
    std::unique_ptr<TranscriptionFileClient> files;
};

TEST_F(RecordingSessionTest, HeldBackAudioIsCappedDroppingTheOldestChunks)
{
    auto chunk = [](qint64 sequence, qsizetype bytes) {
        return AudioChunk(
            sequence, QByteArray(bytes, '\x02'), QDateTime::currentDateTimeUtc(), 0.1f, QStringLiteral("microphone"));
    };
    for (int i = 0; i < 625; ++i)
        handler->bufferAudioChunk(chunk(i, 3200));
    EXPECT_EQ(handler->bufferedAudioBytes, 2'000'000);
    EXPECT_EQ(handler->bufferedAudioChunks.size(), 625);
    EXPECT_FALSE(logText().contains(QStringLiteral("Buffered audio exceeded cap")));

    handler->bufferAudioChunk(chunk(625, 3200));
    EXPECT_EQ(handler->bufferedAudioBytes, 2'000'000);
    ASSERT_EQ(handler->bufferedAudioChunks.size(), 625);
    EXPECT_EQ(handler->bufferedAudioChunks.first().sequence, 1);
    EXPECT_EQ(handler->bufferedAudioChunks.last().sequence, 625);
    EXPECT_TRUE(logText().contains(QStringLiteral(
        "⚠️ Buffered audio exceeded cap (2000000 bytes). Dropped 1 oldest chunks. bufferedChunks=625 "
        "bufferedBytes=2000000 [run=?]")));

    // A single chunk beyond the cap cannot be kept either.
    handler->bufferAudioChunk(chunk(626, 2'000'002));
    EXPECT_TRUE(handler->bufferedAudioChunks.isEmpty());
    EXPECT_EQ(handler->bufferedAudioBytes, 0);
}

TEST_F(RecordingSessionTest, HeldBackAudioIsSentInOrderBeforeTheLiveChunks)
{
    peer->setLiveScripts({unansweredSession()});
    startRun();
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("start_session")).size() == 1; }, 5000, 0ms));
    capture->feed(4);
    ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 5; }, 5000, 0ms));
    EXPECT_EQ(handler->bufferedAudioChunks.size(), 5);
    EXPECT_EQ(handler->bufferedAudioBytes, 5 * 3200);
    EXPECT_EQ(count<A::AudioLevelUpdated>(), 5);
    EXPECT_FALSE(seen<A::AudioChunkCaptured>());
    EXPECT_TRUE(sent(QStringLiteral("audio_chunk")).isEmpty());

    ASSERT_TRUE(peer->sendLive(Peer::sessionStarted(QStringLiteral("s-1"))));
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    capture->feed(2);
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk")).size() == 7; }, 5000, 0ms));
    EXPECT_EQ(sentSequences(), (QList<qint64> {0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(count<A::AudioChunkCaptured>(), 7);
    EXPECT_EQ(handler->bufferedAudioBytes, 0);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("📈 Timing snapshot: buffering_audio_before_session_started")));
    EXPECT_TRUE(log.contains(QStringLiteral("📈 Timing snapshot: flush_buffered_audio(5_chunks)")));
    EXPECT_TRUE(log.contains(QStringLiteral("📤 Flushing 5 buffered chunks after session_started")));
    stopAndFinish(true);
}

TEST_F(RecordingSessionTest, SilentMicrophoneIsRestartedOnceThenTheRunIsAborted)
{
    capture->devices = {{QStringLiteral("7"), QStringLiteral("Desk Mic"), true}};
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
    const QString runId = *handler->recordingRunId;
    clock.advance(599ms);
    settle();
    EXPECT_EQ(capture->starts, 1);
    clock.advance(1ms);
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 5ms)); // 0.15 s pause inside the restart
    EXPECT_EQ(capture->stops, 1);
    EXPECT_EQ(handler->firstAudioChunkRestartAttempts, 1);
    EXPECT_FALSE(seen<A::AudioCaptureFailed>());

    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 5000, 5ms)); // the second window
    const auto failedAt = clock.now();
    EXPECT_EQ(first<A::AudioCaptureFailed>()->message, QStringLiteral("No sound from the microphone “Desk Mic”."));
    EXPECT_EQ(capture->starts, 2);
    EXPECT_FALSE(handler->messageStreamTask.has_value());
    EXPECT_FALSE(handler->isStartingRecording);
    EXPECT_FALSE(handler->isStoppingRecording);
    ASSERT_TRUE(pump([&] { return seen<A::Reset>(); }, 8000, 50ms));
    EXPECT_GE(clock.now() - failedAt, 3s);
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    const QString log = logText();
    EXPECT_EQ(log.count(QStringLiteral("Restart attempt #1 [run=") + runId), 1);
    EXPECT_TRUE(
        log.contains(QStringLiteral("🏁 Recording END [run=") + runId + QStringLiteral("] reason=audio_no_callbacks")));

    // The next run begins with its own restart allowance.
    actions.clear();
    startLiveRun();
    EXPECT_EQ(handler->firstAudioChunkRestartAttempts, 0);
    stopAndFinish();
}

TEST_F(RecordingSessionTest, RestartedMicrophoneThatDeliversKeepsTheRunGoing)
{
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
    clock.advance(600ms);
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 5ms));
    // Both starts begin at the press, as a meeting's other channel does.
    const std::vector<std::chrono::steady_clock::time_point> atThePress(2, handler->runStartedMoment);
    EXPECT_EQ(capture->alignedStarts, atThePress);
    capture->feed(1);
    ASSERT_TRUE(pump([&] { return handler->audioFirstChunkReceivedAt.has_value(); }, 5000, 0ms));
    clock.advance(2s);
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    settle();
    EXPECT_FALSE(seen<A::AudioCaptureFailed>());
    EXPECT_EQ(capture->starts, 2);
    EXPECT_EQ(handler->firstAudioChunkRestartAttempts, 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("✅ Audio capture restarted (waiting for chunks)... [run=")));
    stopAndFinish();
}

TEST_F(RecordingSessionTest, SessionStartCreatesTheRecordAndALostSessionIsRequestedAgain)
{
    useModelStore();
    UserSettings::shared().set(QStringLiteral("none"), QStringLiteral("secondaryLanguage"));
    // The log is the whole process's: only what this run adds is counted.
    const qsizetype logBefore = logText().size();
    startRun();
    // The early crash-recovery metadata is on disk before the session starts.
    ASSERT_TRUE(handler->audioFileWriter);
    const auto early = AudioFileWriter::readMetadata(handler->audioFileWriter->recordingId());
    ASSERT_TRUE(early);
    EXPECT_EQ(early->reason, QStringLiteral("in_progress"));
    EXPECT_EQ(early->isMeetingMode, false); // until the run decides a meeting
    EXPECT_EQ(early->userId, QStringLiteral("user-1"));
    EXPECT_FALSE(early->secondaryLanguage.has_value());
    EXPECT_FALSE(early->clientRecordingId.has_value());

    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    const auto* started = first<A::SessionStarted>();
    EXPECT_EQ(started->sessionId, QStringLiteral("dev-session"));
    EXPECT_FALSE(started->isMeeting);
    EXPECT_EQ(started->maxDurationMs, 1'200'000);
    EXPECT_EQ(handler->serverSessionLimitSeconds, 1200.0);
    ASSERT_TRUE(handler->activeRecordId);
    ASSERT_EQ(records().size(), 1u);
    const auto record = records().front();
    EXPECT_EQ(record->id(), *handler->activeRecordId);
    EXPECT_EQ(record->status(), QStringLiteral("recording"));
    EXPECT_FALSE(record->isMeetingMode());
    EXPECT_EQ(record->clientRecordingId(), handler->clientRecordingId);
    const QDateTime firstStart = *handler->sessionStartTime;
    QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("📨 Message: Session started: dev-session, maxDurationMs=1200000")));
    EXPECT_TRUE(log.contains(QStringLiteral("📝 Active record created: ")
        + handler->activeRecordId->toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral(" status=recording meeting=false clientRecId=") + *handler->clientRecordingId));
    EXPECT_TRUE(log.contains(QStringLiteral("⏱️ startSessionSent→sessionStarted=")));

    // The service loses the session: the audio is held back and the session requested again.
    clock.advance(2s);
    ASSERT_TRUE(peer->sendLive(Peer::error(Peer::noSession, QStringLiteral("gone"))));
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("start_session")).size() == 2; }, 5000, 0ms));
    EXPECT_FALSE(handler->currentSessionId);
    const QJsonObject again = sent(QStringLiteral("start_session")).last();
    EXPECT_TRUE(QJsonDocument(again).toJson().contains(handler->clientRecordingId->toUtf8()));
    capture->feed(1);
    ASSERT_TRUE(pump([&] { return handler->bufferedAudioChunks.size() == 1; }, 5000, 0ms));
    ASSERT_TRUE(peer->sendLive(Peer::error(Peer::noSession, QStringLiteral("still gone"))));
    settle();
    EXPECT_EQ(sent(QStringLiteral("start_session")).size(), 2); // at most one request per session start

    ASSERT_TRUE(peer->sendLive(Peer::sessionStarted(QStringLiteral("s-2"))));
    ASSERT_TRUE(pump([&] { return count<A::SessionStarted>() == 2; }, 5000, 0ms));
    EXPECT_EQ(handler->currentSessionId, QStringLiteral("s-2"));
    EXPECT_EQ(handler->sessionStartTime, firstStart);
    EXPECT_EQ(handler->serverSessionLimitSeconds, 1200.0);
    EXPECT_EQ(records().size(), 1u);
    const A::SessionStarted* restarted = nullptr;
    for (const A& a : actions)
        if (const auto* c = a.as<A::SessionStarted>())
            restarted = c;
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(restarted->maxDurationMs.has_value());
    capture->feed(1);
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk")).size() == 3; }, 5000, 0ms));
    EXPECT_EQ(sentSequences().mid(1), (QList<qint64> {1, 2}));
    log = logText().mid(logBefore);
    EXPECT_EQ(log.count(QStringLiteral("📈 Timing snapshot: session_started_received")), 1);
    stopAndFinish();
}

TEST_F(RecordingSessionTest, SessionStartConfirmsAMeetingCapturedAtStart)
{
    useModelStore();
    peer->setLiveScripts({unansweredSession()});
    startRun();
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("start_session")).size() == 1; }, 5000, 0ms));
    handler->meetingManager.midSessionDetected(QStringLiteral("Board"));
    handler->meetingManager.startedCapturing();
    ASSERT_TRUE(peer->sendLive(Peer::sessionStarted(QStringLiteral("m-1"))));
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    EXPECT_EQ(handler->meetingManager.state().kind(), MeetingSessionState::Kind::confirmed);
    EXPECT_EQ(handler->meetingManager.state().appName(), QStringLiteral("Board"));
    EXPECT_FALSE(first<A::SessionStarted>()->isMeeting);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_TRUE(records().front()->isMeetingMode());
    EXPECT_FALSE(handler->meetingMonitorTask);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("✅ Meeting mode confirmed by session_started (at-start detection) [run=") + *handler->recordingRunId));
    stopAndFinish(true);
}

TEST_F(RecordingSessionTest, AudioOfARunKilledMidSessionIsFoundByThePendingQueue)
{
    startLiveRun();
    capture->feed(9);
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk")).size() == 10; }, 5000, 0ms));
    const QString id = handler->audioFileWriter->recordingId();
    // The process dies: the writer's file closes as it stands (on its worker),
    // nothing is finalized.
    handler->audioFileWriter.reset();
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(id));
    const auto before = AudioFileWriter::readMetadata(id);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->reason, QStringLiteral("in_progress"));

    PendingTranscriptionManager queue(tokens, [] { return std::optional<QString>(QStringLiteral("user-1")); });
    queue.recoverInterruptedRuns();
    const auto after = AudioFileWriter::readMetadata(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->reason, QStringLiteral("recovered_interrupted_run"));
    EXPECT_EQ(after->totalBytes, 10 * 3200);
    EXPECT_EQ(after->chunkCount, 10);
    EXPECT_TRUE(after->isPending());
    stopAndFinish();
}

TEST_F(RecordingSessionTest, FatalServerErrorsEndTheRunAndTheErrorIsResetAfterThreeSeconds)
{
    struct Row {
        QString code;
        QString message;
        QString shown;
        QString reason;
    } rows[] = {
        {Peer::sttUnavailable, QStringLiteral("provider down"),
            QStringLiteral("STT provider is currently unavailable on the server. Please try again later or contact "
                           "the administrator."),
            QStringLiteral("stt_unavailable")},
        {Peer::internalError, QStringLiteral("boom"), QStringLiteral("Server error [INTERNAL_ERROR]: boom"),
            QStringLiteral("Server error [INTERNAL_ERROR]: boom")},
        // Codes compare exactly: these are no lost session.
        {QStringLiteral("no_session"), QStringLiteral("x"), QStringLiteral("Server error [no_session]: x"),
            QStringLiteral("Server error [no_session]: x")},
        {QStringLiteral("NO_SESSION "), QStringLiteral("y"), QStringLiteral("Server error [NO_SESSION ]: y"),
            QStringLiteral("Server error [NO_SESSION ]: y")},
    };
    // The run ends as a run ends: the recording is announced as stopped, so
    // that a toggle hotkey's next press starts a run.
    int stopped = 0;
    const NotificationCenter::Token observer
        = NotificationCenter::shared().observe(PendingTranscriptionManager::realTimeRecordingStoppedNotification,
            nullptr, [&](const Notification&) { ++stopped; });
    const auto removeObserver = qScopeGuard([&] { NotificationCenter::shared().removeObserver(observer); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code.toStdString());
        actions.clear();
        stopped = 0;
        startLiveRun();
        capture->feed(2);
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 3; }, 5000, 0ms));
        const QString runId = *handler->recordingRunId;
        const QString backupId = handler->audioFileWriter->recordingId();
        ASSERT_TRUE(peer->sendLive(Peer::error(row.code, row.message)));
        ASSERT_TRUE(pump([&] { return seen<A::TranscriptionError>(); }, 5000, 0ms));
        const auto failedAt = clock.now();
        EXPECT_EQ(first<A::TranscriptionError>()->message, row.shown);
        ASSERT_TRUE(pump([&] { return seen<A::Reset>(); }, 8000, 50ms));
        EXPECT_GE(clock.now() - failedAt, 3s);
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; })) << "the start stream was never finished";
        EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        EXPECT_EQ(stopped, 1);
        EXPECT_FALSE(handler->isStartingRecording);
        EXPECT_FALSE(handler->messageStreamTask.has_value());
        const auto pending = AudioFileWriter::readMetadata(backupId);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->chunkCount, 3);
        // The audio is kept either way: with the text of partials that arrived before
        // the error, as the completed recording's; without any, as a pending one
        // that carries the error as its reason.
        EXPECT_TRUE(pending->reason == QStringLiteral("completed") || pending->reason == row.reason)
            << pending->reason.toStdString();
        const QString log = logText();
        EXPECT_TRUE(log.contains(QStringLiteral("🏁 Recording END [run=") + runId
            + QStringLiteral("] reason=fatal_stt_error(") + row.reason + QLatin1Char(')')));
        EXPECT_TRUE(log.contains(QStringLiteral("🧹 Finishing startRecording stream [run=") + runId
            + QStringLiteral("] reason=fatal_stt_error")));
    }
}

TEST_F(RecordingSessionTest, ServiceDurationLimitEndsTheRunWithItsDetails)
{
    struct Row {
        QString code;
        QJsonObject details;
        DurationLimitInfo expected;
    } rows[] = {
        {Peer::durationLimitReached,
            {{QStringLiteral("elapsed_ms"), 1'200'500}, {QStringLiteral("max_duration_min"), 20}},
            DurationLimitInfo(1'200'500, 20, false)},
        {Peer::meetingDurationLimitReached, {}, DurationLimitInfo(0, 0, true)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code.toStdString());
        actions.clear();
        startLiveRun();
        const QString runId = *handler->recordingRunId;
        ASSERT_TRUE(peer->sendLive(row.details.isEmpty() ? Peer::error(row.code, QStringLiteral("not json"))
                                                         : Peer::durationLimit(row.code, row.details)));
        ASSERT_TRUE(pump([&] { return seen<A::DurationLimitReached>(); }, 5000, 0ms));
        const DurationLimitInfo info = first<A::DurationLimitReached>()->info;
        EXPECT_EQ(info.elapsedMs, row.expected.elapsedMs);
        EXPECT_EQ(info.maxDurationMin, row.expected.maxDurationMin);
        EXPECT_EQ(info.isMeeting, row.expected.isMeeting);
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 5000, 0ms));
        EXPECT_FALSE(seen<A::Reset>());
        EXPECT_FALSE(seen<A::TranscriptionError>());
        EXPECT_FALSE(handler->isStartingRecording);
        EXPECT_FALSE(handler->currentSessionId);
        EXPECT_TRUE(logText().contains(QStringLiteral("🏁 Recording END [run=") + runId
            + QStringLiteral("] reason=session_limit(") + row.code + QLatin1Char(')')));
        store->send(A::reset());
        settle();
    }
}

TEST_F(RecordingSessionTest, ErrorsThatLeaveTheSessionRunning)
{
    peer->setLiveScripts({unansweredSession()});
    startRun();
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("start_session")).size() == 1; }, 5000, 0ms));
    ASSERT_TRUE(peer->sendLive(Peer::error(Peer::noSession, QStringLiteral("early"))));
    ASSERT_TRUE(
        pump([&] { return logText().contains(QStringLiteral("ℹ️ Ignoring NO_SESSION before session_started")); },
            5000, 0ms));
    EXPECT_EQ(sent(QStringLiteral("start_session")).size(), 1);

    ASSERT_TRUE(peer->sendLive(Peer::sessionStarted(QStringLiteral("s-1"))));
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    for (const QString& code : {Peer::meetingDisabled, Peer::alreadyMeeting}) {
        SCOPED_TRACE(code.toStdString());
        handler->setDualChannelActive(true);
        handler->meetingManager.midSessionDetected(QStringLiteral("Board"));
        handler->meetingManager.startedCapturing();
        ASSERT_EQ(handler->meetingManager.state().kind(), MeetingSessionState::Kind::capturing);
        ASSERT_TRUE(peer->sendLive(Peer::error(code, QStringLiteral("no meetings"))));
        ASSERT_TRUE(pump([&] { return !handler->isDualChannelActive; }, 5000, 0ms));
        settle();
        EXPECT_EQ(handler->meetingManager.state().kind(), MeetingSessionState::Kind::notMeeting);
        EXPECT_TRUE(logText().contains(QStringLiteral("ℹ️ Meeting switch rejected by server (") + code
            + QStringLiteral(": no meetings) — continuing in streaming mode [run=")));
    }

    // While stopping only an internal error is noted, for the stop's wait.
    handler->isStoppingRecording = true;
    ASSERT_TRUE(peer->sendLive(Peer::error(Peer::sttUnavailable, QStringLiteral("late"))));
    ASSERT_TRUE(peer->sendLive(Peer::error(Peer::internalError, QStringLiteral("late"))));
    ASSERT_TRUE(pump([&] { return handler->serverErrorDuringFinalization; }, 5000, 0ms));
    handler->isStoppingRecording = false;

    EXPECT_FALSE(seen<A::TranscriptionError>());
    EXPECT_TRUE(handler->messageStreamTask && !handler->messageStreamTask->isFinished());
    capture->feed(1);
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk")).size() == 2; }, 5000, 0ms));
    stopAndFinish();
}

TEST_F(RecordingSessionTest, CommandsLanguageAndOtherMessagesOfARunningSession)
{
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("de"));
    startLiveRun();
    const size_t before = actions.size();

    ASSERT_TRUE(peer->sendLive(Peer::commandProcessing()));
    ASSERT_TRUE(pump([&] { return seen<A::CommandProcessing>(); }, 5000, 0ms));
    EXPECT_TRUE(handler->isCommandProcessingInProgress);
    ASSERT_TRUE(peer->sendLive(Peer::commandDetected(QStringLiteral("make it formal"), 0.91)));
    ASSERT_TRUE(pump([&] { return seen<A::CommandDetected>(); }, 5000, 0ms));
    EXPECT_EQ(first<A::CommandDetected>()->commandText, QStringLiteral("make it formal"));
    EXPECT_EQ(first<A::CommandDetected>()->commandType, QStringLiteral("detected"));
    EXPECT_TRUE(handler->isCommandProcessingInProgress);
    ASSERT_TRUE(peer->sendLive(
        Peer::commandResult(QStringLiteral("Dear Sir"), QStringLiteral("hey you"), QStringLiteral("custom"))));
    ASSERT_TRUE(pump([&] { return seen<A::CommandResult>(); }, 5000, 0ms));
    EXPECT_FALSE(handler->isCommandProcessingInProgress);
    EXPECT_EQ(first<A::CommandResult>()->processedText, QStringLiteral("Dear Sir"));
    EXPECT_EQ(first<A::CommandResult>()->originalText, QStringLiteral("hey you"));

    ASSERT_TRUE(peer->sendLive(Peer::durationWarning(300'000, 1'200'000, QStringLiteral("warning"))));
    ASSERT_TRUE(pump([&] { return seen<A::DurationWarning>(); }, 5000, 0ms));
    EXPECT_EQ(first<A::DurationWarning>()->remainingMs, 300'000);
    EXPECT_EQ(first<A::DurationWarning>()->maxDurationMs, 1'200'000);
    EXPECT_EQ(first<A::DurationWarning>()->warningLevel, QStringLiteral("warning"));

    // Transcripts only stamp the run's first moments.
    ASSERT_TRUE(peer->sendLive(Peer::partial(QStringLiteral("secret words"))));
    ASSERT_TRUE(pump([&] { return handler->firstPartialTranscriptAt.has_value(); }, 5000, 0ms));
    const QDateTime firstPartial = *handler->firstPartialTranscriptAt;
    clock.advance(1s);
    QJsonObject final = Peer::final(QStringLiteral("more secret words"));
    QJsonObject data = final.value(QLatin1String("data")).toObject();
    data.insert(QStringLiteral("speaker"), QStringLiteral("S1"));
    data.insert(QStringLiteral("source_channel"), QStringLiteral("system"));
    final.insert(QStringLiteral("data"), data);
    ASSERT_TRUE(peer->sendLive(Peer::partial(QStringLiteral("secret"))));
    ASSERT_TRUE(peer->sendLive(final));
    ASSERT_TRUE(pump([&] { return handler->firstFinalTranscriptAt.has_value(); }, 5000, 0ms));
    EXPECT_EQ(handler->firstPartialTranscriptAt, firstPartial);

    // Language: confident, named, supported and new.
    struct LanguageRow {
        const char* code;
        double confidence;
        const char* primaryAfter;
    } languages[] = {
        {"fr", 0.69, "de"},
        {"multi", 0.95, "de"},
        {"", 0.95, "de"},
        {"xx", 0.95, "de"},
        {"de", 0.95, "de"},
        {"fr", 0.7, "fr"},
    };
    for (const LanguageRow& row : languages) {
        SCOPED_TRACE(row.code);
        const qsizetype detections = logText().count(QStringLiteral("📨 Language detected: "));
        ASSERT_TRUE(peer->sendLive(Peer::languageDetected(QString::fromLatin1(row.code), row.confidence)));
        ASSERT_TRUE(
            pump([&] { return logText().count(QStringLiteral("📨 Language detected: ")) > detections; }, 5000, 0ms));
        EXPECT_EQ(UserSettings::shared().primaryLanguage(), QString::fromLatin1(row.primaryAfter));
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("🌐 Auto-switching language: de → fr")));

    handler->meetingManager.midSessionDetected(QStringLiteral("Board"));
    handler->meetingManager.startedCapturing();
    ASSERT_TRUE(peer->sendLive(Peer::meetingModeActivated(12.5)));
    ASSERT_TRUE(pump(
        [&] { return handler->meetingManager.state().kind() == MeetingSessionState::Kind::confirmed; }, 5000, 0ms));
    EXPECT_EQ(handler->meetingManager.state().appName(), QStringLiteral("Board"));

    // Messages that change nothing.
    const size_t quietFrom = actions.size();
    ASSERT_TRUE(peer->sendLive(Peer::pong()));
    ASSERT_TRUE(peer->sendLive(Peer::message(QStringLiteral("something_new"))));
    ASSERT_TRUE(peer->sendLive(Peer::meetingTextUpdate(QStringLiteral("[A] hi"), QStringLiteral("hi"), 1)));
    ASSERT_TRUE(peer->sendLive(Peer::connected()));
    ASSERT_TRUE(pump([&] { return logText().contains(QStringLiteral("📨 Message: Connected")); }, 5000, 0ms));
    settle();
    EXPECT_EQ(actions.size(), quietFrom);
    EXPECT_GT(quietFrom, before);

    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("📨 FINAL transcript (ignored for v3 UI) [S1] ch=system: (17 characters)")));
    EXPECT_TRUE(log.contains(QStringLiteral("📨 Command result: type=custom preset=none processed=(8 characters)...")));
    for (const char* secret : {"secret", "make it formal", "Dear Sir", "hey you"})
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret;

    // A lost connection reaches the store with the text kept so far.
    ASSERT_TRUE(peer->dropLive());
    ASSERT_TRUE(pump([&] { return seen<A::ConnectionLost>(); }, 5000, 0ms));
    EXPECT_EQ(first<A::ConnectionLost>()->recoveredText, QStringLiteral("more secret words"));
    stopAndFinish();
}

TEST_F(RecordingSessionTest, DiarizationResultsReachTheirRecordOrWaitForTheMeeting)
{
    ModelContext& context = useModelStore();
    auto waiting = TranscriptionRecord::recordingInProgress(QStringLiteral("user-1"), std::nullopt, true);
    waiting->setStatus(QStringLiteral("diarizing"));
    waiting->setDiarizationTaskId(QStringLiteral("t-1"));
    auto failing = TranscriptionRecord::recordingInProgress(QStringLiteral("user-1"), std::nullopt, true);
    failing->setStatus(QStringLiteral("diarizing"));
    failing->setDiarizationTaskId(QStringLiteral("t-3"));
    context.insert(waiting);
    context.insert(failing);
    context.save();
    startLiveRun();
    const size_t before = actions.size();

    ASSERT_TRUE(peer->sendLive(Peer::diarizationComplete(QStringLiteral("t-1"), QStringLiteral("s"),
        {QStringLiteral("A"), QStringLiteral("B")}, QStringLiteral("plain"), QString(), QString())));
    ASSERT_TRUE(pump([&] { return waiting->speakerCount() == 2; }, 5000, 0ms));
    EXPECT_EQ(waiting->meetingSummary(), QString());
    EXPECT_EQ(waiting->meetingActionItems(), QString());

    handler->meetingDeferredFinalization = true;
    ASSERT_TRUE(peer->sendLive(Peer::diarizationComplete(QStringLiteral("t-2"), QStringLiteral("s2"),
        {QStringLiteral("A")}, QStringLiteral("later"), QString(), QStringLiteral("call back"))));
    ASSERT_TRUE(pump([&] { return handler->bufferedDiarizationResult.has_value(); }, 5000, 0ms));
    EXPECT_EQ(handler->bufferedDiarizationResult->taskId, QStringLiteral("t-2"));
    EXPECT_EQ(handler->bufferedDiarizationResult->summary, QString());
    EXPECT_EQ(handler->bufferedDiarizationResult->actionItems, QStringLiteral("call back"));
    EXPECT_EQ(handler->bufferedDiarizationResult->segments.size(), 1);
    handler->meetingDeferredFinalization = false;
    handler->bufferedDiarizationResult.reset();
    ASSERT_TRUE(peer->sendLive(Peer::diarizationComplete(
        QStringLiteral("t-9"), QStringLiteral("s9"), {QStringLiteral("A")}, QString(), QString(), QString())));
    ASSERT_TRUE(pump(
        [&] { return logText().contains(QStringLiteral("⚠️ diarization_complete for unknown task t-9 sid=s9")); },
        5000, 0ms));
    EXPECT_FALSE(handler->bufferedDiarizationResult);

    ASSERT_TRUE(peer->sendLive(Peer::diarizationFailed(QStringLiteral("t-3"), QStringLiteral("no speakers"))));
    ASSERT_TRUE(pump([&] { return failing->status() == QStringLiteral("completed"); }, 5000, 0ms));
    EXPECT_FALSE(failing->diarizationTaskId());
    EXPECT_EQ(actions.size(), before);
    stopAndFinish();
}

TEST_F(RecordingSessionTest, AccessTokenIsRefreshedOnlyWhenItExpiresWithinFiveSeconds)
{
    enum class Refresh { succeeds, unauthorized, offline };
    struct Row {
        const char* name;
        std::optional<QString> token;
        std::optional<qint64> expiresInMs;
        Refresh refresh;
        int refreshes;
        bool starts;
        bool asksForSignIn;
    } rows[] = {
        {"no token", std::nullopt, std::nullopt, Refresh::succeeds, 0, false, true},
        {"empty token, no expiry", QString(), std::nullopt, Refresh::succeeds, 0, true, false},
        {"expires in 5 s", QStringLiteral("t"), 5000, Refresh::succeeds, 1, true, false},
        {"expires in 5.001 s", QStringLiteral("t"), 5001, Refresh::succeeds, 0, true, false},
        {"expired", QStringLiteral("t"), -60'000, Refresh::succeeds, 1, true, false},
        {"refused account", QStringLiteral("t"), 1000, Refresh::unauthorized, 1, false, true},
        // The run records offline; the pending queue renews the token later.
        {"offline", QStringLiteral("t"), 1000, Refresh::offline, 1, true, false},
    };
    int signIns = 0;
    const auto observer = NotificationCenter::shared().observe(
        NotificationNames::authRequired, nullptr, [&](const Notification&) { ++signIns; });
    Refresh mode = Refresh::succeeds;
    handler->tokenRefresher = [&](std::shared_ptr<TokenStorageProtocol> storage) -> QCoro::Task<void> {
        ++refreshes;
        if (mode == Refresh::unauthorized)
            throw AuthError::serverError(QStringLiteral("401"), QStringLiteral("revoked"));
        if (mode == Refresh::offline)
            throw AuthError::networkError(QStringLiteral("offline"));
        storage->setAccessToken(QStringLiteral("fresh"));
        co_return;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        refreshes = 0;
        signIns = 0;
        mode = row.refresh;
        tokens->setAccessToken(row.token);
        tokens->setAccessTokenExpiresAt(
            row.expiresInMs ? std::optional<QDateTime>(clock.wallNow().addMSecs(*row.expiresInMs)) : std::nullopt);
        const int upgradesBefore = peer->liveUpgradeAttempts();
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>() || seen<A::RecordingFailed>(); }, 5000, 0ms));
        EXPECT_EQ(refreshes, row.refreshes);
        EXPECT_EQ(signIns, row.asksForSignIn ? 1 : 0);
        if (row.starts && row.refresh == Refresh::offline) {
            capture->feed(1);
            ASSERT_TRUE(pump([&] { return handler->isOfflineRecording; }, 5000, 0ms));
            EXPECT_FALSE(seen<A::RecordingFailed>());
            EXPECT_EQ(peer->liveUpgradeAttempts(), upgradesBefore);
            stopAndFinish();
        } else if (row.starts) {
            capture->feed(1);
            ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
            stopAndFinish();
        } else {
            EXPECT_TRUE(seen<A::RecordingFailed>());
            EXPECT_FALSE(seen<A::AudioCaptureStarted>());
            ASSERT_TRUE(pump([&] { return seen<A::Reset>() && store->activeTaskCount() == 0; }, 8000, 50ms));
        }
    }
    NotificationCenter::shared().removeObserver(observer);
}

// The reconnect waits ten seconds at most; the run then records offline.
TEST_F(RecordingSessionTest, ReconnectAfterARefusedUpgradeIsLimitedToTenSeconds)
{
    Script stalled;
    stalled.greet = false;
    peer->setLiveScripts({stalled});
    peer->refuseNextLiveUpgrades(401, 1);
    startRun();
    ASSERT_TRUE(pump([&] { return peer->liveUpgradeAttempts() == 2; }, 5000, 0ms));
    EXPECT_EQ(refreshes, 1);
    clock.advance(9900ms);
    settle();
    EXPECT_FALSE(seen<A::ConnectionLost>());
    ASSERT_TRUE(pump([&] { return seen<A::ConnectionLost>(); }, 8000, 20ms));
    EXPECT_TRUE(first<A::ConnectionLost>()->error.contains(QStringLiteral("Connection timeout (10s)")))
        << first<A::ConnectionLost>()->error.toStdString();
    EXPECT_FALSE(seen<A::RecordingFailed>());
    ASSERT_TRUE(pump([&] { return handler->isOfflineRecording; }, 5000, 0ms));
    stopAndFinish();
}

TEST_F(RecordingSessionTest, MicrophoneChoiceAndTheMeetingSwitchOffABluetoothInput)
{
    const AudioDevice headset {QStringLiteral("11"), QStringLiteral("Headset"), true};
    const AudioDevice usb {QStringLiteral("12"), QStringLiteral("USB Mic"), false};
    const AudioDevice internal {QStringLiteral("13"), QStringLiteral("Internal Mic"), false};
    const AudioDevice second {QStringLiteral("14"), QStringLiteral("Second Internal"), false};
    capture->transports = {{headset.id, AudioDeviceTransport::bluetooth}, {usb.id, AudioDeviceTransport::usb},
        {internal.id, AudioDeviceTransport::builtIn}, {second.id, AudioDeviceTransport::builtIn}};
    struct Row {
        const char* name;
        std::optional<QString> selected;
        bool meeting;
        QList<AudioDevice> devices;
        std::vector<std::optional<QString>> preferred;
        bool switched;
        const char* logged;
    } rows[] = {
        // No choice, or the system default: whatever was preferred before is let go.
        {"no choice", std::nullopt, false, {headset}, {std::nullopt}, false, nullptr},
        {"default", QStringLiteral("default"), false, {headset}, {std::nullopt}, false, nullptr},
        {"empty", QString(), false, {headset}, {std::nullopt}, false, nullptr},
        {"chosen, dictation", QStringLiteral("12"), false, {headset, usb}, {QStringLiteral("12")}, false,
            "🎙️ User-selected microphone: id=12"},
        {"default again after a choice", QStringLiteral("default"), false, {headset, usb}, {std::nullopt}, false,
            nullptr},
        {"meeting on a headset", QStringLiteral("12"), true, {headset, usb, internal, second},
            {QStringLiteral("12"), QStringLiteral("13")}, true,
            "🎙️ Switching to built-in mic 'Internal Mic' (id=13) for Meeting Mode"},
        {"meeting, no built-in", std::nullopt, true, {headset, usb}, {std::nullopt}, false,
            "⚠️ No built-in mic found — will use BT mic (audio quality may degrade)"},
        {"meeting on a USB input", std::nullopt, true, {{usb.id, usb.name, true}, internal}, {std::nullopt}, false,
            "🎙️ Default input 'USB Mic' is not Bluetooth — no mic switch needed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        capture->preferred.clear();
        capture->transportQueries = 0;
        capture->devices = row.devices;
        if (row.selected)
            UserDefaults::standard().setValue(QStringLiteral("selectedMicrophoneId"), *row.selected);
        else
            UserDefaults::standard().remove(QStringLiteral("selectedMicrophoneId"));
        UserSettings::shared().setMeetingMode(row.meeting ? MeetingModePreference::manual : MeetingModePreference::off);
        handler->meetingSignalsProvider = [] { return RecordingSideEffects::MeetingSignals {}; };
        store->send(A::setMeetingPreConfirmed(row.meeting));
        startLiveRun();
        EXPECT_EQ(capture->preferred, row.preferred);
        EXPECT_EQ(handler->didSwitchMicForDualChannel, row.switched);
        if (!row.meeting) {
            EXPECT_EQ(capture->transportQueries, 0);
        }
        if (row.logged) {
            EXPECT_TRUE(logText().contains(QString::fromUtf8(row.logged)));
        }
        stopAndFinish();
        store->send(A::setMeetingPreConfirmed(false));
    }

    // Giving the input back happens once.
    capture->preferred.clear();
    handler->didSwitchMicForDualChannel = true;
    auto restore = [&]() -> QCoro::Task<void> {
        co_await handler->restoreMicIfSwitched();
        co_await handler->restoreMicIfSwitched();
    };
    auto restoring = restore();
    settle();
    EXPECT_EQ(capture->preferred, (std::vector<std::optional<QString>> {std::nullopt}));
    EXPECT_FALSE(handler->didSwitchMicForDualChannel);
}

TEST_F(RecordingSessionTest, RunsEndedAtTheSessionLimitEndAtWarningLevelUnderTheirOwnReason)
{
    // The service caps the session.
    startLiveRun();
    QString runId = *handler->recordingRunId;
    ASSERT_TRUE(peer->sendLive(Peer::durationLimit(Peer::durationLimitReached,
        {{QStringLiteral("elapsed_ms"), 1'200'500}, {QStringLiteral("max_duration_min"), 20}})));
    ASSERT_TRUE(pump([&] { return seen<A::DurationLimitReached>() && store->activeTaskCount() == 0; }, 5000, 0ms));
    QString line = runEndLine(runId);
    EXPECT_TRUE(line.contains(QStringLiteral("reason=session_limit(DURATION_LIMIT_REACHED) "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("] [WARN] [Recording]"))) << line.toStdString();
    store->send(A::reset());
    settle();

    // The client's own guard stops the run at the limit the service announced.
    actions.clear();
    Script shortLimit = Peer::defaultLiveScript();
    shortLimit.onFrame[0].second = {Peer::Step::json(Peer::sessionStarted(QStringLiteral("short"), 120'000))};
    peer->setLiveScripts({shortLimit});
    startLiveRun();
    runId = *handler->recordingRunId;
    ASSERT_TRUE(pump([&] { return handler->sessionLimitTask.has_value(); }, 5000, 0ms));
    ASSERT_TRUE(pump([&] { return seen<A::StopRecording>(); }, 8000, 1s));
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && store->activeTaskCount() == 0; }, 8000));
    EXPECT_TRUE(logText().contains(
        QStringLiteral("⏰ Session limit reached (120s, meeting: false) — auto-stopping [run=") + runId));
    line = runEndLine(runId);
    EXPECT_TRUE(line.contains(QStringLiteral("reason=session_limit(client_timer) "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("] [WARN] [Recording]"))) << line.toStdString();

    // A stop by the user in the next run is the plain completed stop again.
    actions.clear();
    startLiveRun();
    runId = *handler->recordingRunId;
    stopAndFinish();
    line = runEndLine(runId);
    EXPECT_TRUE(line.contains(QStringLiteral("reason=completed(stop) "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("] [INFO] [Recording]"))) << line.toStdString();
}

TEST_F(RecordingSessionTest, ACancelWhileTheMeetingStartAsksAboutDevicesOpensNoCapture)
{
    const AudioDevice headset {QStringLiteral("11"), QStringLiteral("Headset"), true};
    capture->devices = {headset};
    capture->transports = {{headset.id, AudioDeviceTransport::bluetooth}};
    capture->holdTransport = true;
    UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
    handler->meetingSignalsProvider = [] { return RecordingSideEffects::MeetingSignals {}; };
    store->send(A::setMeetingPreConfirmed(true));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return capture->transportQueries == 1; }, 5000, 0ms));
    store->send(A::cancelRecording());
    settle();
    capture->holdTransport = false;
    capture->transportGate.set();
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && store->activeTaskCount() == 0; }, 5000, 0ms));
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_EQ(capture->starts, 0);
    EXPECT_FALSE(seen<A::AudioCaptureStarted>());
    store->send(A::setMeetingPreConfirmed(false));
}

TEST_F(RecordingSessionTest, TheLastShortChunkReachesTheBackupOnTheRoadsThatEndARunAtOnce)
{
    // The capture hands over its last, short chunk when it is stopped.
    capture->tailOnStop = true;
    Script stalled;
    stalled.greet = false;
    struct Row {
        const char* name;
        std::function<void()> end;
    } rows[] = {
        {"the service's session limit",
            [&] {
                ASSERT_TRUE(peer->sendLive(Peer::error(Peer::durationLimitReached, QStringLiteral("{}"))));
                ASSERT_TRUE(
                    pump([&] { return seen<A::DurationLimitReached>() && store->activeTaskCount() == 0; }, 5000, 0ms));
                store->send(A::reset());
            }},
        {"a fatal service error",
            [&] {
                ASSERT_TRUE(peer->sendLive(Peer::error(Peer::sttUnavailable, QStringLiteral("down"))));
                ASSERT_TRUE(pump([&] { return seen<A::Reset>() && store->activeTaskCount() == 0; }, 8000, 50ms));
            }},
        {"a start that goes offline",
            [&] {
                clock.advance(10s); // the connect limit
                ASSERT_TRUE(pump([&] { return handler->isOfflineRecording; }, 8000, 50ms));
                store->send(A::stopRecording());
                ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && store->activeTaskCount() == 0; },
                    8000, 50ms));
            }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        const bool live = std::string(row.name) != "a start that goes offline";
        peer->setLiveScripts({live ? Peer::defaultLiveScript() : stalled});
        if (live)
            startLiveRun();
        else
            startRun();
        capture->feed(2);
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 3; }, 5000, 0ms));
        const QString backupId = handler->audioFileWriter->recordingId();
        row.end();
        settle();
        const auto kept = AudioFileWriter::readMetadata(backupId);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->chunkCount, 4);
        EXPECT_EQ(kept->totalBytes, 3 * 3200 + 1600);
        EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    }
}

TEST_F(RecordingSessionTest, AMicrophoneThatStopsMidRunEndsItAsACaptureFailureKeepingWhatItHad)
{
    useModelStore();
    startLiveRun();
    capture->feed(3);
    // The service answers the audio with a partial text.
    ASSERT_TRUE(
        pump([&] { return !client->bestAvailableText().isEmpty() && handler->observedAudioChunks == 4; }, 5000, 0ms));
    const QString runId = *handler->recordingRunId;
    const QString backupId = handler->audioFileWriter->recordingId();
    const QString received = client->bestAvailableText();
    ASSERT_FALSE(received.isEmpty());

    // The device goes away: its stream ends though nobody stopped it.
    capture->producer.finish();
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 5000, 0ms));
    const auto failedAt = clock.now();
    EXPECT_EQ(first<A::AudioCaptureFailed>()->message,
        QStringLiteral("Microphone lost. The recording is in your history."));
    EXPECT_EQ(store->state().status.kind(), RecordingState::Status::Kind::error);
    EXPECT_FALSE(handler->messageStreamTask.has_value());
    EXPECT_FALSE(handler->audioStreamTask.has_value());
    EXPECT_FALSE(handler->isStoppingRecording);
    EXPECT_FALSE(client->isConnected());
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("🧯 Aborting recording: the microphone stopped delivering audio (the "
                                            "device or the sound server went away) [run=")
        + runId));
    const QString line = runEndLine(runId);
    EXPECT_TRUE(line.contains(QStringLiteral("reason=audio_capture_lost "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("] [ERROR] [Recording]"))) << line.toStdString();

    // What was recorded waits for the pending queue, with the text received so far.
    const auto pending = AudioFileWriter::readMetadata(backupId);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->chunkCount, 4);
    EXPECT_EQ(pending->reason, QStringLiteral("audio_capture_lost"));
    const auto saved = records();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front()->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    EXPECT_EQ(saved.front()->text(), received);
    EXPECT_EQ(saved.front()->pendingAudioId(), std::optional<QString>(backupId));

    ASSERT_TRUE(pump([&] { return seen<A::Reset>() && store->activeTaskCount() == 0; }, 8000, 50ms));
    EXPECT_GE(clock.now() - failedAt, 3s);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());

    // The microphone is back: the next run records.
    actions.clear();
    startLiveRun();
    stopAndFinish();
}

// A microphone lost while the run has no backup (its writer could not start):
// the text the service sent goes into the history all the same, and the run
// ends as a run ends: its meeting monitor stops and the recording is announced
// as stopped (so that a toggle hotkey's next press starts a run).
TEST_F(RecordingSessionTest, AMicrophoneLostWithoutABackupSavesTheReceivedTextAndEndsTheRun)
{
    useModelStore();
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    handler->meetingDetector = std::make_shared<FakeMeetingDetector>();
    int stopped = 0;
    const NotificationCenter::Token observer
        = NotificationCenter::shared().observe(PendingTranscriptionManager::realTimeRecordingStoppedNotification,
            nullptr, [&](const Notification&) { ++stopped; });
    const auto removeObserver = qScopeGuard([&] { NotificationCenter::shared().removeObserver(observer); });
    startLiveRun();
    ASSERT_TRUE(handler->meetingMonitorTask);
    const TaskHandle monitor = *handler->meetingMonitorTask;
    // The run records without a backup, as when its writer could not start.
    handler->audioFileWriter->deleteFiles();
    handler->audioFileWriter.reset();
    capture->feed(3);
    ASSERT_TRUE(
        pump([&] { return !client->bestAvailableText().isEmpty() && handler->observedAudioChunks == 4; }, 5000, 0ms));
    const QString received = client->bestAvailableText();

    capture->producer.finish();
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 5000, 0ms));
    EXPECT_EQ(first<A::AudioCaptureFailed>()->message,
        QStringLiteral("Microphone lost. The recording is in your history."));
    const auto saved = records();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front()->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
    EXPECT_EQ(saved.front()->text(), received);
    EXPECT_FALSE(saved.front()->pendingAudioId());
    EXPECT_FALSE(handler->meetingMonitorTask.has_value());
    EXPECT_TRUE(pump([&] { return monitor.isFinished(); }, 2000, 0ms));
    EXPECT_EQ(stopped, 1);
    ASSERT_TRUE(pump([&] { return seen<A::Reset>() && store->activeTaskCount() == 0; }, 8000, 50ms));
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
}

// A run aborted with no backup and no text keeps nothing: its empty record
// leaves the history at once (before the error's pause ends), not at the
// next launch, whichever road aborted it.
TEST_F(RecordingSessionTest, AnAbortedRunWithoutBackupOrTextLeavesNoRecordBehind)
{
    useModelStore();
    // A session that starts and never sends text.
    Script quiet;
    quiet.onFrame = {{QStringLiteral("start_session"),
        {Peer::Step::json(Peer::sessionStarted(QStringLiteral("quiet-session"), 1'200'000))}}};
    peer->setLiveScripts({quiet});
    enum class Road { microphoneLost, fatalError };
    for (const Road road : {Road::microphoneLost, Road::fatalError}) {
        SCOPED_TRACE(road == Road::microphoneLost ? "the microphone lost" : "a fatal service error");
        actions.clear();
        ASSERT_NO_FATAL_FAILURE(startLiveRun());
        ASSERT_TRUE(pump([&] { return handler->activeRecordId.has_value(); }, 5000, 0ms));
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records().front()->status(), QString::fromLatin1(TranscriptionRecord::StatusRecording));
        // The run records without a backup, as when its writer could not start.
        handler->audioFileWriter->deleteFiles();
        handler->audioFileWriter.reset();
        if (road == Road::microphoneLost) {
            capture->producer.finish();
            ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 5000, 0ms));
        } else {
            ASSERT_TRUE(peer->sendLive(Peer::error(Peer::internalError, QStringLiteral("boom"))));
            ASSERT_TRUE(pump([&] { return seen<A::TranscriptionError>(); }, 5000, 0ms));
        }
        EXPECT_TRUE(pump([&] { return records().empty(); }, 2000, 0ms)) << records().front()->status().toStdString();
        EXPECT_FALSE(seen<A::Reset>()) << "ended only after the error's pause";
        ASSERT_TRUE(pump([&] { return seen<A::Reset>() && store->activeTaskCount() == 0; }, 8000, 50ms));
        EXPECT_TRUE(records().empty());
    }
}

// A quit while an abort road shows its error for three seconds: the store is
// stopped and its owners let go of it and of the handler, as the quit does.
// The pause ends with the stream nobody reads: the handler goes at once, the
// clock standing still.
TEST_F(RecordingSessionTest, AQuitDuringAnAbortsPauseLetsTheHandlerGoAtOnce)
{
    const struct Row {
        const char* name;
        bool microphoneLost; // else the microphone never delivers
    } rows[] = {{"the microphone lost mid-run", true}, {"no audio at all", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!handler) {
            handler = std::make_shared<RecordingSideEffects>(
                capture, client, nullptr, tokens, permissions, nullptr, nullptr, nullptr);
            store = makeRecordingStore(handler, actions);
        }
        actions.clear();
        if (row.microphoneLost) {
            ASSERT_NO_FATAL_FAILURE(startLiveRun());
            capture->producer.finish();
            ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 5000, 0ms));
        } else {
            store->send(A::startRecording());
            ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
            ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 5000, 5ms));
        }
        settle();
        const auto pausedAt = clock.now();

        store->stop();
        const std::weak_ptr<RecordingSideEffects> released = handler;
        store.reset();
        handler.reset();
        EXPECT_TRUE(pump([&] { return released.expired(); }, 2000, 0ms)) << "the pause still holds the handler";
        EXPECT_EQ(clock.now(), pausedAt);
        EXPECT_FALSE(seen<A::Reset>());
        // Only a failed expectation leaves a pause behind: it ends here.
        for (int i = 0; i < 10 && !released.expired(); ++i) {
            clock.advance(1s);
            settle();
        }
    }
}

TEST_F(RecordingSessionTest, BluetoothTestNeedsANumberAndABluetoothTransport)
{
    capture->transports = {{QStringLiteral("1"), AudioDeviceTransport::bluetooth},
        {QStringLiteral("2"), AudioDeviceTransport::usb}, {QStringLiteral("3"), AudioDeviceTransport::builtIn}};
    struct Row {
        const char* id;
        bool bluetooth;
        bool asked;
    } rows[] = {
        {"1", true, true},
        {"2", false, true},
        {"3", false, true},
        {"9", false, true},
        {"", false, false},
        {"1a", false, false},
        {"-1", false, false},
        {"4294967296", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        capture->transportQueries = 0;
        std::optional<bool> answer;
        auto ask
            = [&]() -> QCoro::Task<void> { answer = co_await handler->isBluetoothDevice(QString::fromLatin1(row.id)); };
        auto asking = ask();
        ASSERT_TRUE(pump([&] { return answer.has_value(); }, 1000, 0ms));
        EXPECT_EQ(*answer, row.bluetooth);
        EXPECT_EQ(capture->transportQueries, row.asked ? 1 : 0);
    }
}

TEST_F(RecordingSessionTest, AMeetingLimitDoesNotGovernALaterRun)
{
    Script meetingLength = Peer::defaultLiveScript();
    meetingLength.onFrame[0].second = {Peer::Step::json(Peer::sessionStarted(QStringLiteral("long"), 7'200'000))};
    Script unlimited = Peer::defaultLiveScript();
    unlimited.onFrame[0].second = {Peer::Step::json(Peer::sessionStarted(QStringLiteral("plain")))};
    peer->setLiveScripts({meetingLength, unlimited});
    startLiveRun();
    EXPECT_EQ(handler->serverSessionLimitSeconds, 7200.0);
    stopAndFinish();
    actions.clear();
    startLiveRun();
    EXPECT_FALSE(handler->serverSessionLimitSeconds.has_value());
    // The dispatcher starts the timer once the store has the session start.
    ASSERT_TRUE(pump([&] { return logText().contains(QStringLiteral("⏰ Session limit timer started: 1200s (server=nil, meeting=false)")); },
        5000, 0ms));
    EXPECT_TRUE(logText().contains(QStringLiteral("⏰ Session limit timer started: 7200s (server=7200s, meeting=false)")));
    stopAndFinish();
}

TEST_F(RecordingSessionTest, TheTimerOfARunTheServiceEndedDoesNotReachTheNextRun)
{
    Script shortLimit = Peer::defaultLiveScript();
    shortLimit.onFrame[0].second = {Peer::Step::json(Peer::sessionStarted(QStringLiteral("short"), 120'000))};
    peer->setLiveScripts({shortLimit, unansweredSession()});
    startLiveRun();
    ASSERT_TRUE(handler->sessionLimitTask);
    ASSERT_TRUE(peer->sendLive(Peer::error(Peer::durationLimitReached, QStringLiteral("{}"))));
    ASSERT_TRUE(pump([&] { return seen<A::DurationLimitReached>() && store->activeTaskCount() == 0; }, 5000, 0ms));
    store->send(A::reset());
    settle();

    // The next run starts within the old timer's second and waits for its session.
    actions.clear();
    startRun();
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("start_session"), 1).size() == 1; }, 5000, 0ms));
    for (int i = 0; i < 5; ++i) {
        clock.advance(1s);
        capture->feed(1);
        settle();
    }
    EXPECT_FALSE(seen<A::ShowSessionTimeLimitWarning>());
    EXPECT_FALSE(seen<A::StopRecording>());
    // The next run's session starts, so its stop does not wait out a late start.
    ASSERT_TRUE(peer->sendLive(Peer::sessionStarted(QStringLiteral("next"))));
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    stopAndFinish(true, 1);
}

TEST_F(RecordingSessionTest, SessionLengthTimerWarnsFiveMinutesAheadAndStopsAtTheLimit)
{
    struct Row {
        const char* name;
        MeetingModePreference mode;
        std::optional<double> server;
        double warnAt;
        double stopAt;
    } rows[] = {
        {"dictation", MeetingModePreference::off, std::nullopt, 900, 1200},
        {"meeting preference", MeetingModePreference::manual, std::nullopt, 6900, 7200},
        {"no server limit given", MeetingModePreference::off, 0.0, 900, 1200},
        {"short server limit", MeetingModePreference::off, 120.0, 1, 120},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings::shared().setMeetingMode(row.mode);
        RecordingSideEffects::ActionStream stream;
        handler->startRecordingContinuation = stream.continuation();
        handler->serverSessionLimitSeconds = row.server;
        std::vector<std::pair<double, A>> received;
        const auto start = clock.now();
        auto reader = [&]() -> QCoro::Task<void> {
            while (auto action = co_await stream.next())
                received.emplace_back(std::chrono::duration<double>(clock.now() - start).count(), *action);
        };
        auto reading = reader();
        store->send(A::sessionStarted(QStringLiteral("s"), false, std::nullopt));
        ASSERT_TRUE(pump([&] { return received.size() == 2; }, 20000, 5s));
        EXPECT_TRUE(received[0].second.is<A::ShowSessionTimeLimitWarning>());
        EXPECT_NEAR(received[0].first, row.warnAt, 5);
        EXPECT_TRUE(received[1].second.is<A::StopRecording>());
        EXPECT_NEAR(received[1].first, row.stopAt, 5);
        // Once each: the timer has ended.
        clock.advance(60s);
        settle();
        EXPECT_EQ(received.size(), 2u);
        handler->startRecordingContinuation->finish();
        handler->startRecordingContinuation.reset();
        settle();
    }
}

TEST_F(RecordingSessionTest, MeetingMonitorStartsOnlyForADictationThatCouldBecomeAMeeting)
{
    const auto detector = std::make_shared<FakeMeetingDetector>();
    struct Row {
        const char* name;
        MeetingModePreference mode;
        bool withDetector;
        bool confirmed;
        bool switchedMidSession;
        bool starts;
    } rows[] = {
        {"meeting mode off", MeetingModePreference::off, true, false, false, false},
        {"no detector", MeetingModePreference::manual, false, false, false, false},
        {"already a meeting", MeetingModePreference::manual, true, true, false, false},
        {"switched mid-session", MeetingModePreference::automatic, true, false, true, false},
        {"a dictation", MeetingModePreference::automatic, true, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings::shared().setMeetingMode(row.mode);
        handler->meetingDetector = row.withDetector ? detector : nullptr;
        handler->meetingManager.reset();
        if (row.confirmed) {
            handler->meetingManager.midSessionDetected(QStringLiteral("Board"));
            handler->meetingManager.serverConfirmed();
        }
        handler->didSwitchToDualChannelMidSession = row.switchedMidSession;
        handler->startMeetingMonitorIfNeeded();
        EXPECT_EQ(handler->meetingMonitorTask.has_value(), row.starts);
        EXPECT_EQ(handler->meetingSwitchAcceptedObserver.has_value(), row.starts);
        EXPECT_EQ(handler->meetingSwitchDeclinedObserver.has_value(), row.starts);
        // A started monitor holds the handler while it runs: stopped again here.
        if (handler->meetingMonitorTask)
            handler->meetingMonitorTask->cancel();
    }

    // A monitor that runs is kept when the session starts again.
    AsyncEvent release;
    const TaskHandle running = TaskHandle::start([release](CancellationToken) -> QCoro::Task<void> { co_await release; });
    handler->meetingMonitorTask = running;
    handler->startMeetingMonitorIfNeeded();
    ASSERT_TRUE(handler->meetingMonitorTask);
    EXPECT_FALSE(handler->meetingMonitorTask->isFinished());
    release.set();
    settle();
    EXPECT_TRUE(running.isFinished());
    NotificationCenter::shared().removeObserver(*handler->meetingSwitchAcceptedObserver);
    NotificationCenter::shared().removeObserver(*handler->meetingSwitchDeclinedObserver);
    handler->meetingSwitchAcceptedObserver.reset();
    handler->meetingSwitchDeclinedObserver.reset();
}

TEST_F(RecordingSessionTest, MeetingSwitchAnswersReachTheHandlerOnceWhileSubscribed)
{
    handler->subscribeMeetingSwitchNotifications();
    const auto accepted = handler->meetingSwitchAcceptedObserver;
    handler->subscribeMeetingSwitchNotifications();
    EXPECT_EQ(handler->meetingSwitchAcceptedObserver, accepted);
    // The log is the whole process's: only what this test adds is counted.
    const qsizetype logBefore = logText().size();
    NotificationCenter::shared().post(NotificationNames::meetingSwitchAccepted);
    settle();
    EXPECT_EQ(logText().mid(logBefore).count(QStringLiteral("[V3] User accepted meeting switch")), 1);
    NotificationCenter::shared().post(NotificationNames::meetingSwitchDeclined);
    settle();
    EXPECT_TRUE(handler->userDeclinedMeetingThisSession);

    NotificationCenter::shared().removeObserver(*handler->meetingSwitchAcceptedObserver);
    NotificationCenter::shared().removeObserver(*handler->meetingSwitchDeclinedObserver);

    // Gone with the handler: an answer then does nothing.
    auto detached = std::make_shared<RecordingSideEffects>(
        capture, client, nullptr, tokens, permissions, nullptr, nullptr, nullptr);
    detached->subscribeMeetingSwitchNotifications();
    const auto token = *detached->meetingSwitchDeclinedObserver;
    const auto acceptedToken = *detached->meetingSwitchAcceptedObserver;
    detached.reset();
    NotificationCenter::shared().post(NotificationNames::meetingSwitchDeclined);
    settle();
    NotificationCenter::shared().removeObserver(token);
    NotificationCenter::shared().removeObserver(acceptedToken);
}

TEST_F(RecordingSessionTest, FeedbackCuesFollowThePlaySoundSetting)
{
    std::vector<float>& volumes = soundVolumes;
    volumes.clear();
    handler->playStartSound();
    handler->playStopSound();
    handler->playCancelSound();
    EXPECT_EQ(volumes, (std::vector<float> {0.3f, 0.3f, 0.5f}));
    QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("🔊 Played start sound (Pop, volume 0.3)")));
    EXPECT_TRUE(log.contains(QStringLiteral("🔊 Played cancel sound (Basso, volume 0.5)")));

    UserSettings::shared().set(false, QStringLiteral("playSound"));
    handler->playStartSound();
    handler->playStopSound();
    handler->playCancelSound();
    EXPECT_EQ(volumes.size(), 3u);
    log = logText();
    for (const char* line : {"🔇 Start sound skipped (disabled in settings)",
             "🔇 Stop sound skipped (disabled in settings)", "🔇 Cancel sound skipped (disabled in settings)"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;
    settle();
    EXPECT_EQ(SoundPlayer::shared().playingCount(), 0);
}

TEST_F(RecordingSessionTest, TwoChannelEntryStartsBothChannelsOrFallsBackToTheMicrophone)
{
    RecordingSideEffects::ActionStream stream;
    std::vector<A> received;
    auto reader = [&]() -> QCoro::Task<void> {
        while (auto action = co_await stream.next())
            received.push_back(*action);
    };
    auto reading = reader();

    Channel<AudioChunk> micOnly;
    handler->startMergedAudioStreaming(std::move(micOnly), stream.continuation());
    EXPECT_TRUE(
        logText().contains(QStringLiteral("⚠️ No system audio stream available, falling back to mic only")));
    ASSERT_TRUE(handler->audioStreamTask);
    EXPECT_FALSE(handler->systemAudioStreamTask);
    handler->audioStreamTask->cancel();

    Channel<AudioChunk> mic;
    Channel<AudioChunk> system;
    const auto micIn = mic.continuation();
    const auto systemIn = system.continuation();
    handler->pendingSystemStream = std::move(system);
    handler->startMergedAudioStreaming(std::move(mic), stream.continuation());
    EXPECT_FALSE(handler->pendingSystemStream);
    ASSERT_TRUE(handler->audioStreamTask);
    ASSERT_TRUE(handler->systemAudioStreamTask);
    EXPECT_TRUE(
        logText().contains(QStringLiteral("🎵 Starting merged audio streaming (mic + system) with noise gate [run=?]")));
    micIn.yield(
        AudioChunk(0, QByteArray(3200, '\0'), QDateTime::currentDateTimeUtc(), 0.2f, QStringLiteral("microphone")));
    systemIn.yield(
        AudioChunk(0, QByteArray(3200, '\0'), QDateTime::currentDateTimeUtc(), 0.4f, QStringLiteral("system")));
    ASSERT_TRUE(pump([&] { return received.size() == 2; }, 2000, 0ms));
    EXPECT_EQ(handler->bufferedAudioChunks.size(), 1); // no session yet: held back like a dictation's
    const bool sawSystemLevel
        = std::any_of(received.begin(), received.end(), [](const A& a) { return a.is<A::SystemAudioLevelUpdated>(); });
    EXPECT_TRUE(sawSystemLevel);
    handler->audioStreamTask->cancel();
    handler->systemAudioStreamTask->cancel();
    stream.continuation().finish();
    settle();
}

// Holds: a connection that closes or breaks before the service's final answer
// ends the stop's wait for that answer at once (the test clock stands still):
// the run keeps its recording for later, once, and the pill leaves
// "processing" with the saved hint; a connection lost before the key-up keeps
// the recording the offline way. A final answer that arrives is taken as
// before, whether the service closes the connection after it or the client does.
// A two-channel meeting, whose stop returns the pill to idle at once and waits
// for the answer afterwards, ends that wait at once the same way: its record
// and its backup (both channels) are kept pending for the queue, as a meeting
// and dated at the press.
TEST_F(RecordingSessionTest, AConnectionEndingBeforeTheFinalAnswerEndsTheStopAtOnce)
{
    using Step = Peer::Step;
    useModelStore();
    // A meeting's ending looks its speakers up at the test peer, which has none.
    files = std::make_unique<TranscriptionFileClient>(
        tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); });
    handler->fileClient = files.get();
    service.routePrefix(
        "GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(200, QJsonObject {{"status", "error"}})});
    const auto systemAudio = std::make_shared<FakeSystemAudio>();
    const auto meetingModeOff = qScopeGuard([] { UserSettings::shared().setMeetingMode(MeetingModePreference::off); });
    int savedPosts = 0;
    const NotificationCenter::Token observer
        = NotificationCenter::shared().observe(PendingTranscriptionManager::pendingRecordingSavedNotification, nullptr,
            [&](const Notification&) { ++savedPosts; });
    const auto removeObserver = qScopeGuard([&] { NotificationCenter::shared().removeObserver(observer); });
    const QString answer = QStringLiteral("Hello there");
    const QList<Step> answered
        = {Step::json(Peer::final(answer)), Step::json(Peer::sessionEnded(QStringLiteral("s-1")))};
    struct Row {
        const char* name;
        QList<Step> onEndSession; // what the service does at end_session
        bool closeBeforeKeyUp; // the service closes the connection while the run records
        const char* reason; // of the recording's backup afterwards
        const char* status; // of the run's record
        bool savedHint; // the pill shows the saved hint after the run
        const char* logged; // how the wait for the answer ended
        bool meeting = false; // a two-channel meeting, its ending deferred
        bool closeWhileStopping = false; // the service closes while the microphone closes, before end_session
    } rows[] = {
        {"closed after end_session, before its answer", {Step::closeWith(1000)}, false, "empty_text_from_server",
            "pending_transcription", true, "⚠️ WebSocket disconnected while waiting for session_ended"},
        {"dropped after end_session, before its answer", {Step::dropConnection()}, false, "empty_text_from_server",
            "pending_transcription", true, "⚠️ WebSocket disconnected while waiting for session_ended"},
        {"closed before the key-up", {}, true, "offline_recording_stopped", "pending_transcription", false,
            "reason=completed(offline_stop)"},
        {"answered, then closed by the service", answered + QList<Step> {Step::closeWith(1000)}, false, "completed",
            "completed", true, "✅ session_ended received"},
        {"answered, then closed by the client", answered, false, "completed", "completed", true,
            "✅ session_ended received"},
        {"meeting closed after end_session, before its answer", {Step::closeWith(1000)}, false,
            "connection_lost_before_session_ended", "pending_transcription", true,
            "⚠️ Connection lost before session_ended — stopped meeting kept pending for later", true},
        {"meeting dropped after end_session, before its answer", {Step::dropConnection()}, false,
            "connection_lost_before_session_ended", "pending_transcription", true,
            "⚠️ Connection lost before session_ended — stopped meeting kept pending for later", true},
        {"meeting closed while its stop closes the microphone", {}, false, "connection_lost_before_session_ended",
            "pending_transcription", true,
            "⚠️ Connection lost before session_ended — stopped meeting kept pending for later", true, true},
        {"meeting answered, then closed by the service", answered + QList<Step> {Step::closeWith(1000)}, false,
            "completed", "completed", true, "✅ session_ended received — triggering deferred meeting finalization",
            true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings::shared().setMeetingMode(row.meeting ? MeetingModePreference::manual : MeetingModePreference::off);
        if (row.meeting) {
            // Confirmed ahead, with headphones carrying the computer's audio.
            handler->meetingSignalsProvider = [] { return RecordingSideEffects::MeetingSignals {}; };
            handler->systemAudioServiceFactory = [systemAudio] { return systemAudio; };
            store->send(A::setMeetingPreConfirmed(true));
        }
        Script script;
        script.onFrame = {{QStringLiteral("start_session"), {Step::json(Peer::sessionStarted(QStringLiteral("s-1")))}},
            {QStringLiteral("end_session"), row.onEndSession}};
        peer->setLiveScripts({script});
        actions.clear();
        savedPosts = 0;
        const qsizetype logFrom = logText().size();
        QSet<QUuid> earlier;
        for (const auto& record : records())
            earlier.insert(record->id());
        const QDateTime pressedAt = clock.wallNow();
        startLiveRun();
        const int connection = int(peer->connections(Peer::livePath).size()) - 1;
        capture->feed(2);
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 3; }, 5000, 0ms));
        const QString backupId = handler->audioFileWriter->recordingId();
        QString systemId;
        if (row.meeting) {
            ASSERT_TRUE(handler->isDualChannelActive && handler->systemAudioFileWriter);
            systemId = handler->systemAudioFileWriter->recordingId();
            systemAudio->feed(2);
            ASSERT_TRUE(pump([&] { return handler->systemAudioFileWriter->chunkCount() == 2; }, 5000, 0ms));
            clock.advance(2s); // the meeting's record and backup keep the press's date
        }
        if (row.closeBeforeKeyUp) {
            ASSERT_TRUE(peer->closeLive(1000));
            ASSERT_TRUE(
                pump([&] { return store->state().status == RecordingState::Status::recordingOffline(); }, 5000, 0ms));
            EXPECT_EQ(store->state().pillState().text, QStringLiteral("⏳ Recording continues..."));
            capture->feed(2); // the recording goes on into its file
            ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 5; }, 5000, 0ms));
        }

        const auto stoppedAt = clock.now();
        capture->holdStop = row.closeWhileStopping;
        const int stopsBefore = capture->stops;
        store->send(A::stopRecording());
        if (row.closeWhileStopping) {
            ASSERT_TRUE(pump([&] { return capture->stops > stopsBefore; }, 5000, 0ms));
            ASSERT_TRUE(peer->closeLive(1000));
            ASSERT_TRUE(pump([&] { return !client->isConnected(); }, 5000, 0ms));
            capture->holdStop = false;
            capture->stopGate.set();
        }
        // A meeting's run ends at once; the wait for its answer follows.
        const auto ended = [&] {
            return store->activeTaskCount() == 0
                && (row.meeting ? seen<A::ShowMeetingProcessingHint>() && !handler->meetingDeferredFinalization
                                : seen<A::RecordingCompleted>());
        };
        ASSERT_TRUE(pump(ended, 8000, 0ms)) << "the stop still waits; pill: " << int(store->state().pillState().kind);
        EXPECT_EQ(clock.now(), stoppedAt) << "the stop waited on the clock";
        EXPECT_EQ(store->state().pillState().kind, PillVisualState::Kind::idle);
        EXPECT_EQ(store->state().savedToHistoryHintVisible, row.savedHint);
        EXPECT_TRUE(logText().mid(logFrom).contains(QString::fromUtf8(row.logged)));
        EXPECT_EQ(sent(QStringLiteral("end_session"), connection).size(),
            row.closeBeforeKeyUp || row.closeWhileStopping ? 0 : 1);

        // One record and one backup, kept for later exactly when no answer came.
        // (An answered meeting's backup is done once its speakers were looked
        // up, between tries on the clock.)
        const bool kept = QLatin1String(row.status) == QLatin1String("pending_transcription");
        std::optional<PendingAudioMetadata> metadata;
        EXPECT_TRUE(pump(
            [&] {
                metadata = AudioFileWriter::readMetadata(backupId);
                return metadata && metadata->reason == QLatin1String(row.reason);
            },
            8000, row.meeting && !kept ? 1s : 0ms));
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->reason, QLatin1String(row.reason));
        std::vector<std::shared_ptr<TranscriptionRecord>> added;
        for (const auto& candidate : records())
            if (!earlier.contains(candidate->id()))
                added.push_back(candidate);
        ASSERT_EQ(added.size(), 1u);
        const std::shared_ptr<TranscriptionRecord>& record = added.front();
        EXPECT_EQ(record->status(), QLatin1String(row.status));
        EXPECT_EQ(savedPosts, kept ? 1 : 0);
        if (kept) {
            EXPECT_EQ(record->pendingAudioId(), backupId);
        } else {
            EXPECT_EQ(record->text(), answer);
        }
        if (row.meeting) {
            EXPECT_TRUE(record->isMeetingMode());
            EXPECT_EQ(metadata->isMeetingMode, std::optional<bool>(true));
            EXPECT_EQ(metadata->systemAudioId, systemId);
            EXPECT_EQ(metadata->systemAudioChunkCount, std::optional<qint64>(2));
            EXPECT_EQ(metadata->isPending(), kept);
            EXPECT_LT(std::abs(record->createdAt().msecsTo(pressedAt)), 1000);
            EXPECT_LT(std::abs(metadata->createdAt.msecsTo(pressedAt)), 1000);
            EXPECT_FALSE(client->isConnected());
        }
    }
}

TEST(RecordingSessionHelpersTest, NoiseGateHoldsSpeechForThreeQuieterChunks)
{
    auto chunk = [](qint16 amplitude) {
        QByteArray pcm(3200, Qt::Uninitialized);
        for (int i = 0; i < 1600; ++i)
            qToLittleEndian<qint16>(i % 2 ? amplitude : qint16(-amplitude), pcm.data() + i * 2);
        return pcm;
    };
    // 0.008 of full scale is 262.1 in sample values.
    const QByteArray loud = chunk(263);
    const QByteArray quiet = chunk(262);
    int holdLeft = 0;
    std::vector<bool> speech;
    for (const QByteArray* pcm : {&quiet, &loud, &quiet, &quiet, &quiet, &quiet, &loud, &quiet})
        speech.push_back(RecordingSideEffects::noiseGateHasSpeech(*pcm, 0.008, 3, holdLeft));
    EXPECT_EQ(speech, (std::vector<bool> {false, true, true, true, true, false, true, true}));
}

TEST(RecordingSessionHelpersTest, ReauthenticationOnlyForAnAccountTheServiceRefuses)
{
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool expected;
    } rows[] = {
        {"not authenticated", std::make_exception_ptr(AuthError::notAuthenticated()), true},
        {"401", std::make_exception_ptr(AuthError::serverError(QStringLiteral("401"), std::nullopt)), true},
        {"403", std::make_exception_ptr(AuthError::serverError(QStringLiteral("403"), std::nullopt)), true},
        {"500", std::make_exception_ptr(AuthError::serverError(QStringLiteral("500"), std::nullopt)), false},
        {"network", std::make_exception_ptr(AuthError::networkError(QStringLiteral("down"))), false},
        {"other type", std::make_exception_ptr(WebSocketError(WebSocketError::notAuthenticated)), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RecordingSideEffects::shouldForceReauth(row.error), row.expected) << row.name;
}

TEST(RecordingSessionHelpersTest, TelemetryTextLosesTokensAndIsCutAtThreeHundredCharacters)
{
    const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36");
    struct Row {
        QString in;
        QString out;
    } rows[] = {
        {QStringLiteral("failed(wss://h/ws?token=abc.def&lang=de)"),
            QStringLiteral("failed(wss://h/ws?token=<redacted>&lang=de)")},
        {QStringLiteral("bearer ") + jwt + QStringLiteral(" rejected"), QStringLiteral("bearer <jwt> rejected")},
        {QStringLiteral("token= empty"), QStringLiteral("token= empty")},
        {QString(300, QLatin1Char('a')), QString(300, QLatin1Char('a'))},
        {QString(301, QLatin1Char('a')), QString(300, QLatin1Char('a')) + QStringLiteral("…")},
        // An accented letter made of two code points counts once.
        {QString(299, QLatin1Char('a')) + QStringLiteral("e\u0301") + QStringLiteral("b"),
            QString(299, QLatin1Char('a')) + QStringLiteral("e\u0301…")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RecordingSideEffects::sanitizeTelemetryText(row.in), row.out) << row.in.left(40).toStdString();
}

TEST(RecordingSessionHelpersTest, LanguageMismatchesAreCountedPerThreeDays)
{
    TestClock clock;
    Clock::setShared(&clock);
    UserDefaults& defaults = UserDefaults::standard();
    defaults.remove(QStringLiteral("mismatchPeriodStartDate"));
    defaults.remove(QStringLiteral("mismatchCountInPeriod"));
    const QDateTime start = clock.wallNow();
    RecordingSideEffects::incrementMismatchPeriodCounter();
    EXPECT_EQ(defaults.integer(QStringLiteral("mismatchCountInPeriod")), 1);
    clock.advance(std::chrono::hours(24));
    RecordingSideEffects::incrementMismatchPeriodCounter();
    EXPECT_EQ(defaults.integer(QStringLiteral("mismatchCountInPeriod")), 2);
    EXPECT_EQ(defaults.date(QStringLiteral("mismatchPeriodStartDate")), start);
    clock.advance(std::chrono::hours(72));
    RecordingSideEffects::incrementMismatchPeriodCounter();
    EXPECT_EQ(defaults.integer(QStringLiteral("mismatchCountInPeriod")), 1);
    EXPECT_EQ(defaults.date(QStringLiteral("mismatchPeriodStartDate")), clock.wallNow());
    Clock::setShared(nullptr);
}

} // namespace
