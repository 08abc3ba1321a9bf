// Finishing a stopped two-channel meeting: the record, the speaker-separated
// result, the audio and the connection, through the real store, reducer and
// stop road, with a transcription client the test controls and a store file of
// its own. Time runs on a TestClock.
#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Data/Models/MeetingSegment.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/RecordingReducer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Features/Recording/RecordingStore.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Auth/AuthService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"

#include "RecordingTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <QtEndian>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using A = RecordingAction;

namespace {

// A client whose answers the test sets by hand: the getters hand back the public fields as they
// stand when the ending asks, so a test fills them before it sends sessionEnded. Sends go the
// other way and are recorded for the test to compare.
class MeetingClient : public TextTranscriptionClient {
public:
    std::vector<MeetingSegment> lastMeetingSegments() const override { return segments; }
    bool lastMicOnlyFallback() const override { return micOnly; }
    QString lastMeetingSummary() const override { return summary; }
    QString lastMeetingActionItems() const override { return actionItems; }
    // Keeps the speech flag and drops the samples. A chunk whose source is "system" goes to
    // systemSent, one with any other source to micSpeech, so the order within each channel can be
    // checked but not the order between the two.
    QCoro::Task<void> sendAudio(AudioChunk chunk, std::optional<bool> hasSpeech) override
    {
        (chunk.source == QLatin1String("system") ? systemSent : micSpeech).push_back(hasSpeech);
        co_return;
    }
    QCoro::Task<void> sendSystemAudioStatus(QString status) override
    {
        statuses << status;
        co_return;
    }

    std::vector<std::optional<bool>> micSpeech; // the speech flag of every microphone chunk sent
    std::vector<std::optional<bool>> systemSent;
    QStringList statuses;
    QString summary;
    QString actionItems;
    bool micOnly = false;
    std::vector<MeetingSegment> segments;
};

// A desktop with no application in front and none running, where activating does nothing, so a
// test neither depends on nor disturbs the windows of the machine it runs on.
class StillDesktop : public TextDeliveryWorkspace {
public:
    std::optional<Application> frontmost() override { return std::nullopt; }
    bool isRunning(qint64) override { return false; }
    void activate(qint64) override { }
    void activateSelf() override { }
};

class RecordingMeetingTest : public RecordingStoreFixture {
protected:
    void SetUp() override
    {
        // A fatal failure in the base's SetUp returns from that function alone; the wrapper stops
        // this one too, before it builds a handler on a half-made fixture.
        ASSERT_NO_FATAL_FAILURE(RecordingStoreFixture::SetUp());
        handler = std::make_shared<RecordingSideEffects>(std::make_shared<NoCapture>(), client, nullptr, nullptr,
            nullptr, nullptr, &context(), nullptr);
        handler->deliveryWorkspace = std::make_shared<StillDesktop>();
        // The store appends what it is sent to `actions`, which grows for the whole test. A test
        // that runs several cases has to compare counts from before and after.
        store = makeRecordingStore(handler, actions);
    }

    void TearDown() override
    {
        // Moves 200 s of test time in steps, well past the ninety seconds of a deferral's timeout,
        // so that sleeping coroutines wake and end while the store and the handler still exist.
        // The loop turns between the steps let a woken coroutine run and sleep again before the
        // clock goes on.
        for (int i = 0; i < 20; ++i) {
            clock.advance(10s);
            QCoreApplication::processEvents();
        }
        store.reset();
        handler.reset();
        RecordingStoreFixture::TearDown();
    }

    // A two-channel meeting in its session, stopped: the stop road defers it.
    // recordWritten false: the store refused the record made at the session's start.
    void deferredMeeting(const QString& sessionId = QStringLiteral("sess-1"), bool recordWritten = true)
    {
        // The run's state is written by hand, as no start is sent. It has to be complete before
        // stopRecording, because the stop road reads the handler as it finds it.
        handler->recordingRunId = QStringLiteral("meet0001");
        handler->runStartedAt = clock.wallNow();
        handler->didLogRunEndMarker = false; // as a run's start leaves it
        handler->currentSessionId = sessionId;
        handler->sessionStartTime = clock.wallNow();
        // Starts without a client recording identifier, so one left from an earlier case does not
        // carry over. A test that needs one sets it after this call, on the record and on the
        // handler.
        handler->clientRecordingId.reset();
        audioId = newRecordingId();
        auto writer = std::make_shared<AudioFileWriter>(audioId);
        writer->startWriting();
        // One chunk of 3200 bytes is 1600 samples of 16 bits, 100 ms at 16 kHz. It is all the
        // audio this meeting has, however far the clock moves.
        writer->writeChunk(QByteArray(3200, '\x02'));
        PendingAudioMetadata early;
        early.id = audioId;
        early.createdAt = clock.wallNow();
        early.primaryLanguage = QStringLiteral("de");
        early.userId = QStringLiteral("user-0123456789");
        // The metadata begins as in progress, so a test can tell by its reason or state afterwards
        // whether the ending marked the audio as done or kept it pending.
        early.reason = QString::fromLatin1(PendingAudioMetadata::reasonInProgress);
        ASSERT_TRUE(AudioFileWriter::writeMetadata(early));
        handler->audioFileWriter = writer;
        auto record = TranscriptionRecord::recordingInProgress(
            QStringLiteral("user-0123456789"), QStringLiteral("Calls"), true);
        record->setSessionId(sessionId);
        if (recordWritten) {
            context().insert(record);
            context().save();
            // Set when the record was written and otherwise left alone: after a call with
            // recordWritten false, record() looks for an earlier meeting's identifier or a null
            // one, and the new record has to be found by its session.
            recordId = record->id();
            handler->activeRecordId = recordId;
        } else {
            handler->activeRecordId.reset();
        }
        handler->setDualChannelActive(true);
        // Makes the session 2 s old at the stop while its audio is 100 ms long, so a duration
        // taken from the clock would show. A test that counts from the stop has to allow for these
        // 2 s.
        clock.advance(2000ms);
        run(A::stopRecording());
        // A failure here leaves the helper but not the test that called it, which then goes on
        // without a deferred meeting.
        ASSERT_TRUE(handler->meetingDeferredFinalization);
        handler->meetingDeferredWasConfirmed = true;
        handler->meetingDeferredAppName = QStringLiteral("Calls");
    }

    // Sends an action and runs the loop until every road's stream has ended.
    void run(RecordingAction action)
    {
        store->send(action);
        // At least three turns are made even when no task is counted yet, so work queued by the
        // action gets a chance to start; 500 turns are the limit. The test clock stands still
        // here, so a road that sleeps on it would fail the check below. A deferral's timeout
        // sleeps outside this count.
        for (int i = 0; i < 500 && (store->activeTaskCount() > 0 || i < 3); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        ASSERT_EQ(store->activeTaskCount(), 0u) << "a road's stream never finished";
    }

    // Fetches by identifier at each call, so a test looks the record up again after each step.
    // Null when the store holds no such record, which callers check before they use it.
    std::shared_ptr<TranscriptionRecord> record()
    {
        FetchDescriptor byId;
        byId.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(recordId));
        const auto found = context().fetch<TranscriptionRecord>(byId);
        return found.empty() ? nullptr : found.front();
    }

    std::shared_ptr<MeetingClient> client = std::make_shared<MeetingClient>();
    std::shared_ptr<RecordingSideEffects> handler;
    std::shared_ptr<RecordingStore> store;
    std::vector<A> actions;
    QString audioId;
    QUuid recordId;
};


TEST_F(RecordingMeetingTest, SessionEndCompletesTheMeetingOnceAndClosesItsConnection)
{
    // Both texts are set, and the separated one has to win: the record's text is compared with
    // `labeled`, not with `best`. The double space and the newline are there for the word count.
    client->labeled = QStringLiteral("Speaker 1: quartz  lantern\nSpeaker 2: ok");
    client->best = QStringLiteral("quartz lantern ok");
    client->summary = QStringLiteral("Short call");
    client->actionItems = QStringLiteral("- follow up");
    client->speakers = 2;
    deferredMeeting();
    clock.advance(5s); // the time spent deferred is no part of the recording

    run(A::sessionEnded(QStringLiteral("metrics-9")));
    auto done = record();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->text(), client->labeled);
    // Parted at spaces, the text gives "Speaker", "1:", "quartz", "lantern\nSpeaker", "2:" and
    // "ok". Counting the empty piece between the two spaces would give 7, and so would parting at
    // the newline.
    EXPECT_EQ(done->wordCount(), 6); // runs of spaces are no words; a newline does not part words
    EXPECT_EQ(done->durationMs(), 100); // its one chunk of audio, not the 7 s since its session's start
    EXPECT_EQ(done->status(), QStringLiteral("completed"));
    EXPECT_TRUE(done->isMeetingMode());
    EXPECT_EQ(done->speakerCount(), 2);
    EXPECT_EQ(done->meetingSummary(), QStringLiteral("Short call"));
    EXPECT_EQ(done->meetingActionItems(), QStringLiteral("- follow up"));
    EXPECT_EQ(done->languageDetected(), QStringLiteral("de"));
    EXPECT_EQ(client->disconnects, 1);
    EXPECT_EQ(client->recoveredMarked, 1);
    // What the deferral held has to be let go together with the session and the active record, or
    // a later trigger or the next recording would meet the state of this one.
    EXPECT_FALSE(handler->meetingDeferredFinalization || handler->meetingDeferredRecordId
        || handler->meetingDeferredSessionId || handler->currentSessionId || handler->activeRecordId);
    const auto meta = AudioFileWriter::readMetadata(audioId);
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->isInProgress());

    // Later triggers of the same deferral find nothing to do.
    run(A::sessionEnded(QStringLiteral("metrics-9")));
    // The timeout set at the stop is still asleep after the session's end; 100 s take it past its
    // ninety seconds, so it wakes and must not complete or disconnect a second time. The single
    // log line below shows the same for the repeated sessionEnded.
    clock.advance(100s);
    QCoreApplication::processEvents();
    EXPECT_EQ(client->disconnects, 1);
    EXPECT_EQ(logText().count(QStringLiteral("✅ Deferred meeting finalization completed (taskId=nil, words=6)")), 1);
}

TEST_F(RecordingMeetingTest, BufferedResultReachesItsRecordEvenWithoutATaskOnTheRecord)
{
    // The client offers the plain text alone and no task, so the speakers, the summary and the
    // segments checked below can come from nowhere but the kept result.
    client->best = QStringLiteral("hello there");
    deferredMeeting();
    // The result arrives while the record still waits: it is kept.
    MeetingSegment segment {QStringLiteral("S1"), QStringLiteral("Speaker 1"), QStringLiteral("hello there"), 0.0,
        1.5, QStringLiteral("00:00"), QStringLiteral("00:01")};
    // waitFor runs the event loop until the coroutine has ended. The session named here is the
    // deferred meeting's own. The count of 3 is passed beside a single segment, and the record has
    // to take it as given, not count the segments.
    QCoro::waitFor(handler->applyDiarizationResult(QStringLiteral("task-7"), QStringLiteral("sess-1"), {segment}, 3,
        QStringLiteral("Speaker 1: hello there"), QStringLiteral("Sum"), QString()));
    ASSERT_TRUE(handler->bufferedDiarizationResult);

    run(A::sessionEnded(std::nullopt));
    auto done = record();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->text(), QStringLiteral("Speaker 1: hello there"));
    EXPECT_EQ(done->speakerCount(), 3);
    EXPECT_EQ(done->meetingSummary(), QStringLiteral("Sum"));
    EXPECT_TRUE(done->meetingSegmentsData().has_value());
    EXPECT_EQ(done->status(), QStringLiteral("completed"));
    EXPECT_FALSE(handler->bufferedDiarizationResult);
}

// A new press while a stopped meeting waits for its result: the new start
// waits for the meeting's ending, which still applies a speaker separation
// already received and starts the poll of a known task at once; the search
// by client recording identifier, which waits for the service, follows in the
// background once the start has gone on. The service answers over HTTP.
class NewPressDuringAMeetingTest : public RecordingMeetingTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RecordingMeetingTest::SetUp());
        // The service has to run before its certificate file is asked for and before a request is
        // made: the client's address function reads the base address at each call, not when the
        // client is built.
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        tokens->setAccessToken(QStringLiteral("token-1"));
        handler->fileClient = &files;
        // Set by hand, so that the requests do not depend on whether the machine running the test
        // has a network.
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
    }

    // Counts from the service's start, over all cases of a test, so a caller takes the count
    // before a step and compares it with the one after.
    int requestsTo(const QString& prefix) const
    {
        int n = 0;
        for (const FakeRequest& r : service.requests())
            n += r.path.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Runs the loop until condition holds, the clock moving by step each turn.
    bool pump(const std::function<bool()>& condition, Clock::Duration step)
    {
        // Two times run here: the limit of 10 s is real time, as HTTP answers arrive in it, while
        // waits inside the handler follow the test clock. With a step of 0 the test clock stands
        // still, so the condition has to come true without any wait running out; with 250 ms, 90 s
        // pass in 360 turns.
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > 10000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            QThread::usleep(500);
            clock.advance(step);
        }
        return true;
    }

    FakeService service;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    // The handler gets a bare pointer to this client. TearDown releases the handler before the
    // members are destroyed, and the client, declared last, goes before the service and the tokens
    // it uses.
    TranscriptionFileClient files {tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); }};
};

TEST_F(NewPressDuringAMeetingTest, ItsStartKeepsTheMeetingsSpeakersWithoutWaitingForTheService)
{
    const QJsonObject segment {{"speaker_id", "spk_0"}, {"speaker_label", "Speaker 1"}, {"text", "quartz"},
        {"start", 0.0}, {"end", 1.5}, {"start_formatted", "00:00"}, {"end_formatted", "00:01"}};
    const QJsonObject separated {{"status", "completed"}, {"task_id", "task-found"}, {"segments", QJsonArray {segment}},
        {"speaker_count", 2}, {"plain_text", "Speaker 1: quartz"}, {"summary", "Short call"}};
    // Both roads to a result get the same finished answer: the poll of a known task and the search
    // by client recording identifier. The cases can then share their final checks.
    service.routePrefix("GET", FakePendingPeer::diarizationPrefix, {FakeAnswer::json(200, separated)});
    service.routePrefix("GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(200, separated)});
    // What the service sent for the meeting before the press.
    enum class Known { heldResult, task, clientRecordingIdOnly };
    for (const Known known : {Known::heldResult, Known::task, Known::clientRecordingIdOnly}) {
        SCOPED_TRACE(int(known));
        // The ending of the case before disconnected the client and may have left it a task, so
        // each case sets both anew. The sessions differ too: cases 0, 1 and 2 use sess-0, sess-1
        // and sess-2.
        client->connected = true;
        client->best = QStringLiteral("quartz lantern");
        client->taskId.reset();
        deferredMeeting(QStringLiteral("sess-%1").arg(int(known)));
        const auto meeting = record();
        ASSERT_TRUE(meeting);
        meeting->setClientRecordingId(QStringLiteral("client-rec-%1").arg(int(known)));
        context().save();
        handler->clientRecordingId = meeting->clientRecordingId();
        switch (known) {
        case Known::heldResult: {
            MeetingSegment held {QStringLiteral("S1"), QStringLiteral("Speaker 1"), QStringLiteral("quartz"), 0.0,
                1.5, QStringLiteral("00:00"), QStringLiteral("00:01")};
            // Given while the meeting is still deferred, so it is held, not applied. Its session
            // has to be this case's, which is sess-0 because heldResult is the first value.
            QCoro::waitFor(handler->applyDiarizationResult(QStringLiteral("task-held"), QStringLiteral("sess-0"),
                {held}, 2, QStringLiteral("Speaker 1: quartz"), QStringLiteral("Short call"), QString()));
            ASSERT_TRUE(handler->bufferedDiarizationResult);
            break;
        }
        case Known::task:
            client->taskId = QStringLiteral("task-known");
            break;
        case Known::clientRecordingIdOnly:
            break;
        }
        const int searchesBefore = requestsTo(FakePendingPeer::recordingPrefix);

        // The press; its start goes on past the meeting's ending at once
        // (here to a refusal: the handler has no account token).
        const int failures = int(std::count_if(
            actions.begin(), actions.end(), [](const A& a) { return a.is<A::RecordingFailed>(); }));
        store->send(A::startRecording());
        // The step of 0 is the point of this wait: no timeout can let the start through, so it has
        // to pass the meeting's ending by itself. Refusals of earlier cases are still in
        // `actions`, hence the comparison with the count before the press.
        ASSERT_TRUE(pump(
            [&] {
                return std::count_if(actions.begin(), actions.end(), [](const A& a) { return a.is<A::RecordingFailed>(); })
                    > failures;
            },
            0ms));
        EXPECT_FALSE(handler->meetingDeferredFinalization);
        // Checked at the moment of the refusal, since the search may begin soon after in the
        // background. The count is compared with the one before the press because an earlier case
        // may have searched.
        EXPECT_EQ(requestsTo(FakePendingPeer::recordingPrefix), searchesBefore)
            << "the start waited for the search by client recording identifier";
        // A held result is in the record by now. In the other two cases the plain text is stored
        // first, and the separated text replaces it once the service has answered.
        EXPECT_EQ(record()->text(), known == Known::heldResult ? QStringLiteral("Speaker 1: quartz") : client->best);

        // The meeting's record leaves "diarizing" with the speakers.
        ASSERT_TRUE(pump([&] { return record()->status() == QStringLiteral("completed") && record()->speakerCount() == 2; },
            250ms));
        EXPECT_EQ(record()->meetingSummary(), QStringLiteral("Short call"));
        EXPECT_TRUE(record()->meetingSegmentsData().has_value());
        EXPECT_EQ(record()->text(), QStringLiteral("Speaker 1: quartz"));
        // The refused start's error has gone.
        ASSERT_TRUE(pump([&] { return store->state().status == RecordingState::Status::idle() && store->activeTaskCount() == 0; }, 250ms));
    }
}

TEST_F(RecordingMeetingTest, EmptyTextKeepsTheAudioPendingAndAMicOnlyFallbackIsNoMeeting)
{
    // The client's texts stay unset, so two things meet here: no text to store, and a meeting that
    // turned out to have the microphone alone. The record has to stay, no longer as a meeting.
    client->micOnly = true;
    deferredMeeting();
    run(A::sessionEnded(std::nullopt));
    auto done = record();
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->isMeetingMode());
    const auto meta = AudioFileWriter::readMetadata(audioId);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->reason, QStringLiteral("meeting_deferred_empty_text"));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("ℹ️ Deferred meeting downgraded (mic_only_fallback)")));
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ Deferred meeting finalization has empty text")));
}

TEST_F(RecordingMeetingTest, AMeetingWithoutItsRecordIsSavedAndItsAudioKeptPendingUntilTheTextIsStored)
{
    // The record made at the session's start was refused, so the stopped
    // meeting has none to complete: its text becomes a new record, as a
    // dictation's would, and its audio counts as done only once that is stored.
    struct Case {
        QString sessionId;
        bool signedIn; // without an account the new record cannot be saved
    };
    // The signed-in case comes first, as signing out is not undone within the test. Each case has
    // its own session, so the second search cannot find the first one's record.
    for (const Case& c : {Case {QStringLiteral("sess-a"), true}, Case {QStringLiteral("sess-b"), false}}) {
        SCOPED_TRACE(c.sessionId.toStdString());
        client->connected = true;
        client->best = QStringLiteral("quartz lantern");
        deferredMeeting(c.sessionId, false);
        // Signs out after the stop, so the meeting is deferred as usual and the missing account is
        // met when its text is to be saved.
        if (!c.signedIn)
            AuthService::shared().setCurrentUser(std::nullopt);
        run(A::sessionEnded(std::nullopt));
        FetchDescriptor bySession;
        bySession.predicate = Predicate::equals(QStringLiteral("sessionId"), c.sessionId);
        const auto saved = context().fetch<TranscriptionRecord>(bySession);
        const auto meta = AudioFileWriter::readMetadata(audioId);
        ASSERT_TRUE(meta);
        if (c.signedIn) {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved.front()->text(), client->best);
            EXPECT_EQ(saved.front()->status(), QStringLiteral("completed"));
            // The new record and the audio have to agree: the record names the audio it belongs
            // to, and the audio counts as retained. Without a saved record the audio stays
            // pending, with the reason for it.
            EXPECT_EQ(saved.front()->audioRetainedId(), audioId);
            EXPECT_TRUE(saved.front()->isMeetingMode());
            EXPECT_TRUE(meta->isRetained());
        } else {
            EXPECT_TRUE(saved.empty());
            EXPECT_TRUE(meta->isPending());
            EXPECT_EQ(meta->reason, QStringLiteral("record_save_failed"));
        }
        EXPECT_FALSE(handler->meetingDeferredFinalization);
    }
}

TEST_F(RecordingMeetingTest, AnEarlierDeferralsTimeoutLeavesALaterOneItsOwnNinetySeconds)
{
    client->best = QStringLiteral("first");
    deferredMeeting(QStringLiteral("sess-1"));
    // Counted from the first start: the first stop is at 2 s, so its timeout is due at 92 s. The
    // first meeting ends at 32 s, and the second stops at 44 s with a timeout due at 134 s.
    clock.advance(30s);
    run(A::sessionEnded(std::nullopt)); // the first one ends early; its timeout keeps sleeping
    client->connected = true;
    clock.advance(10s);
    deferredMeeting(QStringLiteral("sess-2")); // 2 s of it pass before the stop
    // Now at 94 s: the first timeout has run out, but the second meeting has waited just 50 s. A
    // timeout that ended whatever is deferred, without asking whose it is, would end it here.
    clock.advance(50s); // the first timeout wakes here
    QCoreApplication::processEvents();
    EXPECT_TRUE(handler->meetingDeferredFinalization);
    EXPECT_EQ(handler->meetingDeferredSessionId, QStringLiteral("sess-2"));
    // Now at 134 s, exactly ninety seconds after the second stop. The two disconnects are the
    // first meeting's at its session's end and the second's at this timeout.
    clock.advance(40s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(handler->meetingDeferredFinalization);
    EXPECT_EQ(client->disconnects, 2);
}

TEST_F(RecordingMeetingTest, SystemChannelOpensBesideTheMicrophoneAndIsLinkedInItsMetadata)
{
    struct Case {
        OutputDeviceType output;
        bool kept; // a tap kept from earlier in the recording
    };
    for (const Case c : {Case {OutputDeviceType::headphones, false}, Case {OutputDeviceType::unknown, false},
             Case {OutputDeviceType::bluetooth, true}}) {
        SCOPED_TRACE(int(c.output));
        auto built = std::make_shared<FakeSystemAudio>();
        built->output = c.output;
        int builds = 0;
        handler->systemAudioServiceFactory = [&]() {
            ++builds;
            return built;
        };
        auto kept = std::make_shared<FakeSystemAudio>();
        kept->output = c.output;
        // The handler is shared by the cases, so what the one before left (service, stream,
        // writer, flag and meeting state) is cleared first; otherwise the checks below could pass
        // on old values.
        handler->systemAudioService = c.kept ? kept : nullptr;
        handler->pendingSystemStream.reset();
        handler->systemAudioFileWriter.reset();
        handler->setDualChannelActive(false);
        handler->meetingManager.reset();
        handler->meetingManager.midSessionDetected(QStringLiteral("Calls"));
        const QString micId = newRecordingId();
        // The microphone's recording has to exist first, since the link to the computer's audio is
        // written into its metadata.
        ASSERT_TRUE(beginMicRecording(*handler, micId, clock.wallNow()));
        int indicators = 0;
        const auto token = NotificationCenter::shared().observe(
            QStringLiteral("murmelo.systemAudioCaptureChanged"), nullptr, [&](const Notification&) { ++indicators; });

        QCoro::waitFor(handler->startSystemAudioIfPossible(Channel<RecordingAction>().continuation()));
        // The observer writes to a counter that lives for this case alone, so it is removed before
        // the case ends.
        NotificationCenter::shared().removeObserver(token);

        EXPECT_TRUE(handler->isDualChannelActive);
        EXPECT_EQ(indicators, 1);
        EXPECT_EQ(handler->systemAudioService, c.kept ? std::shared_ptr<SystemAudioService>(kept) : built);
        EXPECT_EQ(builds, c.kept ? 0 : 1);
        // The sum shows that one channel was opened, once: a kept tap is resumed and nothing is
        // started, or a new service is started and the unused one is left alone.
        EXPECT_EQ(kept->resumes + built->starts, 1);
        EXPECT_TRUE(handler->pendingSystemStream.has_value());
        EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("capturing(Calls)"));
        ASSERT_TRUE(handler->systemAudioFileWriter);
        const auto linked = AudioFileWriter::readMetadata(micId);
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->systemAudioId, handler->systemAudioFileWriter->recordingId());
        // The link is written as the channel opens, before any chunk has come, so the count is 0
        // while the recording still says it is in progress.
        EXPECT_EQ(linked->systemAudioChunkCount, 0);
        EXPECT_EQ(linked->isMeetingMode, true);
        EXPECT_EQ(linked->reason, QString::fromLatin1(PendingAudioMetadata::reasonInProgress));
        handler->systemAudioFileWriter->finalize();
    }
}

TEST_F(RecordingMeetingTest, SpeakersOrAFailedStartLeaveTheMicrophoneAloneAndNoServiceRunning)
{
    // Speakers: a tap kept from earlier is torn down and forgotten.
    auto kept = std::make_shared<FakeSystemAudio>();
    kept->output = OutputDeviceType::speakers;
    handler->systemAudioService = kept;
    // Begins as if the second channel were already running, so the checks below show that the flag
    // and the meeting state are taken back, not merely left unset.
    handler->setDualChannelActive(true);
    handler->meetingManager.midSessionDetected(QStringLiteral("Calls"));
    QCoro::waitFor(handler->startSystemAudioIfPossible(Channel<RecordingAction>().continuation()));
    EXPECT_EQ(kept->stops, 1);
    EXPECT_EQ(kept->resumes, 0);
    EXPECT_FALSE(handler->systemAudioService || handler->isDualChannelActive || handler->pendingSystemStream);
    EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("notMeeting"));

    // A service built for the call that fails to start is stopped, not left half-open.
    auto built = std::make_shared<FakeSystemAudio>();
    built->failStart = true;
    // The kept service was forgotten above, so this call has none to resume and asks the factory.
    // A start is counted even when it fails, and one stop has to follow it.
    handler->systemAudioServiceFactory = [&]() { return built; };
    QCoro::waitFor(handler->startSystemAudioIfPossible(Channel<RecordingAction>().continuation()));
    EXPECT_EQ(built->starts, 1);
    EXPECT_EQ(built->stops, 1);
    EXPECT_FALSE(handler->systemAudioService || handler->isDualChannelActive || handler->systemAudioFileWriter);
    EXPECT_TRUE(logText().contains(QStringLiteral("⚠️ Failed to start system audio: ")));
}

TEST_F(RecordingMeetingTest, TwoChannelsGateTheMicrophoneOnlyOverSentChunksAndAnnounceAnEarlySystemEnd)
{
    RecordingSideEffects::ActionStream stream;
    auto drain = [&]() -> QCoro::Task<void> {
        while (co_await stream.next()) { }
    };
    // Reads the actions the streaming sends until the stream is finished at the end of the test.
    // The task is held in a variable so that it lives as long as the reading.
    auto draining = drain();
    handler->currentSessionId = QStringLiteral("sess-1");
    Channel<AudioChunk> mic;
    Channel<AudioChunk> system;
    // The sending ends are taken before the channels are moved into the handler, as the test feeds
    // and finishes them afterwards.
    const auto micIn = mic.continuation();
    const auto systemIn = system.continuation();
    handler->pendingSystemStream = std::move(system);
    handler->startMergedAudioStreaming(std::move(mic), stream.continuation());

    auto pcm = [](qint16 amplitude) {
        // 1600 samples that alternate between plus and minus the amplitude, 100 ms in all. Such a
        // signal has the same peak and effective level, so the amplitude alone decides how loud it
        // is.
        QByteArray data(3200, Qt::Uninitialized);
        for (int i = 0; i < 1600; ++i)
            qToLittleEndian<qint16>(i % 2 ? amplitude : qint16(-amplitude), data.data() + i * 2);
        return data;
    };
    auto feedMic = [&](qint16 amplitude) {
        const size_t before = client->micSpeech.size();
        const qint64 seen = handler->observedAudioChunks;
        // Loud and quiet chunks carry the same level value, 0.1, so the gate can tell them apart
        // by their samples alone. The first wait is for the chunk to be observed, which also
        // happens to one that is not sent; the second gives a send 20 turns to appear and simply
        // runs out for an unsent chunk.
        micIn.yield(AudioChunk(0, pcm(amplitude), QDateTime::currentDateTimeUtc(), 0.1f, QStringLiteral("microphone")));
        for (int i = 0; i < 200 && handler->observedAudioChunks == seen; ++i)
            QCoreApplication::processEvents();
        for (int i = 0; i < 20 && client->micSpeech.size() == before; ++i)
            QCoreApplication::processEvents();
    };
    feedMic(400); // loud
    handler->isOfflineRecording = true;
    feedMic(10); // not sent: the hold-over stays
    handler->isOfflineRecording = false;
    for (int i = 0; i < 4; ++i)
        feedMic(10);
    // The loud chunk is speech, and the next three quiet ones sent are still marked so; the fourth
    // is not. Had the unsent chunk used up one of the three, the list would be true, true, true,
    // false, false.
    EXPECT_EQ(client->micSpeech,
        (std::vector<std::optional<bool>> {true, true, true, true, false}));

    systemIn.yield(AudioChunk(0, pcm(50), QDateTime::currentDateTimeUtc(), 0.3f, QStringLiteral("system")));
    for (int i = 0; i < 50 && client->systemSent.empty(); ++i)
        QCoreApplication::processEvents();
    // The computer's audio is sent without a speech flag, neither true nor false: the gate is for
    // the microphone.
    EXPECT_EQ(client->systemSent, (std::vector<std::optional<bool>> {std::nullopt}));
    // The system stream ends while the session runs and nobody stops: said once.
    systemIn.finish();
    for (int i = 0; i < 50 && client->statuses.isEmpty(); ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(client->statuses, QStringList {QStringLiteral("ended")});
    EXPECT_TRUE(logText().contains(
        QStringLiteral("[V3] System audio ended unexpectedly during recording — sending status")));
    // The microphone's channel is still open, so the streaming would wait on it for ever; it is
    // cancelled, and the actions are finished to end the reading. The last turns let both
    // coroutines end while the local variables they refer to still exist.
    handler->audioStreamTask->cancel();
    stream.continuation().finish();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

} // namespace
