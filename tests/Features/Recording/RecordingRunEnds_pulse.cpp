// Every way a recording run ends, on the test sound server's microphone and
// computer audio: once the run has ended, this process holds no stream on the
// server (its source outputs and sink inputs, as the server lists them), and
// the meeting started next records both channels.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Services/Audio/SystemAudioService.h"
#include "support/AudioTestSupport.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

using namespace AudioTestSupport;

enum class End { stop, cancel, escape, noAudio, refusedStart, failedStart, error, quit, signOut };
enum class Kind {
    dictation,
    meetingFromThePress,
    // Listening to the computer's audio from the press, promoted to a meeting
    // once its session runs (a start that ends before its session ends while
    // it listens).
    promoted,
    switchedByHand,
};

struct Cell {
    End end;
    Kind kind;
};

// Every end with every kind that can come about before it: a start refused
// at its checks opens nothing of any kind, and a switch by hand needs the
// session that a failed start, or an Escape while connecting, never reaches.
std::vector<Cell> cells()
{
    std::vector<Cell> all;
    for (End end : {End::stop, End::cancel, End::escape, End::noAudio, End::refusedStart, End::failedStart, End::error,
             End::quit, End::signOut}) {
        for (Kind kind : {Kind::dictation, Kind::meetingFromThePress, Kind::promoted, Kind::switchedByHand}) {
            if (end == End::refusedStart && (kind == Kind::promoted || kind == Kind::switchedByHand))
                continue;
            if ((end == End::failedStart || end == End::escape) && kind == Kind::switchedByHand)
                continue;
            all.push_back({end, kind});
        }
    }
    return all;
}

std::string cellName(const ::testing::TestParamInfo<Cell>& info)
{
    static const char* const ends[]
        = {"Stop", "Cancel", "Escape", "NoAudio", "RefusedStart", "FailedStart", "Error", "Quit", "SignOut"};
    static const char* const kinds[] = {"Dictation", "MeetingFromThePress", "Promoted", "SwitchedByHand"};
    return std::string(ends[int(info.param.end)]) + "_" + kinds[int(info.param.kind)];
}

// What this process holds on the sound server.
struct Held {
    int records = 0; // source outputs
    int recording = 0; // of them, not corked
    int playbacks = 0; // sink inputs
    QSet<uint32_t> devices; // the sources the records are on
    std::string text() const
    {
        return std::to_string(records) + " source outputs (" + std::to_string(recording) + " uncorked), "
            + std::to_string(playbacks) + " sink inputs";
    }
};

Held heldOnTheServer()
{
    auto context = PulseAudioContext::acquire();
    Held held;
    if (!QCoro::waitFor(context->waitReady()))
        return held;
    for (const PulseStreamInfo& stream : QCoro::waitFor(context->sourceOutputs())) {
        if (stream.client != context->clientIndex())
            continue;
        ++held.records;
        held.recording += stream.corked ? 0 : 1;
        held.devices.insert(stream.device);
    }
    for (const PulseStreamInfo& stream : QCoro::waitFor(context->sinkInputs()))
        held.playbacks += stream.client == context->clientIndex() ? 1 : 0;
    return held;
}

class RecordingRunEndsTest : public RecordingRunFixture, public ::testing::WithParamInterface<Cell> {
protected:
    void SetUp() override
    {
        RecordingRunFixture::SetUp();
        recordFromTheSoundServer([this] { prepareHandler(); });
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
    }

    void TearDown() override
    {
        peer->refuseLiveUpgrades(0);
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
        RecordingRunFixture::TearDown();
    }

    void prepareHandler()
    {
        handler->systemAudioServiceFactory = [] { return std::make_shared<SystemAudioService>(); };
        handler->meetingSignalsProvider = [this] {
            RecordingSideEffects::MeetingSignals given;
            given.outputRunning = m_outputRunning;
            return given;
        };
    }

    // A new handler and store on the same microphone service, as the next
    // launch or the next account has them.
    void remakeHandler()
    {
        store.reset();
        handler.reset();
        handler = std::make_shared<RecordingSideEffects>(
            microphone, client, nullptr, tokens, permissions, nullptr, nullptr, nullptr);
        prepareHandler();
        store = makeRecordingStore(handler, actions);
    }

    // Whether the process holds nothing on the server within ms.
    bool nothingHeldWithin(int ms, Held& held)
    {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            held = heldOnTheServer();
            if (held.records == 0 && held.playbacks == 0)
                return true;
            if (timer.elapsed() > ms)
                return false;
            pump([] { return false; }, 20, 0ms);
        }
    }

    bool twoChannelsRun() const
    {
        return handler->isDualChannelActive && handler->systemAudioStreamTask && handler->currentSessionId;
    }

    bool m_outputRunning = false;
};

TEST_P(RecordingRunEndsTest, EveryEndLetsGoOfEveryCaptureAndTheNextMeetingRecordsBothChannels)
{
    const Cell cell = GetParam();
    Held held;
    ASSERT_TRUE(nothingHeldWithin(3000, held)) << "before the run: " << held.text();
    const QByteArray fifo = qgetenv("MURMELO_TEST_MIC_FIFO");
    drainFifo(fifo);
    // The microphone hears a tone, except when it is to deliver nothing.
    std::unique_ptr<MicFeeder> feeder;
    if (cell.end != End::noAudio)
        feeder = std::make_unique<MicFeeder>(toneS16(440.0, 48000, 48000 * 30));

    m_outputRunning = cell.kind == Kind::promoted;
    if (cell.end == End::escape) {
        Script stalled;
        stalled.greet = false;
        peer->setLiveScripts({stalled, FakeTranscriptionPeer::defaultLiveScript()});
    }
    if (cell.end == End::failedStart)
        peer->refuseLiveUpgrades(403);
    if (cell.end == End::refusedStart)
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Disconnected);
    if (cell.kind == Kind::meetingFromThePress)
        store->send(A::setMeetingPreConfirmed(true));
    store->send(A::startRecording());

    // The run comes to the point where it ends, holding what its kind opens.
    const auto secondChannelOpen = [&] {
        switch (cell.kind) {
        case Kind::dictation: return true;
        case Kind::meetingFromThePress:
            return handler->isDualChannelActive && handler->systemAudioStreamTask.has_value();
        case Kind::promoted: return handler->isSpeculativeCapture && handler->systemAudioStreamTask.has_value();
        case Kind::switchedByHand: return true;
        }
        return false;
    };
    switch (cell.end) {
    case End::refusedStart:
    case End::failedStart:
        ASSERT_TRUE(pump([&] { return seen<A::RecordingFailed>(); }, 10000, 0ms));
        if (cell.end == End::failedStart) {
            // The service refused the connection once both channels were open.
            EXPECT_TRUE(seen<A::AudioCaptureStarted>());
            if (cell.kind != Kind::dictation) {
                EXPECT_TRUE(logText().contains(cell.kind == Kind::promoted
                        ? QStringLiteral("[Speculative] System audio capture started for VAD analysis")
                        : QStringLiteral("✅ System audio capture started (meeting mode active)")));
            }
        }
        break;
    case End::escape:
        ASSERT_TRUE(pump(
            [&] { return seen<A::AudioCaptureStarted>() && secondChannelOpen() && peer->liveUpgradeAttempts() >= 1; },
            10000, 0ms))
            << logText().right(3000).toStdString();
        break;
    default:
        ASSERT_TRUE(pump([&] { return handler->currentSessionId.has_value() && secondChannelOpen(); }, 10000, 0ms))
            << logText().right(3000).toStdString();
        if (cell.end != End::noAudio) {
            ASSERT_TRUE(pump([&] { return handler->audioFirstChunkReceivedAt.has_value(); }, 10000, 0ms));
        }
        if (cell.kind == Kind::promoted || cell.kind == Kind::switchedByHand) {
            NotificationCenter::shared().post(NotificationNames::meetingSwitchAccepted);
            ASSERT_TRUE(pump([&] { return twoChannelsRun(); }, 10000, 0ms)) << logText().right(3000).toStdString();
        }
        break;
    }
    if (cell.kind != Kind::dictation && cell.end != End::refusedStart && cell.end != End::failedStart) {
        // Both captures are open on the server before the end.
        ASSERT_TRUE(pump([&] { return heldOnTheServer().recording == 2; }, 5000, 0ms)) << heldOnTheServer().text();
    }

    // The end.
    switch (cell.end) {
    case End::stop:
        store->send(A::stopRecording());
        // A dictation completes; a meeting goes back to idle while its result is awaited.
        ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() || seen<A::Reset>(); }, 15000));
        break;
    case End::cancel:
    case End::escape: // the key sends the cancel; here while the run still connects
        store->send(A::cancelRecording());
        ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 15000, 0ms));
        break;
    case End::noAudio:
        // The first-chunk watchdog's two windows pass on the test clock.
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 15000, 10ms))
            << logText().right(3000).toStdString();
        EXPECT_TRUE(logText().contains(QStringLiteral("🧯 Aborting recording: no audio callbacks detected")));
        break;
    case End::refusedStart:
    case End::failedStart: break;
    case End::error:
        ASSERT_TRUE(
            peer->sendLive(FakeTranscriptionPeer::error(FakeTranscriptionPeer::internalError, QStringLiteral("boom"))));
        ASSERT_TRUE(pump([&] { return seen<A::TranscriptionError>(); }, 10000, 0ms));
        break;
    case End::quit:
    case End::signOut: {
        // As the program does at its quit, or at an account's end.
        if (cell.end == End::signOut)
            handler->endRunForAccountChange();
        store->stop();
        if (cell.end == End::quit) {
            handler->keepStoppedMeetingBeforeQuit();
            auto kept = std::make_shared<bool>(false);
            TaskHandle::start([h = handler, kept](CancellationToken) -> QCoro::Task<void> {
                co_await h->keptBeforeQuit();
                *kept = true;
            });
            ASSERT_TRUE(pump([&] { return *kept; }, 10000, 0ms));
        }
        break;
    }
    }
    if (cell.end != End::quit && cell.end != End::signOut) {
        // The shown error goes after its time on the test clock.
        ASSERT_TRUE(pump(
            [&] { return store->state().status == RecordingState::Status::idle() && store->activeTaskCount() == 0; },
            15000, 50ms))
            << store->state().status.name().toStdString();
    }

    // Nothing of the run is left on the server.
    EXPECT_TRUE(nothingHeldWithin(3000, held)) << "after the end: " << held.text();

    // The next meeting records both channels.
    peer->refuseLiveUpgrades(0);
    NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
    if (cell.end == End::quit || cell.end == End::signOut)
        remakeHandler();
    if (!feeder)
        feeder = std::make_unique<MicFeeder>(toneS16(440.0, 48000, 48000 * 30));
    m_outputRunning = false;
    actions.clear();
    const qsizetype logBefore = logText().size();
    store->send(A::setMeetingPreConfirmed(true));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return twoChannelsRun(); }, 10000, 0ms)) << logText().mid(logBefore).toStdString();
    EXPECT_FALSE(logText().mid(logBefore).contains(QStringLiteral("Failed to start system audio")));
    ASSERT_TRUE(pump([&] { return heldOnTheServer().recording == 2; }, 5000, 0ms)) << heldOnTheServer().text();
    const Held meeting = heldOnTheServer();
    EXPECT_EQ(meeting.records, 2) << meeting.text();
    EXPECT_EQ(meeting.devices.size(), 2) << "the microphone and the output's monitor";

    store->send(A::cancelRecording());
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 15000, 0ms));
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 15000, 50ms));
    EXPECT_TRUE(nothingHeldWithin(3000, held)) << "after the next meeting: " << held.text();
}

INSTANTIATE_TEST_SUITE_P(Ends, RecordingRunEndsTest, ::testing::ValuesIn(cells()), cellName);

} // namespace

namespace {

class RecordingLeftCaptureTest : public RecordingRunEndsTest { };

// A computer-audio capture an ended run left delivering (as the no-audio
// abort once did) is restarted by the next meeting, which records both
// channels instead of falling back to a dictation.
TEST_F(RecordingLeftCaptureTest, AMeetingRestartsACaptureAnEndedRunLeftOpen)
{
    auto left = std::make_shared<SystemAudioService>();
    auto leftChunks = std::make_shared<Channel<AudioChunk>>(QCoro::waitFor(left->startCapture()));
    ASSERT_TRUE(left->isDelivering());
    handler->systemAudioService = left;
    ASSERT_TRUE(pump([&] { return heldOnTheServer().recording == 1; }, 5000, 0ms)) << heldOnTheServer().text();

    MicFeeder feeder(toneS16(440.0, 48000, 48000 * 30));
    store->send(A::setMeetingPreConfirmed(true));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return twoChannelsRun(); }, 10000, 0ms)) << logText().right(3000).toStdString();
    const QString log = logText();
    EXPECT_TRUE(
        log.contains(QStringLiteral("⚠️ System audio capture left open by an ended run — restarting it")));
    EXPECT_FALSE(log.contains(QStringLiteral("Failed to start system audio")));
    EXPECT_FALSE(left->isCapturing());
    ASSERT_TRUE(pump([&] { return heldOnTheServer().recording == 2; }, 5000, 0ms)) << heldOnTheServer().text();
    EXPECT_EQ(heldOnTheServer().records, 2) << "the left capture is gone from the server";

    store->send(A::cancelRecording());
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 15000, 0ms));
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 15000, 50ms));
    Held held;
    EXPECT_TRUE(nothingHeldWithin(3000, held)) << held.text();
}

} // namespace
