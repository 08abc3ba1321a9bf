// Turning a running dictation into a meeting: the prompt's answers, the switch
// of a running session in place with its system-audio stream, and the monitor
// that watches a dictation for audio output. The handler runs against a
// transcription client, a system-audio capture and a meeting detector that the
// test controls; time runs on a TestClock.
#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"

#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;
using A = RecordingAction;

namespace {

// The transcription client as far as the switch uses it: what was sent, and
// sends that fail when the test says so.
class SwitchClient : public StubTranscriptionClient {
public:
    // One switch message that got through: it is recorded after the gate and the failure check, so
    // a send that threw leaves no entry.
    struct Switch {
        double timestamp;
        QStringList sources;
    };

    // Ignores everything but system chunks. The call is counted before it can fail, so
    // systemSendCalls counts attempts while systemSequences holds only successes: seven attempts
    // with number 5 failing leave six sequences.
    QCoro::Task<void> sendAudio(AudioChunk chunk, std::optional<bool> hasSpeech) override
    {
        if (chunk.source != QLatin1String("system"))
            co_return;
        ++systemSendCalls;
        if (failingSystemSends.count(systemSendCalls))
            throw WebSocketError(WebSocketError::notConnected);
        systemSequences.push_back(chunk.sequence);
        systemSpeechFlags.push_back(hasSpeech);
    }
    // The gate comes before the failure check, so a test can hold the message back, change the
    // run's state in the meantime and then let the send succeed or fail.
    QCoro::Task<void> sendSwitchToMeeting(double timestamp, QStringList sources) override
    {
        if (holdSwitch)
            co_await switchGate;
        if (failSwitch)
            throw WebSocketError(WebSocketError::notConnected);
        switches.push_back({timestamp, sources});
        co_return;
    }

    std::vector<Switch> switches;
    bool failSwitch = false;
    bool holdSwitch = false; // the switch message waits for switchGate
    AsyncEvent switchGate;
    int systemSendCalls = 0;
    std::set<int> failingSystemSends; // 1-based numbers of the system sends that fail
    std::vector<qint64> systemSequences; // of the system chunks sent
    // Filled in step with systemSequences, one entry per successful send; nullopt means that the
    // chunk was sent without a speech flag.
    std::vector<std::optional<bool>> systemSpeechFlags;
};

// Holds one client, one detector and one action stream for all the handlers a test makes. A test
// that needs a fresh dictation replaces handler and keeps the rest, so counters in the client add
// up over the handlers unless the test clears them.
class RecordingSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XCTestConfigurationFilePath", "murmelo-tests");
        Clock::setShared(&clock);
        // Left-over backups must go: one test lists every *.pcm file in this directory and expects
        // none.
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        // An empty history is the starting point for the tests that count its entries or expect
        // that no decision was stored.
        UserSettings::shared().set(QVariant(), QStringLiteral("meetingDetectionHistory"));
        // Manual is the default for these tests; those that are about the offered prompt set
        // automatic mode themselves.
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
        // The callback captures the fixture, so its token is kept and TearDown removes it before
        // the fixture dies.
        suggestionObserver = NotificationCenter::shared().observe(
            NotificationNames::meetingSwitchSuggested, nullptr, [this](const Notification&) { ++suggestions; });
        handler = makeHandler(detector);
        // Empties the action stream for the whole test and counts the level updates on the way.
        // The loop ends when next() yields nothing, which TearDown brings about by finishing the
        // stream.
        draining = TaskHandle::start([this](CancellationToken) -> QCoro::Task<void> {
            while (std::optional<RecordingAction> action = co_await actions.next())
                levelsPublished += action->is<A::SystemAudioLevelUpdated>() ? 1 : 0;
        });
    }

    // The order matters: first the tasks are cancelled and the observers removed, then the event
    // loop turns so that the coroutines can run out, and only then are the handlers dropped. The
    // test clock stays installed until last because coroutines may still be sleeping on it.
    void TearDown() override
    {
        NotificationCenter::shared().removeObserver(suggestionObserver);
        // Goes through every handler made and not just the current one, since a replaced handler
        // may still have a running monitor, a stream or subscriptions.
        for (const auto& made : handlers) {
            if (made->meetingMonitorTask)
                made->meetingMonitorTask->cancel();
            if (made->systemAudioStreamTask)
                made->systemAudioStreamTask->cancel();
            // Each field is an optional token and the loop runs over pointers to them, hence one
            // dereference for the check and two for the token itself.
            for (auto* token : {&made->meetingSwitchAcceptedObserver, &made->meetingSwitchDeclinedObserver})
                if (*token)
                    NotificationCenter::shared().removeObserver(**token);
            if (made->systemAudioFileWriter)
                made->systemAudioFileWriter->finalize();
        }
        actions.continuation().finish();
        // Twenty seconds of test time pass, one per turn, so that anything sleeping on the clock
        // wakes and can see that it was cancelled.
        for (int i = 0; i < 20; ++i) {
            clock.advance(1s);
            QCoreApplication::processEvents();
        }
        handlers.clear();
        handler.reset();
        UserSettings::shared().setMeetingMode(MeetingModePreference::off);
        Clock::setShared(nullptr);
        qunsetenv("XCTestConfigurationFilePath");
    }

    // Builds a handler on the shared client and records it for TearDown. A null detector is
    // allowed and stands for a handler that cannot name the application.
    std::shared_ptr<RecordingSideEffects> makeHandler(std::shared_ptr<MeetingDetectorServiceProtocol> withDetector)
    {
        auto made = std::make_shared<RecordingSideEffects>(
            std::make_shared<NoCapture>(), client, nullptr, nullptr, nullptr, nullptr, nullptr, withDetector);
        // The lambda reads the system field when the handler asks for a service, not when the
        // handler is made. A test can therefore put in a new FakeSystemAudio after makeHandler, as
        // long as it does so before the accept.
        made->systemAudioServiceFactory = [this]() { return system; };
        handlers.push_back(made);
        return made;
    }

    // A dictation whose session started `sinceStart` ago (none: not yet), with
    // its microphone backup's early metadata on disk and the prompt's answers
    // observed.
    void dictationInSession(const QString& runId, std::optional<std::chrono::milliseconds> sinceStart = 0ms)
    {
        handler->recordingRunId = runId;
        handler->currentSessionId = QStringLiteral("sess-1");
        // The start is stamped first and the clock moved afterwards, so 83250ms makes the session
        // 83.25 seconds old. With nullopt sessionStartTime stays unset.
        if (sinceStart) {
            handler->sessionStartTime = clock.wallNow();
            clock.advance(*sinceStart);
        }
        handler->startRecordingContinuation = actions.continuation();
        // Kept in the fixture so that a test can read this recording's metadata back later.
        micId = newRecordingId();
        // A failed assertion returns from this helper only, not from the test that called it; the
        // answers are then not observed.
        ASSERT_TRUE(beginMicRecording(*handler, micId, clock.wallNow()));
        handler->subscribeMeetingSwitchNotifications();
    }

    // The notification names no handler, so it is not aimed at the current one: any handler still
    // subscribed can receive it. That is why the tests look for log lines by run id.
    static void answer(const QString& name) { NotificationCenter::shared().post(name); }

    // Runs the event loop until condition holds (false after many turns).
    static bool pump(const std::function<bool()>& condition)
    {
        // The limit is a number of turns and not a time, and the test clock does not move here.
        // Work that waits for the clock needs clock.advance or tick() first.
        for (int i = 0; i < 400; ++i) {
            if (condition())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        return condition();
    }
    // Uses up all 400 turns because its condition never holds. Tests call it before checking that
    // something did not happen, or happened only once.
    static void settle()
    {
        pump([] { return false; });
    }

    // One cycle of the monitor: its second passes and it runs.
    void tick()
    {
        // The clock moves before the loop turns: the sleeper becomes due first and then gets its
        // turns to run.
        clock.advance(1s);
        settle();
    }

    // Declared first and so destroyed last, after the handlers and the tasks that may refer to it.
    TestClock clock;
    std::shared_ptr<SwitchClient> client = std::make_shared<SwitchClient>();
    std::shared_ptr<FakeSystemAudio> system = std::make_shared<FakeSystemAudio>();
    std::shared_ptr<FakeMeetingDetector> detector = std::make_shared<FakeMeetingDetector>();
    // Keeps every handler alive until TearDown, even after handler points to a newer one.
    std::vector<std::shared_ptr<RecordingSideEffects>> handlers;
    std::shared_ptr<RecordingSideEffects> handler;
    RecordingSideEffects::ActionStream actions;
    TaskHandle draining; // counts the system levels published on actions
    int levelsPublished = 0;
    NotificationCenter::Token suggestionObserver {};
    int suggestions = 0;
    QString micId;
};

} // namespace

// The output device decides the channels: headphones and an unknown device give two, speakers give
// the microphone alone. All three cases count as a switch, but without system audio the meeting
// state stays notMeeting.
TEST_F(RecordingSwitchTest, AcceptSwitchesTheDictationWithTheTimeSinceSessionStartAndItsChannels)
{
    struct Case {
        OutputDeviceType output;
        std::optional<std::chrono::milliseconds> sinceStart;
        double sentTime;
        // The time as the log writes it: a whole number keeps one decimal, so 3000ms reads 3.0.
        QString timeText;
        QStringList sources;
        QString state; // the meeting state afterwards
    };
    const QStringList both {QStringLiteral("microphone"), QStringLiteral("system")};
    const QStringList micOnly {QStringLiteral("microphone")};
    const QString runs[] = {QStringLiteral("swA00001"), QStringLiteral("swA00002"), QStringLiteral("swA00003")};
    const Case cases[] = {
        {OutputDeviceType::headphones, 83250ms, 83.25, QStringLiteral("83.25"), both,
            QStringLiteral("capturing(Calls)")},
        {OutputDeviceType::unknown, 3000ms, 3.0, QStringLiteral("3.0"), both, QStringLiteral("capturing(Calls)")},
        {OutputDeviceType::speakers, std::nullopt, 0.0, QStringLiteral("0.0"), micOnly, QStringLiteral("notMeeting")},
    };
    detector->app = QStringLiteral("Calls");
    for (int i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.timeText.toStdString());
        // Each case needs a new handler, because one that has switched does not switch a second
        // time.
        handler = makeHandler(detector);
        system = std::make_shared<FakeSystemAudio>();
        system->output = c.output;
        // The client is shared by the cases; without the clear the size check below would count
        // the messages of earlier cases.
        client->switches.clear();
        dictationInSession(runs[i], c.sinceStart);

        answer(NotificationNames::meetingSwitchAccepted);
        ASSERT_TRUE(pump([&] { return !client->switches.empty(); }));
        // The wait above ends at the first message. These further turns give a second message time
        // to show up and the state time to settle.
        settle();

        ASSERT_EQ(client->switches.size(), 1u);
        EXPECT_EQ(client->switches[0].timestamp, c.sentTime);
        EXPECT_EQ(client->switches[0].sources, c.sources);
        EXPECT_TRUE(handler->didSwitchToDualChannelMidSession);
        EXPECT_EQ(handler->meetingManager.state().description(), c.state);
        const bool two = c.sources.size() == 2;
        EXPECT_EQ(handler->isDualChannelActive, two);
        EXPECT_EQ(handler->systemAudioStreamTask.has_value(), two);
        EXPECT_FALSE(handler->pendingSystemStream.has_value()); // handed to the stream task
        // A mid-session switch remembers no decision.
        EXPECT_FALSE(UserSettings::shared().meetingDecision(std::nullopt).has_value());

        // Ties each expected line to this case's run, so that a line logged for another case
        // cannot satisfy the check.
        const QString tag = QStringLiteral("[run=") + runs[i] + QLatin1Char(']');
        const QString log = logText();
        EXPECT_TRUE(log.contains(QStringLiteral("[V3] User accepted meeting switch prompt (manual) ") + tag));
        EXPECT_TRUE(log.contains(QStringLiteral("[V3] Starting system audio for mid-session switch ") + tag));
        // This line and the mic-only line below exclude each other: exactly one of them must
        // appear for each case.
        EXPECT_EQ(
            log.contains(QStringLiteral("[V3] System audio streaming task started (mid-session switch) ") + tag), two);
        EXPECT_EQ(
            log.contains(QStringLiteral("[V3] Mid-session meeting switch: mic-only (system audio unavailable) ") + tag),
            !two);
        const QString sourcesText
            = two ? QStringLiteral("[\"microphone\", \"system\"]") : QStringLiteral("[\"microphone\"]");
        // For the first case the whole line reads: [V3] switch_to_meeting sent at 83.25s (sources:
        // ["microphone", "system"]) [run=swA00001].
        EXPECT_TRUE(log.contains(QStringLiteral("[V3] switch_to_meeting sent at ") + c.timeText
            + QStringLiteral("s (sources: ") + sourcesText + QStringLiteral(") ") + tag))
            << log.toStdString();
    }
}

// Covers two guards: a meeting the server has confirmed is left alone, and a finished switch is
// not repeated. In the first case the accept is still logged, in the second it is not.
TEST_F(RecordingSwitchTest, OnlyTheFirstAcceptSwitchesAndAConfirmedMeetingIsNotSwitched)
{
    // A confirmed meeting: the accept is logged, the switch does nothing.
    handler->meetingManager.midSessionDetected(QStringLiteral("Calls"));
    // Brings the state to confirmed(Calls) before the dictation is set up; the accept must leave
    // it exactly there.
    handler->meetingManager.serverConfirmed();
    dictationInSession(QStringLiteral("swB00001"));
    answer(NotificationNames::meetingSwitchAccepted);
    settle();
    EXPECT_TRUE(client->switches.empty());
    EXPECT_FALSE(handler->didSwitchToDualChannelMidSession);
    // The guard works before any capture is opened, not just before the message is sent.
    EXPECT_EQ(system->starts, 0);
    EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("confirmed(Calls)"));
    EXPECT_TRUE(logText().contains(QStringLiteral("[V3] User accepted meeting switch prompt (manual) [run=swB00001]")));

    // A decline does not bar a later accept; a second accept finds the switch done.
    handler = makeHandler(detector);
    detector->bundleId = QStringLiteral("org.calls.desktop");
    dictationInSession(QStringLiteral("swB00002"));
    answer(NotificationNames::meetingSwitchDeclined);
    // Lets the decline be handled completely before the accepts are posted.
    settle();
    EXPECT_TRUE(handler->userDeclinedMeetingThisSession);
    answer(NotificationNames::meetingSwitchAccepted);
    // Posted without a turn of the event loop in between, so the second accept arrives before the
    // system audio of the first has been waited for.
    answer(NotificationNames::meetingSwitchAccepted);
    settle();
    ASSERT_EQ(client->switches.size(), 1u);
    EXPECT_EQ(system->starts, 1);
    EXPECT_EQ(logText().count(QStringLiteral("[V3] User accepted meeting switch prompt (manual) [run=swB00002]")), 1);
    // Only the decline was remembered.
    EXPECT_EQ(UserSettings::shared().meetingDecision(QStringLiteral("org.calls.desktop")), false);
}

// Decisions are stored by bundle id, with "unknown" as the key when there is none. A mid-session
// accept stores nothing, while one during speculative capture does.
TEST_F(RecordingSwitchTest, AnswersAreRememberedPerApplicationOrUnderUnknown)
{
    detector->bundleId = QStringLiteral("org.calls.desktop");
    dictationInSession(QStringLiteral("swC00001"));
    answer(NotificationNames::meetingSwitchDeclined);
    // A second decline is handled and logged again, hence the count of 2 below, but it writes to
    // the same key, so the history keeps one entry.
    answer(NotificationNames::meetingSwitchDeclined);
    settle();
    EXPECT_TRUE(handler->userDeclinedMeetingThisSession);
    EXPECT_EQ(UserSettings::shared().meetingDecision(QStringLiteral("org.calls.desktop")), false);
    EXPECT_EQ(UserSettings::shared().meetingDetectionHistory().size(), 1);
    EXPECT_EQ(logText().count(QStringLiteral("[V3] User declined meeting switch [run=swC00001]")), 2);
    EXPECT_FALSE(handler->didSwitchToDualChannelMidSession);

    // An accept while speculative capture runs is remembered, under "unknown"
    // without a detector, and takes the promotion's road rather than the switch.
    handler = makeHandler(nullptr);
    dictationInSession(QStringLiteral("swC00002"));
    // Set by hand: this flag alone sends the accept down the other path; no speculative capture is
    // really started here.
    handler->isSpeculativeCapture = true;
    answer(NotificationNames::meetingSwitchAccepted);
    settle();
    // Asking with nullopt and looking up "unknown" in the history, as the next line does, reach
    // the same entry.
    EXPECT_EQ(UserSettings::shared().meetingDecision(std::nullopt), true);
    EXPECT_EQ(UserSettings::shared().meetingDetectionHistory().value(QStringLiteral("unknown")), true);
    const QString log = logText();
    EXPECT_TRUE(log.contains(
        QStringLiteral("[V3] User accepted meeting switch (speculative → meeting, app: unknown) [run=swC00002]")));
    EXPECT_FALSE(log.contains(QStringLiteral("[V3] Starting system audio for mid-session switch [run=swC00002]")));
}

// Follows seven chunks through the stream task, one of which fails to send, then checks both ways
// the task can end: the producer finishing and a cancel.
TEST_F(RecordingSwitchTest, SystemStreamOfTheSwitchSendsEveryChunkAndReportsItsEnd)
{
    client->failSwitch = true; // the socket is gone: the stream still starts
    client->failingSystemSends = {5};
    dictationInSession(QStringLiteral("swD00001"));
    answer(NotificationNames::meetingSwitchAccepted);
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask.has_value(); }));
    settle();
    EXPECT_TRUE(logText().contains(QStringLiteral("[V3] Failed to send switch_to_meeting: Not connected to server "
                                                 "[run=swD00001]")));
    ASSERT_TRUE(handler->systemAudioFileWriter);

    system->feed(7, 0.2f);
    // Waits for attempts rather than successes, because the failed send never adds a sequence.
    ASSERT_TRUE(pump([&] { return client->systemSendCalls == 7; }));
    settle();
    // The fifth send carried sequence 4. It is missing here: the chunk is not sent again, and the
    // later chunks keep their own numbers instead of closing the gap.
    EXPECT_EQ(client->systemSequences, (std::vector<qint64> {0, 1, 2, 3, 5, 6}));
    EXPECT_EQ(client->systemSpeechFlags, std::vector<std::optional<bool>>(6, std::nullopt));
    // Level, speech count and backup are all 7, so a failed send costs only the transmission. At
    // 3200 bytes a chunk the backup holds 22400 bytes.
    EXPECT_EQ(levelsPublished, 7);
    EXPECT_EQ(handler->systemAudioVAD->totalSpeechFrameCount(), 7);
    EXPECT_EQ(handler->systemAudioFileWriter->totalBytes(), 7 * 3200);
    // The log counts chunks from 1, so #5 is the chunk with sequence 4.
    EXPECT_TRUE(
        logText().contains(QStringLiteral("⚠️ Failed to send system audio chunk #5: Not connected to server")));

    system->producer.finish();
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask->isFinished(); }));
    EXPECT_TRUE(logText().contains(
        QStringLiteral("[V3] System audio stream ended after 7 chunks (22400 bytes to disk) (mid-session)")));
    EXPECT_TRUE(handler->systemAudioStreamTask.has_value()); // the task leaves its field alone

    // Cancelled while it waits for a chunk: it ends and still says so.
    handler = makeHandler(detector);
    system = std::make_shared<FakeSystemAudio>();
    dictationInSession(QStringLiteral("swD00002"));
    answer(NotificationNames::meetingSwitchAccepted);
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask.has_value(); }));
    system->feed(3, 0.0f);
    // The client's count runs on from the first part: 7 attempts there and 3 here make 10.
    ASSERT_TRUE(pump([&] { return client->systemSendCalls == 10; }));
    handler->systemAudioStreamTask->cancel();
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask->isFinished(); }));
    // The closing line counts this stream's own chunks only: 3 times 3200 is 9600 bytes.
    EXPECT_TRUE(logText().contains(
        QStringLiteral("[V3] System audio stream ended after 3 chunks (9600 bytes to disk) (mid-session)")));
}

// Within one run the numbers sent must keep rising even when the capture starts counting afresh; a
// new run id ends that rule.
TEST_F(RecordingSwitchTest, SystemChunkNumbersGoOnFromWhatTheRunAlreadySent)
{
    // The run began as a meeting on two channels and sent system chunks 0 to 3;
    // the service refused the meeting and the system delivery was paused.
    dictationInSession(QStringLiteral("swE00001"));
    handler->systemAudioService = system;
    Channel<AudioChunk> first;
    // The fake must get its sending end before the channel is moved into the handler on the next
    // line, where startMergedAudioStreaming picks it up.
    system->producer = first.continuation();
    handler->pendingSystemStream = std::move(first);
    handler->startMergedAudioStreaming(Channel<AudioChunk> {}, actions.continuation());
    system->feed(4);
    ASSERT_TRUE(pump([&] { return client->systemSequences.size() == 4; }));
    // Pausing ends the stream, so the task finishes by itself while the service stays in the
    // handler for a later resume.
    system->pauseDelivery();
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask->isFinished(); }));
    handler->audioStreamTask->cancel();
    // The task does not clear its field when it ends. Left filled, it would make the wait after
    // the accept succeed at once on the old task.
    handler->systemAudioStreamTask.reset();
    handler->setDualChannelActive(false);

    // The switch resumes the kept capture, which counts from 0 again; the
    // service still sees the numbers rise.
    answer(NotificationNames::meetingSwitchAccepted);
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask.has_value(); }));
    // A resume and not a start shows that the capture kept in systemAudioService was used again.
    EXPECT_EQ(system->resumes, 1);
    system->feed(3);
    ASSERT_TRUE(pump([&] { return client->systemSequences.size() == 7; }));
    // Four chunks went out before the pause, so the resumed capture's 0, 1, 2 are sent as 4, 5, 6.
    EXPECT_EQ(client->systemSequences, (std::vector<qint64> {0, 1, 2, 3, 4, 5, 6}));

    // A new run numbers from what its own capture says.
    handler->systemAudioStreamTask->cancel();
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask->isFinished(); }));
    handler->systemAudioStreamTask.reset();
    // Without this the handler would treat the switch as already done and ignore the next accept.
    handler->didSwitchToDualChannelMidSession = false;
    handler->setDualChannelActive(false);
    handler->meetingManager.reset();
    // Handler, capture and subscription all stay the same. With the new run id the next chunks go
    // out as 0 and 1 and not as 7 and 8.
    handler->recordingRunId = QStringLiteral("swE00002");
    answer(NotificationNames::meetingSwitchAccepted);
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask.has_value(); }));
    EXPECT_EQ(system->resumes, 2);
    system->feed(2);
    ASSERT_TRUE(pump([&] { return client->systemSequences.size() == 9; }));
    EXPECT_EQ(client->systemSequences[7], 0);
    EXPECT_EQ(client->systemSequences[8], 1);
}

// The switch waits while system audio opens, and the run can end during that wait. It must then
// undo its own steps: no message, no stream, no backup, the indicator off, and the capture either
// stopped or paused.
TEST_F(RecordingSwitchTest, RunEndingWhileSystemAudioOpensTakesBackWhatTheSwitchOpened)
{
    struct Case {
        const char* name;
        bool keptTap; // a paused capture from earlier in the run is resumed
        bool finished; // the run finished (else it is being stopped)
    };
    const Case cases[] = {{"stopping, new capture", false, false}, {"finished, new capture", false, true},
        {"stopping, kept tap", true, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString runId = QStringLiteral("swF0000") + QString::number(++n);
        handler = makeHandler(detector);
        system = std::make_shared<FakeSystemAudio>();
        // Makes the opening wait for system->gate, which leaves room to end the run in between.
        system->holdStart = true;
        dictationInSession(runId);
        // With a service already in the handler the switch resumes it; otherwise it gets one from
        // the factory and starts it.
        if (c.keptTap)
            handler->systemAudioService = system;
        int indicatorsOn = 0;
        const auto token = NotificationCenter::shared().observe(
            NotificationNames::systemAudioCaptureChanged, nullptr, [&](const Notification& note) {
                // Counts only the notifications that raise the indicator; those that lower it add
                // 0.
                indicatorsOn += note.userInfo.value(QStringLiteral("isActive")).toBool() ? 1 : 0;
            });

        answer(NotificationNames::meetingSwitchAccepted);
        // Exactly one of the two counters rises, depending on the case, so the sum serves both.
        ASSERT_TRUE(pump([&] { return system->starts + system->resumes == 1; }));
        if (c.finished)
            handler->recordingRunId.reset();
        else
            handler->isStoppingRecording = true;
        system->gate.set();
        settle();
        // The callback holds a reference to this iteration's counter and must be gone before the
        // iteration ends.
        NotificationCenter::shared().removeObserver(token);

        EXPECT_TRUE(client->switches.empty());
        EXPECT_FALSE(handler->systemAudioStreamTask.has_value());
        EXPECT_FALSE(handler->pendingSystemStream.has_value());
        EXPECT_FALSE(handler->isDualChannelActive);
        EXPECT_EQ(indicatorsOn, 1); // raised by the start, lowered again
        EXPECT_FALSE(handler->systemAudioFileWriter);
        // A kept capture belongs to the run and not to the switch, so it is only paused and stays
        // in the handler. One that the switch opened itself is stopped and released.
        if (c.keptTap) {
            EXPECT_EQ(system->pauses, 1);
            EXPECT_EQ(system->stops, 0);
            EXPECT_EQ(handler->systemAudioService, std::shared_ptr<SystemAudioService>(system));
        } else {
            EXPECT_EQ(system->stops, 1);
            EXPECT_FALSE(handler->systemAudioService);
        }
        EXPECT_EQ(handler->meetingManager.state().description(), QStringLiteral("notMeeting"));
        // The empty backup is gone and the microphone's metadata no longer names it.
        const QStringList pcm = QDir(AudioFileWriter::pendingAudioDirectory()).entryList({QStringLiteral("*.pcm")});
        EXPECT_TRUE(pcm.isEmpty()) << pcm.join(QLatin1Char(' ')).toStdString();
        const auto metadata = AudioFileWriter::readMetadata(micId);
        ASSERT_TRUE(metadata);
        EXPECT_FALSE(metadata->systemAudioId.has_value());
        EXPECT_TRUE(logText().contains(QStringLiteral("[V3] Mid-session meeting switch abandoned: the recording ended "
                                                     "while system audio was starting [run=")
            + runId + QLatin1Char(']')));
    }
}

// The stream starts before the switch message is sent, so the run can also end during that send.
// By then the field no longer holds the task, and the switch itself must end the stream it
// started.
TEST_F(RecordingSwitchTest, RunEndingWhileTheSwitchIsSentStopsTheStreamNoRoadHolds)
{
    client->holdSwitch = true;
    dictationInSession(QStringLiteral("swJ00001"));
    answer(NotificationNames::meetingSwitchAccepted);
    ASSERT_TRUE(pump([&] { return handler->systemAudioStreamTask.has_value(); }));
    // A copy of the handle refers to the same task. Once the field is reset it is the test's only
    // way to see the stream end.
    const TaskHandle streaming = *handler->systemAudioStreamTask;
    // A stop meanwhile took the task out of its field without ending it.
    handler->isStoppingRecording = true;
    handler->systemAudioStreamTask.reset();
    // Only now does the message go through. The test never cancels the stream, so its end must
    // come from the switch finding the run stopping.
    client->switchGate.set();
    ASSERT_TRUE(pump([&] { return streaming.isFinished(); }));
    // The message was already under way when the run ended, so it is still recorded once.
    EXPECT_EQ(client->switches.size(), 1u);
}

// Speculation follows a change from silent to playing between two looks of the monitor, not the
// playing itself. Output that was on from the start triggers nothing until it has stopped once.
TEST_F(RecordingSwitchTest, MonitorStartsSpeculationOnlyWhenTheOutputStartsPlaying)
{
    // The output stops for one cycle of the monitor and plays again in the next.
    auto outputStopsAndStartsAgain = [&] {
        // A full tick with the output off is needed, or the monitor would never see it silent and
        // there would be no change to notice.
        detector->output = false;
        tick();
        detector->output = true;
        tick();
    };
    // System audio cannot start here, so the test reads the monitor's decisions from the log lines
    // and not from a running capture.
    system->failStart = true;
    detector->likely = true; // playing (with the microphone on) when the monitor starts
    detector->output = true;
    dictationInSession(QStringLiteral("swG00001"));
    handler->startMeetingMonitorIfNeeded();
    ASSERT_TRUE(handler->meetingMonitorTask);
    tick();
    tick();
    const QString unknownLine
        = QStringLiteral("[V3] Audio output detected mid-session (unknown app) — starting speculative capture "
                         "[run=swG00001]");
    EXPECT_FALSE(logText().contains(unknownLine));

    // The output stops and starts again: a transition.
    outputStopsAndStartsAgain();
    tick();
    // The extra tick with the output still on adds no second line.
    EXPECT_EQ(logText().count(unknownLine), 1);

    // Without the run's action stream a transition passes unseen, but it is remembered.
    handler->startRecordingContinuation.reset();
    // From here on the detector names an application, so a transition logs the other line.
    detector->app = QStringLiteral("Calls");
    outputStopsAndStartsAgain();
    handler->startRecordingContinuation = actions.continuation();
    tick();
    const QString appLine = QStringLiteral("[V3] Meeting app detected mid-session: Calls (output transitioned to "
                                           "running) — starting speculative capture + prompt [run=swG00001]");
    // The output is still playing when the stream comes back. Had the monitor not remembered the
    // missed transition, this look would have taken it for a new one.
    EXPECT_FALSE(logText().contains(appLine));
    outputStopsAndStartsAgain();
    EXPECT_EQ(logText().count(appLine), 1);
    EXPECT_EQ(suggestions, 0); // manual mode never offers the prompt itself
    EXPECT_TRUE(logText().contains(QStringLiteral("[V3] Meeting monitor started (outputAlreadyRunning=true) "
                                                 "[run=swG00001]")));
}

// In automatic mode the prompt needs no transition: output already playing at the start and a
// known application are enough on the first look. autoFallbackPromptShown keeps the later looks
// from repeating it.
TEST_F(RecordingSwitchTest, AutomaticModeOffersThePromptOnceWhileTheDictationIsNoMeeting)
{
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    detector->likely = true;
    detector->output = true;
    detector->app = QStringLiteral("Calls");
    dictationInSession(QStringLiteral("swH00001"));
    handler->startMeetingMonitorIfNeeded();
    tick();
    EXPECT_EQ(suggestions, 1);
    EXPECT_TRUE(handler->autoFallbackPromptShown);
    EXPECT_TRUE(logText().contains(QStringLiteral("[V3] Auto-mode fallback: showing meeting prompt (app=Calls, "
                                                 "speculative=false, speech=false) [run=swH00001]")));
    tick();
    tick();
    EXPECT_EQ(suggestions, 1);

    // Once the dictation became a meeting the mark is cleared, and no prompt follows.
    handler->didSwitchToDualChannelMidSession = true;
    tick();
    EXPECT_FALSE(handler->autoFallbackPromptShown);
    EXPECT_EQ(suggestions, 1);

    // No application: no prompt, even with output playing.
    handler = makeHandler(detector);
    // The detector is shared, so the first handler's monitor, still running, no longer sees an
    // application either.
    detector->app.reset();
    dictationInSession(QStringLiteral("swH00002"));
    handler->startMeetingMonitorIfNeeded();
    tick();
    tick();
    EXPECT_EQ(suggestions, 1);
}

// The monitor looks at its handler once a second and holds it only for that
// look: a sleeping monitor must not keep a handler alive whose account ended.
TEST_F(RecordingSwitchTest, ASleepingMonitorHoldsNoReferenceToItsHandler)
{
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    detector->app = QStringLiteral("Calls");
    dictationInSession(QStringLiteral("swK00001"));
    // Lets work left from the setup finish first, so that references it may hold do not count in
    // the baseline.
    tick();
    const long before = handler.use_count();
    handler->startMeetingMonitorIfNeeded();
    ASSERT_TRUE(handler->meetingMonitorTask);
    for (int i = 0; i < 3; ++i) {
        // After each tick the monitor has looked and gone back to sleep, so an unchanged count
        // means that the look's reference was released.
        tick();
        EXPECT_EQ(handler.use_count(), before) << "after " << i + 1 << " looks";
    }
}

// A decline silences both the prompt and the speculation, even with the monitor already running.
// The second half shows that a cancel breaks into the monitor's sleep.
TEST_F(RecordingSwitchTest, DeclinedDictationIsNotWatchedAndAStopEndsTheMonitorAtOnce)
{
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    detector->app = QStringLiteral("Calls");
    dictationInSession(QStringLiteral("swI00001"));
    handler->startMeetingMonitorIfNeeded();
    handler->userDeclinedMeetingThisSession = true;
    tick();
    // Silent output that starts playing, with a known application in automatic mode, would
    // otherwise be the very case the monitor reacts to.
    detector->output = true;
    tick();
    tick();
    EXPECT_EQ(suggestions, 0);
    EXPECT_FALSE(logText().contains(QStringLiteral("[V3] Meeting app detected mid-session: Calls")));

    // Stopped in the middle of its sleep: the monitor ends without the second passing.
    clock.advance(400ms);
    const TaskHandle monitor = *handler->meetingMonitorTask;
    monitor.cancel();
    // The clock stands at 400ms of the one-second sleep and pump does not move it, so only the
    // cancel can have ended the task.
    ASSERT_TRUE(pump([&] { return monitor.isFinished(); }));
    EXPECT_EQ(logText().count(QStringLiteral("[V3] Meeting monitor stopped [run=swI00001]")), 1);
}

namespace {
// A dictation through the store on the test peer's live socket.
class RecordingSwitchLiveTest : public RecordingRunFixture { };
} // namespace

// Runs the same switch through the store and the socket, and checks the JSON that was sent rather
// than a client's record of calls.
TEST_F(RecordingSwitchLiveTest, AcceptedPromptTurnsTheLiveDictationIntoATwoChannelMeetingOnTheWire)
{
    auto output = std::make_shared<FakeSystemAudio>();
    // The lambda holds its own reference to the fake, and the test keeps one to feed it.
    handler->systemAudioServiceFactory = [output]() { return output; };
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
    capture->feed(1);
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
    ASSERT_TRUE(handler->sessionStartTime);
    clock.advance(12500ms);
    // Computed from the recorded start and not written as 12.5, so the check holds even if the
    // clock moved between the session's start and the advance. It is taken before the accept, with
    // the clock standing still afterwards.
    const double expected = double(handler->sessionStartTime->msecsTo(clock.wallNow())) / 1000.0;

    NotificationCenter::shared().post(NotificationNames::meetingSwitchAccepted);
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("switch_to_meeting")).size() == 1; }, 5000, 0ms));
    const QJsonObject message = sent(QStringLiteral("switch_to_meeting")).first();
    EXPECT_EQ(message.value(QLatin1String("switch_timestamp")).toDouble(), expected);
    EXPECT_EQ(message.value(QLatin1String("audio_sources")).toArray(),
        (QJsonArray {QStringLiteral("microphone"), QStringLiteral("system")}));
    EXPECT_TRUE(handler->isDualChannelActive);

    // The system channel follows on the same socket, beside the microphone.
    output->feed(2);
    capture->feed(1);
    // Reads the sent messages afresh on each call, so the wait below sees new chunks as they
    // arrive. Microphone chunks are told apart by the source inside the data object.
    auto systemChunks = [&]() {
        QList<QJsonObject> found;
        for (const QJsonObject& m : sent(QStringLiteral("audio_chunk")))
            if (m.value(QLatin1String("data")).toObject().value(QLatin1String("source")).toString() == "system")
                found << m.value(QLatin1String("data")).toObject();
        return found;
    };
    ASSERT_TRUE(pump([&] { return systemChunks().size() == 2; }, 5000, 0ms));
    // Numbering starts at 0, so the second system chunk carries 1.
    EXPECT_EQ(systemChunks()[1].value(QLatin1String("sequence")).toInteger(), 1);
    // The field is left out altogether, not sent as false or null.
    EXPECT_FALSE(systemChunks()[0].contains(QLatin1String("has_speech")));

    // Cancelling the run ends the system stream too.
    store->send(A::cancelRecording());
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 8000));
    EXPECT_FALSE(handler->isDualChannelActive);
    EXPECT_FALSE(handler->didSwitchToDualChannelMidSession);
    // Accepts either outcome: the field was cleared, or it still holds a task that has finished.
    EXPECT_FALSE(handler->systemAudioStreamTask && !handler->systemAudioStreamTask->isFinished());
}
