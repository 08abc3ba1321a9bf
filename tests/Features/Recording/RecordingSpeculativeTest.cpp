// Speculative capture of the computer's audio output during a dictation: its
// start and refusals, the voice-activity loop, the no-speech timeout, and the
// promotion to a meeting through a real run against the test peer. Time runs
// on a TestClock.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/Auth/AuthService.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Transcription/TranscriptionFileClient.h"

#include <QDir>
#include <QJsonArray>

#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>

class RecordingSpeculativeTest : public RecordingRunFixture {
protected:
    void SetUp() override
    {
        RecordingRunFixture::SetUp();
        UserSettings::shared().setMeetingDetectionHistory({});
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        handler->systemAudioServiceFactory = [this]() { return system; };
        detector->output = true; // the computer is playing audio
        handler->meetingDetector = detector;
        handler->recordingRunId = QStringLiteral("spec0001");
    }

    void TearDown() override
    {
        if (handler->systemAudioStreamTask)
            handler->systemAudioStreamTask->cancel();
        if (handler->speculativeTimeoutTask)
            handler->speculativeTimeoutTask->cancel();
        levels.continuation().finish();
        UserSettings::shared().setMeetingDetectionHistory({});
        UserSettings::shared().setMeetingMode(MeetingModePreference::off);
        RecordingRunFixture::TearDown();
    }

    // The microphone recording of the run, with the early metadata the start saved.
    QString micRecording()
    {
        const QString id = newRecordingId();
        EXPECT_TRUE(beginMicRecording(*handler, id, clock.wallNow()));
        return id;
    }

    // The handler's speculative operations, which its roads call.
    QCoro::Task<void> beginSpeculation() { return handler->startSpeculativeCapture(levels.continuation()); }
    void startSpeculation() { QCoro::waitFor(beginSpeculation()); }
    void stopSpeculation() { QCoro::waitFor(handler->stopSpeculativeCapture()); }
    void promote() { QCoro::waitFor(handler->promoteSpeculativeToMeeting()); }
    void decline() { QCoro::waitFor(handler->answerMeetingSwitchDeclined()); }
    bool startInProgress() const { return handler->isStartingSpeculativeCapture; }

    // Plays count chunks and lets the loop take them.
    void play(float level, int count = 1)
    {
        system->feed(count, level);
        pump([] { return false; }, 20, 0ms);
    }

    QList<QJsonObject> systemChunks(int connection = 0) const
    {
        QList<QJsonObject> chunks;
        for (const QJsonObject& m : sent(QStringLiteral("audio_chunk"), connection))
            if (m.value(QLatin1String("data")).toObject().value(QLatin1String("source")).toString()
                == QLatin1String("system"))
                chunks << m.value(QLatin1String("data")).toObject();
        return chunks;
    }

    std::shared_ptr<FakeSystemAudio> system = std::make_shared<FakeSystemAudio>();
    std::shared_ptr<FakeMeetingDetector> detector = std::make_shared<FakeMeetingDetector>();
    RecordingSideEffects::ActionStream levels;
};

TEST_F(RecordingSpeculativeTest, StartIsSkippedOrRefusedWithoutTouchingTheCapture)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString line;
        bool declinedAfter;
    };
    const Case cases[] = {
        {"already speculative", [&] { handler->isSpeculativeCapture = true; },
            QStringLiteral("[Speculative] SKIPPED: speculative=true meetingState=notMeeting declined=false [run=spec0001]"),
            false},
        {"confirmed meeting",
            [&] {
                handler->meetingManager.midSessionDetected(QStringLiteral("Calls"));
                handler->meetingManager.startedCapturing();
                handler->meetingManager.serverConfirmed();
            },
            QStringLiteral("meetingState=confirmed(Calls) declined=false"), false},
        {"meeting mode off", [&] { UserSettings::shared().setMeetingMode(MeetingModePreference::off); },
            QStringLiteral("[Speculative] SKIPPED: meetingMode=off [run=spec0001]"), false},
        // No application named: the history is read under "unknown".
        {"remembered decline",
            [&] { UserSettings::shared().rememberMeetingDecision(std::nullopt, false); },
            QStringLiteral("[Speculative] 🚫 DECLINED by remembered decision for bundleId=unknown [run=spec0001]"),
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler->isSpeculativeCapture = false;
        handler->userDeclinedMeetingThisSession = false;
        handler->meetingManager.reset();
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
        UserSettings::shared().setMeetingDetectionHistory({});
        handler->systemAudioVAD->reset();
        handler->systemAudioVAD->feedLevel(0.5f);
        c.arrange();

        startSpeculation();
        EXPECT_TRUE(logText().contains(c.line));
        EXPECT_EQ(handler->userDeclinedMeetingThisSession, c.declinedAfter);
        EXPECT_EQ(system->starts, 0);
        EXPECT_FALSE(handler->systemAudioStreamTask || handler->speculativeTimeoutTask || handler->systemAudioService
            || handler->systemAudioFileWriter);
        // A refusal leaves the detector as it was.
        EXPECT_EQ(handler->systemAudioVAD->totalSpeechFrameCount(), 1);
    }
    // After a remembered decline the recording's later starts stop at the first check.
    startSpeculation();
    EXPECT_TRUE(logText().contains(QStringLiteral("declined=true [run=spec0001]")));
}

TEST_F(RecordingSpeculativeTest, StartOpensOneCaptureLinksItsBackupAndRefusesASecondStartMeanwhile)
{
    const QString micId = micRecording();
    detector->app = QStringLiteral("Calls");
    detector->bundleId = QStringLiteral("org.example.calls");
    UserSettings::shared().rememberMeetingDecision(QStringLiteral("org.example.calls"), true);
    system->output = OutputDeviceType::speakers;
    system->holdStart = true;
    handler->systemAudioVAD->feedLevel(0.5f);

    auto first = beginSpeculation();
    startSpeculation(); // while the first waits for the capture
    system->gate.set();
    QCoro::waitFor(std::move(first));

    EXPECT_EQ(system->starts, 1);
    EXPECT_TRUE(handler->isSpeculativeCapture);
    EXPECT_EQ(handler->systemAudioService, std::shared_ptr<SystemAudioService>(system));
    EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("speculative"));
    EXPECT_EQ(handler->systemAudioVAD->totalSpeechFrameCount(), 0);
    ASSERT_TRUE(handler->systemAudioFileWriter);
    EXPECT_TRUE(handler->systemAudioStreamTask && handler->speculativeTimeoutTask);
    const auto linked = AudioFileWriter::readMetadata(micId);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->systemAudioId, handler->systemAudioFileWriter->recordingId());
    EXPECT_EQ(linked->systemAudioChunkCount, 0);

    const QString log = logText();
    EXPECT_EQ(log.count(QStringLiteral("[Speculative] 📋 STARTING: app=Calls bundleId=org.example.calls "
                                       "meetingMode=manual [run=spec0001]")),
        1);
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] SKIPPED: a speculative start is already in progress")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[Speculative] ✅ Previously accepted for bundleId=org.example.calls (will still require VAD) ")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] No headphones — speculative VAD will still run")));
    // Logged once the link is on disk, written on the recording's writer.
    const QString linkedLine = QStringLiteral("📁 Early metadata updated with systemAudioId (speculative): ")
        + handler->systemAudioFileWriter->recordingId();
    for (QDeadlineTimer written(5000); !logText().contains(linkedLine) && !written.hasExpired();)
        QThread::msleep(5);
    EXPECT_TRUE(logText().contains(linkedLine));

    // Chunks are kept in memory and on disk; none reaches the service.
    play(0.0f, 5);
    EXPECT_EQ(handler->speculativeAudioBuffer.size(), 5);
    EXPECT_EQ(handler->systemAudioFileWriter->chunkCount(), 5);
}

TEST_F(RecordingSpeculativeTest, AFailedStartChangesNothingAndReleasesTheServiceItBuilt)
{
    system->failStart = true;
    startSpeculation();
    EXPECT_EQ(system->stops, 1);
    EXPECT_FALSE(handler->isSpeculativeCapture || handler->systemAudioService || handler->systemAudioFileWriter
        || handler->systemAudioStreamTask || handler->speculativeTimeoutTask || startInProgress());
    EXPECT_TRUE(logText().contains(QStringLiteral("[Speculative] Failed to start system audio: ")));

    // The next start tries again.
    system->failStart = false;
    startSpeculation();
    EXPECT_TRUE(handler->isSpeculativeCapture);
    EXPECT_EQ(system->starts, 2);
}

TEST_F(RecordingSpeculativeTest, ACaptureOpenedAfterTheRecordingEndedIsReleasedAgain)
{
    system->holdStart = true;
    auto start = beginSpeculation();
    handler->recordingRunId.reset(); // the run finished meanwhile
    system->gate.set();
    QCoro::waitFor(std::move(start));
    EXPECT_EQ(system->stops, 1);
    EXPECT_FALSE(handler->isSpeculativeCapture || handler->systemAudioService || handler->systemAudioStreamTask
        || handler->speculativeTimeoutTask);
}

TEST_F(RecordingSpeculativeTest, EnoughSystemSpeechSuggestsPromotesOrIsSkipped)
{
    struct Case {
        MeetingModePreference mode;
        bool declined;
        QString action;
    };
    for (const Case& c : {Case {MeetingModePreference::manual, false, QStringLiteral("suggest")},
             Case {MeetingModePreference::automatic, false, QStringLiteral("auto_promote")},
             Case {MeetingModePreference::manual, true, QStringLiteral("skip")}}) {
        SCOPED_TRACE(c.action.toStdString());
        handler->isSpeculativeCapture = false;
        handler->didSwitchToDualChannelMidSession = false;
        handler->userDeclinedMeetingThisSession = false;
        handler->systemAudioService.reset();
        handler->systemAudioFileWriter.reset();
        handler->meetingManager.reset();
        handler->setDualChannelActive(false);
        UserSettings::shared().setMeetingMode(c.mode);
        startSpeculation();
        ASSERT_TRUE(handler->isSpeculativeCapture);
        handler->userDeclinedMeetingThisSession = c.declined;
        int suggestions = 0;
        const auto token = NotificationCenter::shared().observe(
            NotificationNames::meetingSwitchSuggested, nullptr, [&](const Notification& n) {
                ++suggestions;
                EXPECT_TRUE(n.userInfo.isEmpty());
            });

        // Levels just below the threshold never count; 40 at it do, spread out.
        for (int i = 0; i < 40; ++i) {
            play(0.0009f);
            play(0.001f);
        }
        play(0.2f, 3);
        NotificationCenter::shared().removeObserver(token);

        const QString log = logText();
        EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] 📋 VAD TRIGGER: speechFrames=40 avgLevel=0.0010 bursts=0 "
                                                "chunks=80 app=none bundleId=none action=")
            + c.action));
        EXPECT_EQ(suggestions, c.action == QLatin1String("suggest") ? 1 : 0);
        EXPECT_EQ(handler->didSwitchToDualChannelMidSession, c.action == QLatin1String("auto_promote"));
        if (c.action == QLatin1String("suggest")) {
            // The loop has ended; the capture goes on until something ends it.
            EXPECT_EQ(handler->speculativeAudioBuffer.size(), 80);
            EXPECT_TRUE(handler->systemAudioStreamTask->isFinished());
            EXPECT_TRUE(handler->isSpeculativeCapture);
        } else if (c.action == QLatin1String("skip")) {
            // Declined: the loop keeps every chunk and tells no one.
            EXPECT_EQ(handler->speculativeAudioBuffer.size(), 83);
            EXPECT_FALSE(handler->systemAudioStreamTask->isFinished());
        } else {
            EXPECT_FALSE(handler->isSpeculativeCapture);
            EXPECT_TRUE(handler->isDualChannelActive);
            EXPECT_TRUE(handler->speculativeAudioBuffer.isEmpty());
        }
        if (handler->systemAudioStreamTask)
            handler->systemAudioStreamTask->cancel();
        pump([] { return false; }, 20, 0ms);
    }
}

TEST_F(RecordingSpeculativeTest, ThirtySilentSecondsStopTheCaptureAndDropItsAudio)
{
    const QString micId = micRecording();
    startSpeculation();
    const QString systemId = handler->systemAudioFileWriter->recordingId();
    play(0.0f, 10);
    EXPECT_TRUE(AudioFileWriter::audioFilesExist(systemId));

    clock.advance(29s);
    pump([] { return false; }, 20, 0ms);
    EXPECT_TRUE(handler->isSpeculativeCapture);
    clock.advance(1s);
    ASSERT_TRUE(pump([&] { return !handler->isSpeculativeCapture && !handler->systemAudioStreamTask; }, 2000, 0ms));
    EXPECT_TRUE(pump([&] { return logText().contains(QStringLiteral("[Speculative] Capture stopped ")); }, 2000, 0ms));

    EXPECT_TRUE(handler->speculativeAudioBuffer.isEmpty());
    EXPECT_FALSE(handler->speculativeTimeoutTask || handler->systemAudioFileWriter);
    EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("notMeeting"));
    // Delivery paused, the service kept for a later start.
    EXPECT_EQ(system->pauses, 1);
    EXPECT_EQ(system->stops, 0);
    EXPECT_EQ(handler->systemAudioService, std::shared_ptr<SystemAudioService>(system));
    // The dropped backup is gone from disk and no longer named by the microphone recording.
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(systemId));
    EXPECT_FALSE(QFile::exists(*AudioFileWriter::filePath(systemId, QStringLiteral(".json"))));
    const auto meta = AudioFileWriter::readMetadata(micId);
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->systemAudioId.has_value());
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] No speech after 30s — stopping speculative capture [run=spec0001]")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] Capture stopped [run=spec0001]")));

    // A second stop, and a new start reusing the kept service, behave.
    stopSpeculation();
    EXPECT_EQ(system->pauses, 1);
    startSpeculation();
    EXPECT_EQ(system->resumes, 1);
    EXPECT_TRUE(handler->isSpeculativeCapture);
}

// The user turning the meeting down ends the listening at once: no further
// prompt, no promotion, the captured audio dropped and unlinked.
TEST_F(RecordingSpeculativeTest, ADeclineStopsTheCaptureAndDropsItsAudio)
{
    const QString micId = micRecording();
    detector->bundleId = QStringLiteral("org.example.Meet");
    startSpeculation();
    const QString systemId = handler->systemAudioFileWriter->recordingId();
    play(0.2f, 5);

    decline();
    EXPECT_TRUE(handler->userDeclinedMeetingThisSession);
    EXPECT_FALSE(handler->isSpeculativeCapture);
    EXPECT_TRUE(handler->speculativeAudioBuffer.isEmpty());
    EXPECT_FALSE(handler->speculativeTimeoutTask || handler->systemAudioFileWriter);
    EXPECT_EQ(system->pauses, 1);
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(systemId));
    const auto meta = AudioFileWriter::readMetadata(micId);
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->systemAudioId.has_value());
    EXPECT_EQ(UserSettings::shared().meetingDecision(QStringLiteral("org.example.Meet")), std::optional<bool>(false));

    // Nothing starts listening again in this recording.
    startSpeculation();
    EXPECT_FALSE(handler->isSpeculativeCapture);
    EXPECT_EQ(system->resumes, 0);
}

TEST_F(RecordingSpeculativeTest, SpeechOnceHeardKeepsTheCaptureBeyondTheTimeout)
{
    startSpeculation();
    play(0.2f, 3); // one burst begins
    play(0.0f, 30);
    clock.advance(31s);
    pump([] { return false; }, 20, 0ms);
    EXPECT_TRUE(handler->isSpeculativeCapture);
    EXPECT_TRUE(handler->systemAudioFileWriter);
    EXPECT_EQ(system->pauses, 0);
}

TEST_F(RecordingSpeculativeTest, HeldSystemAudioIsCappedDroppingTheOldestWhileTheBackupKeepsAll)
{
    // One short system sound keeps the capture beyond its timeout; what it
    // holds in memory for a promotion stays within its bound.
    handler->maxSpeculativeAudioBytes = 20 * 3200;
    startSpeculation();
    play(0.2f, 3);
    play(0.0f, 60);
    ASSERT_EQ(handler->speculativeAudioBuffer.size(), 20);
    EXPECT_EQ(handler->speculativeAudioBuffer.first().sequence, 43);
    EXPECT_EQ(handler->speculativeAudioBuffer.last().sequence, 62);
    ASSERT_TRUE(handler->systemAudioFileWriter);
    EXPECT_EQ(handler->systemAudioFileWriter->chunkCount(), 63);
}

TEST_F(RecordingSpeculativeTest, PromotionWithoutAConnectionStillOpensTheSecondChannel)
{
    handler->startRecordingContinuation = levels.continuation();
    handler->sessionStartTime = clock.wallNow();
    startSpeculation();
    play(0.0f, 5);
    int indicators = 0;
    const auto token = NotificationCenter::shared().observe(
        NotificationNames::systemAudioCaptureChanged, nullptr, [&](const Notification&) { ++indicators; });
    promote();
    NotificationCenter::shared().removeObserver(token);

    // The switch and the first buffered chunk fail; the rest of the buffer is
    // dropped, and the live channel opens all the same.
    const QString log = logText();
    EXPECT_EQ(log.count(QStringLiteral("[V3] Failed to send switch_to_meeting: ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("⚠️ Failed to send buffered speculative chunk: ")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] Buffered audio flush complete [run=spec0001]")));
    EXPECT_EQ(indicators, 1);
    EXPECT_TRUE(handler->isDualChannelActive);
    EXPECT_EQ(system->pauses, 1);
    EXPECT_EQ(system->resumes, 1);
    EXPECT_FALSE(handler->pendingSystemStream);
    ASSERT_TRUE(handler->systemAudioStreamTask);
    EXPECT_FALSE(handler->systemAudioStreamTask->isFinished());
    EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("capturing(unknown)"));

    // Before the session has an identifier live chunks are backed up only.
    play(0.1f, 2);
    EXPECT_EQ(handler->systemAudioFileWriter->chunkCount(), 7);
    EXPECT_EQ(log.count(QStringLiteral("Failed to send system audio chunk")), 0);
}

TEST_F(RecordingSpeculativeTest, APromotionOvertakenByTheStopOpensNoSecondChannel)
{
    handler->startRecordingContinuation = levels.continuation();
    startSpeculation();
    handler->isStoppingRecording = true;
    promote();
    EXPECT_TRUE(handler->didSwitchToDualChannelMidSession);
    EXPECT_FALSE(handler->isDualChannelActive || handler->systemAudioStreamTask || handler->isSpeculativeCapture);
    EXPECT_EQ(system->resumes, 0);
}

// A real run: the dictation starts with the output playing, the speculation
// hears a call, and the automatic mode promotes the recording.
class RecordingSpeculativeRunTest : public RecordingSpeculativeTest {
protected:
    // A dictation in its session; with the output playing, its start listens to it.
    void startLiveDictation(bool outputPlaying)
    {
        handler->recordingRunId.reset();
        handler->meetingSignalsProvider = [outputPlaying] {
            RecordingSideEffects::MeetingSignals answers;
            answers.outputRunning = outputPlaying;
            return answers;
        };
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
        capture->feed(1);
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
        clock.advance(100ms);
    }

    void runUntilPromoted(OutputDeviceType output)
    {
        system->output = output;
        UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
        ASSERT_NO_FATAL_FAILURE(startLiveDictation(true));
        ASSERT_TRUE(handler->isSpeculativeCapture);
        systemId = handler->systemAudioFileWriter->recordingId();
        // The capture is named beside the recording, which stays a dictation
        // until the promotion.
        micId = handler->audioFileWriter->recordingId();
        const auto speculating = AudioFileWriter::readMetadata(micId);
        ASSERT_TRUE(speculating);
        EXPECT_EQ(speculating->systemAudioId, systemId);
        EXPECT_EQ(speculating->isMeetingMode, false);
        EXPECT_FALSE(speculating->isMeetingRecording());
        clock.advance(2500ms); // the switch time counts from the session's start
        system->feed(45, 0.3f);
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("switch_to_meeting")).isEmpty(); }, 5000, 0ms));
    }

    QString systemId;
    QString micId;
};

TEST_F(RecordingSpeculativeRunTest, PromotionWithHeadphonesSendsTheSwitchTheBufferAndOneRisingSequence)
{
    runUntilPromoted(OutputDeviceType::headphones);
    const QJsonObject switched = sent(QStringLiteral("switch_to_meeting")).front();
    EXPECT_EQ(switched.value(QLatin1String("audio_sources")).toArray(),
        QJsonArray({QStringLiteral("microphone"), QStringLiteral("system")}));
    EXPECT_NEAR(switched.value(QLatin1String("switch_timestamp")).toDouble(), 2.6, 0.05);
    EXPECT_TRUE(handler->isDualChannelActive);
    EXPECT_TRUE(handler->didSwitchToDualChannelMidSession);
    EXPECT_EQ(system->pauses, 1);
    EXPECT_EQ(system->resumes, 1);

    // The 40 buffered chunks, then the live stream, whose own count restarted at 0.
    system->feed(3, 0.3f);
    ASSERT_TRUE(pump([&] { return systemChunks().size() >= 43; }, 5000, 0ms));
    const QList<QJsonObject> chunks = systemChunks();
    ASSERT_EQ(chunks.size(), 43);
    for (int i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(chunks[i].value(QLatin1String("sequence")).toInteger(), i);
    EXPECT_FALSE(chunks.front().contains(QLatin1String("has_speech")));
    EXPECT_TRUE(handler->systemAudioFileWriter);
    EXPECT_EQ(handler->systemAudioFileWriter->chunkCount(), 43);
    // The recording is a meeting of both channels now, also should it outlive its run.
    const auto promoted = AudioFileWriter::readMetadata(micId);
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->systemAudioId, systemId);
    EXPECT_EQ(promoted->isMeetingMode, true);

    // A second promotion (an accepted prompt arriving late) does nothing.
    promote();
    EXPECT_EQ(sent(QStringLiteral("switch_to_meeting")).size(), 1);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] Promoted to meeting mode DUAL-CHANNEL (app: unknown, "
                                            "buffered 40 chunks) [run=")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Speculative] Flushing 40 buffered system audio chunks to server [run=")));
}

TEST_F(RecordingSpeculativeRunTest, PromotionOnSpeakersGoesOnWithTheMicrophoneAloneAndDropsTheSystemAudio)
{
    runUntilPromoted(OutputDeviceType::speakers);
    const QJsonObject switched = sent(QStringLiteral("switch_to_meeting")).front();
    EXPECT_EQ(switched.value(QLatin1String("audio_sources")).toArray(), QJsonArray({QStringLiteral("microphone")}));
    EXPECT_FALSE(handler->isDualChannelActive || handler->systemAudioService || handler->systemAudioFileWriter
        || handler->systemAudioStreamTask);
    EXPECT_TRUE(handler->didSwitchToDualChannelMidSession);
    EXPECT_EQ(system->stops, 1);
    EXPECT_TRUE(systemChunks().isEmpty());
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(systemId));
    const auto meta = AudioFileWriter::readMetadata(handler->audioFileWriter->recordingId());
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->systemAudioId.has_value());
    EXPECT_EQ(meta->isMeetingMode, true); // a meeting on the microphone alone
    EXPECT_TRUE(logText().contains(QStringLiteral("[V3] switch_to_meeting (mic-only) sent at ")));
}

// The kind of a dictation turned into a meeting, by the automatic promotion
// of its speculation or by the user's "switch to meeting", carried through or
// abandoned (the key-up comes while the meeting's channel is still being
// opened): at each moment the run's record and its backup say the same kind,
// and the program killed there comes back, at its next start, as one record
// of that kind.
namespace {

enum class Turned { automatically, byHand };
enum class KindMoment { beforeTheConfirmation, afterTheConfirmation, afterTheKeyUp };

struct KindRow {
    Turned turned;
    bool abandoned;
    KindMoment moment;
};

std::string kindRowName(const ::testing::TestParamInfo<KindRow>& info)
{
    static const char* turned[] = {"Promoted", "SwitchedByHand"};
    static const char* moments[] = {"BeforeTheConfirmation", "AfterTheConfirmation", "AfterTheKeyUp"};
    return std::string(turned[int(info.param.turned)]) + (info.param.abandoned ? "Abandoned_" : "_")
        + moments[int(info.param.moment)];
}

class KindFixture : public RecordingSpeculativeRunTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RecordingSpeculativeRunTest::SetUp());
        ASSERT_TRUE(storeDir.isValid());
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), storePath(), true});
        handler->modelContext = &container->mainContext();
        AuthUser user;
        user.id = QStringLiteral("user-1");
        AuthService::shared().setCurrentUser(user);
        // The session starts; its end is answered by the test, if at all.
        FakeTranscriptionPeer::Script session;
        session.onFrame = {{QStringLiteral("start_session"),
            {FakeTranscriptionPeer::Step::json(FakeTranscriptionPeer::sessionStarted(QStringLiteral("kind-1")))}}};
        peer->setLiveScripts({session});
    }
    void TearDown() override
    {
        RecordingSpeculativeRunTest::TearDown();
        container.reset();
        AuthService::shared().setCurrentUser(std::nullopt);
    }

    QString storePath() const { return storeDir.filePath(QStringLiteral("kind.store")); }

    // A live dictation; the automatic mode listens to the computer's sound
    // from its start, the manual one waits for the user.
    void startDictation(Turned turned)
    {
        const bool automatic = turned == Turned::automatically;
        UserSettings::shared().setMeetingMode(
            automatic ? MeetingModePreference::automatic : MeetingModePreference::manual);
        detector->output = automatic;
        detector->likely = automatic; // no output that starts playing mid-run
        ASSERT_NO_FATAL_FAILURE(startLiveDictation(automatic));
        ASSERT_TRUE(handler->activeRecordId);
        micId = handler->audioFileWriter->recordingId();
        ASSERT_EQ(handler->isSpeculativeCapture, automatic);
        expectOneKind(false, "the dictation");
    }

    // The speculation hears a call, or the user accepts the switch.
    void turnIntoAMeeting(Turned turned)
    {
        if (turned == Turned::automatically)
            system->feed(45, 0.3f);
        else
            NotificationCenter::shared().post(NotificationNames::meetingSwitchAccepted);
    }

    std::shared_ptr<TranscriptionRecord> onlyRecord(ModelContext& context)
    {
        const auto all = context.fetch<TranscriptionRecord>(FetchDescriptor {});
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? nullptr : all.front();
    }

    void expectOneKind(bool meeting, const char* moment)
    {
        SCOPED_TRACE(moment);
        const auto record = onlyRecord(container->mainContext());
        ASSERT_TRUE(record);
        const auto backup = AudioFileWriter::readMetadata(micId);
        ASSERT_TRUE(backup);
        EXPECT_EQ(record->isMeetingMode(), meeting) << "the record";
        EXPECT_EQ(backup->isMeetingRecording(), meeting) << "the backup";
    }

    // The process dies here: its files close as they stand, the store keeps
    // what was saved. A new start then runs its recovery over them (the busy
    // records' clean-up, then the pending queue's recovery of interrupted
    // runs and its adoption of recordings without a record), offline.
    std::shared_ptr<TranscriptionRecord> killAndStartAgain()
    {
        std::vector<QString> ids {micId};
        if (handler->systemAudioFileWriter)
            ids.push_back(handler->systemAudioFileWriter->recordingId());
        handler->audioFileWriter.reset();
        handler->systemAudioFileWriter.reset();
        for (const QString& id : ids)
            QCoro::waitFor(AudioFileWriter::waitUntilClosed(id));

        ModelContainer restarted(DataContainer::schema(), ModelConfiguration {QString(), storePath(), true});
        TranscriptionRecord::cleanupStaleRecordings(restarted.mainContext());
        NetworkMonitorService offline;
        offline.applyReachability(NetworkMonitorService::Reachability::Disconnected);
        auto files = std::make_shared<TranscriptionFileClient>(
            tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); });
        {
            PendingTranscriptionManager queue(
                tokens, [] { return std::optional<QString>(QStringLiteral("user-1")); }, files, &offline);
            queue.start(&restarted.mainContext());
            EXPECT_TRUE(pump([&] { return logText().contains(QStringLiteral("📥 Adopted ")); }, 5000, 0ms))
                << logText().right(3000).toStdString();
        }
        pump([] { return false; }, 20, 0ms);
        const auto record = onlyRecord(restarted.mainContext());
        if (record) {
            EXPECT_EQ(record->pendingAudioId(), micId);
            EXPECT_EQ(record->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        }
        return record;
    }

    // The meeting's road waits for the output's kind; the key-up comes
    // meanwhile, and the stop ends the one channel it finds.
    void keyUpWhileTheMeetingOpens(Turned turned)
    {
        system->holdOutputAt = system->outputQueries + 1;
        turnIntoAMeeting(turned);
        ASSERT_TRUE(pump([&] { return system->outputQueries == system->holdOutputAt; }, 5000, 0ms));
        store->send(A::stopRecording());
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session")).isEmpty(); }))
            << logText().right(3000).toStdString();
        EXPECT_FALSE(handler->isDualChannelActive);
        system->outputGate.set();
        ASSERT_TRUE(pump([&] { return logText().contains(QStringLiteral("abandoned")); }, 5000, 0ms))
            << logText().right(3000).toStdString();
        pump([] { return false; }, 20, 0ms);
        EXPECT_TRUE(sent(QStringLiteral("switch_to_meeting")).isEmpty());
    }

    QTemporaryDir storeDir;
    std::unique_ptr<ModelContainer> container;
};

class RecordingKindTest : public KindFixture, public ::testing::WithParamInterface<KindRow> { };

TEST_P(RecordingKindTest, RecordAndBackupTellOneKindAndTheRecordingComesBackAsIt)
{
    const KindRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startDictation(row.turned));
    if (row.abandoned) {
        ASSERT_NO_FATAL_FAILURE(keyUpWhileTheMeetingOpens(row.turned));
        ASSERT_NO_FATAL_FAILURE(expectOneKind(false, "abandoned at the key-up"));
    } else {
        turnIntoAMeeting(row.turned);
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("switch_to_meeting")).isEmpty(); }, 5000, 0ms))
            << logText().right(3000).toStdString();
        ASSERT_TRUE(handler->isDualChannelActive);
        ASSERT_NO_FATAL_FAILURE(expectOneKind(true, "turned, not confirmed"));
        if (row.moment != KindMoment::beforeTheConfirmation) {
            ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::meetingModeActivated(1.0)));
            ASSERT_TRUE(pump([&] { return handler->meetingManager.state().isMeeting(); }, 5000, 0ms));
            ASSERT_NO_FATAL_FAILURE(expectOneKind(true, "confirmed"));
        }
        if (row.moment == KindMoment::afterTheKeyUp) {
            store->send(A::stopRecording());
            ASSERT_TRUE(pump([&] { return handler->meetingDeferredFinalization; }))
                << logText().right(3000).toStdString();
            ASSERT_NO_FATAL_FAILURE(expectOneKind(true, "waiting for its result"));
        }
    }

    const auto back = killAndStartAgain();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->isMeetingMode(), !row.abandoned);
}

std::vector<KindRow> allKindRows()
{
    std::vector<KindRow> rows;
    for (Turned turned : {Turned::automatically, Turned::byHand}) {
        for (KindMoment moment :
            {KindMoment::beforeTheConfirmation, KindMoment::afterTheConfirmation, KindMoment::afterTheKeyUp})
            rows.push_back({turned, false, moment});
        // Abandoned at the key-up: there is no confirmation to wait for.
        rows.push_back({turned, true, KindMoment::afterTheKeyUp});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Roads, RecordingKindTest, ::testing::ValuesIn(allKindRows()), kindRowName);

// The dictation whose meeting the key-up overtook ends as a dictation: its
// completed record, and the backup it keeps for playback and a later
// transcription, say so.
class AbandonedMeetingTest : public KindFixture, public ::testing::WithParamInterface<Turned> { };

TEST_P(AbandonedMeetingTest, EndsAsADictationInItsRecordAndItsKeptBackup)
{
    ASSERT_NO_FATAL_FAILURE(startDictation(GetParam()));
    ASSERT_NO_FATAL_FAILURE(keyUpWhileTheMeetingOpens(GetParam()));
    ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::final(QStringLiteral("Just a note."))));
    ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::sessionEnded(QStringLiteral("kind-1"))));
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 8000)) << logText().right(3000).toStdString();
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 8000));
    const auto record = onlyRecord(container->mainContext());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
    EXPECT_EQ(record->audioRetainedId(), micId);
    EXPECT_FALSE(record->isMeetingMode());
    ASSERT_TRUE(pump([&] { return !AudioFileWriter::isActivelyWriting(micId); }, 5000, 0ms));
    const auto kept = AudioFileWriter::readMetadata(micId);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->completedAt.has_value());
    EXPECT_FALSE(kept->isMeetingRecording()) << "the kept backup says meeting";
}

INSTANTIATE_TEST_SUITE_P(Roads, AbandonedMeetingTest, ::testing::Values(Turned::automatically, Turned::byHand),
    [](const ::testing::TestParamInfo<Turned>& info) {
        return std::string(info.param == Turned::automatically ? "Promoted" : "SwitchedByHand");
    });

} // namespace

// Holds: a record lasts as long as what was recorded, on every road that
// completes it, when the service holds its answer long after the stop: the
// wait is no part of the recording.
//
// Table: {dictation, meeting from the press, promoted, switched by hand} ×
// {the answer comes 12 s after the stop, the connection is lost before it
// (the record waits for a later transcription of its kept audio)}.
namespace {

enum class RecordedKind { dictation, meetingFromThePress, promoted, switchedByHand };
enum class Answer { heldTwelveSeconds, lostBeforeIt };

struct DurationRow {
    RecordedKind kind;
    Answer answer;
};

std::string durationRowName(const ::testing::TestParamInfo<DurationRow>& info)
{
    static const char* kinds[] = {"Dictation", "MeetingFromThePress", "Promoted", "SwitchedByHand"};
    return std::string(kinds[int(info.param.kind)])
        + (info.param.answer == Answer::heldTwelveSeconds ? "_AnswerHeld" : "_ConnectionLost");
}

class RecordedDurationTest : public KindFixture, public ::testing::WithParamInterface<DurationRow> {
protected:
    // The recording's length as its files on disk hold it: a meeting's
    // longer channel, a dictation's microphone.
    qint64 lengthOnDisk(bool meeting) const
    {
        const std::optional<qint64> mic = AudioFileWriter::pcmFileSize(micId);
        EXPECT_TRUE(mic);
        qint64 bytes = mic.value_or(0);
        if (meeting) {
            const auto metadata = AudioFileWriter::readMetadata(micId);
            EXPECT_TRUE(metadata && metadata->systemAudioId);
            if (metadata && metadata->systemAudioId)
                bytes = std::max(bytes, AudioFileWriter::pcmFileSize(*metadata->systemAudioId).value_or(0));
        }
        return bytes / 32; // 16 kHz, 16-bit mono
    }
};

TEST_P(RecordedDurationTest, TheRecordLastsAsLongAsItsAudioHoweverLongTheAnswerTakes)
{
    const DurationRow row = GetParam();
    const bool meeting = row.kind != RecordedKind::dictation;
    switch (row.kind) {
    case RecordedKind::dictation: ASSERT_NO_FATAL_FAILURE(startDictation(Turned::byHand)); break;
    case RecordedKind::meetingFromThePress:
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
        store->send(A::setMeetingPreConfirmed(true));
        ASSERT_NO_FATAL_FAILURE(startLiveDictation(false));
        ASSERT_TRUE(pump([&] { return handler->isDualChannelActive; }, 5000, 0ms))
            << logText().right(3000).toStdString();
        micId = handler->audioFileWriter->recordingId();
        break;
    case RecordedKind::promoted:
    case RecordedKind::switchedByHand: {
        const Turned turned = row.kind == RecordedKind::promoted ? Turned::automatically : Turned::byHand;
        ASSERT_NO_FATAL_FAILURE(startDictation(turned));
        turnIntoAMeeting(turned);
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("switch_to_meeting")).isEmpty(); }, 5000, 0ms))
            << logText().right(3000).toStdString();
        break;
    }
    }
    if (meeting) {
        ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::meetingModeActivated(1.0)));
        ASSERT_TRUE(pump([&] { return handler->meetingManager.state().isMeeting(); }, 5000, 0ms));
    }

    // Six seconds of speech, the other side of a meeting's call meanwhile.
    for (int second = 0; second < 6; ++second) {
        capture->feed(10);
        if (meeting)
            system->feed(10, 0.3f);
        pump([] { return false; }, 10, 0ms);
        clock.advance(1s);
    }
    pump([] { return false; }, 30, 0ms);
    store->send(A::stopRecording());
    ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session")).isEmpty(); }, 5000, 0ms))
        << logText().right(3000).toStdString();
    if (meeting) {
        ASSERT_TRUE(pump([&] { return handler->meetingDeferredFinalization; }, 5000, 0ms));
    }

    // The service holds its answer; the run waits for it.
    for (int second = 0; second < 12; ++second) {
        clock.advance(1s);
        pump([] { return false; }, 5, 0ms);
    }
    if (row.answer == Answer::heldTwelveSeconds) {
        ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::final(QStringLiteral("Six seconds of speech."))));
        ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::sessionEnded(QStringLiteral("kind-1"))));
    } else {
        ASSERT_TRUE(peer->dropLive());
    }
    const QString awaited = QString::fromLatin1(row.answer == Answer::heldTwelveSeconds
            ? TranscriptionRecord::StatusCompleted
            : TranscriptionRecord::StatusPendingTranscription);
    std::shared_ptr<TranscriptionRecord> record;
    ASSERT_TRUE(pump(
        [&] {
            const auto all = container->mainContext().fetch<TranscriptionRecord>(FetchDescriptor {});
            record = all.size() == 1 ? all.front() : nullptr;
            return record && record->status() == awaited && !handler->meetingDeferredFinalization
                && store->activeTaskCount() == 0;
        },
        8000, 500ms)) // the meeting's look for its speakers waits on the clock
        << logText().right(3000).toStdString();
    // A meeting's files are closed once its look for its speakers is over.
    ASSERT_TRUE(pump([&] { return !AudioFileWriter::isActivelyWriting(micId); }, 8000, 500ms));

    const qint64 recorded = lengthOnDisk(meeting);
    EXPECT_GE(recorded, 6000);
    EXPECT_LT(recorded, 12000) << "the files hold more than was played into them";
    EXPECT_EQ(record->durationMs(), recorded);
    EXPECT_EQ(record->isMeetingMode(), meeting);
    if (row.answer == Answer::lostBeforeIt) {
        // The later transcription of the kept audio takes its length from here.
        const auto kept = AudioFileWriter::readMetadata(micId);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->durationMs, recorded);
    }
}

std::vector<DurationRow> allDurationRows()
{
    std::vector<DurationRow> rows;
    for (RecordedKind kind : {RecordedKind::dictation, RecordedKind::meetingFromThePress, RecordedKind::promoted,
             RecordedKind::switchedByHand})
        for (Answer answer : {Answer::heldTwelveSeconds, Answer::lostBeforeIt})
            rows.push_back({kind, answer});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Roads, RecordedDurationTest, ::testing::ValuesIn(allDurationRows()), durationRowName);

} // namespace
