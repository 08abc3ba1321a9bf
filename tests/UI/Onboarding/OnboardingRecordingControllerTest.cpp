#include "OnboardingTestSupport.h"

#include "Async/Sleep.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Transcription/OnboardingWebSocketClient.h"
#include "UI/Onboarding/OnboardingRecordingController.h"
#include "support/FakeTranscriptionPeer.h"

#include <QTest>

using namespace std::chrono_literals;
using Step = FakeTranscriptionPeer::Step;

namespace {

// A microphone that plays what the test feeds it. Stopping it flushes one last
// chunk into the stream before the stream ends, as a real capture does.
class ScriptedCapture : public AudioServiceProtocol {
public:
    std::chrono::milliseconds startDelay {0};
    std::optional<AudioServiceError> startError;
    QByteArray lastFlushed = QByteArray(1600, 'L');
    int starts = 0;
    int stops = 0;
    bool capturing = false;

    float currentLevel() const override { return 0; }
    float getLevel() const override { return 0; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override
    {
        ++starts;
        if (startDelay.count() > 0)
            co_await sleepFor(startDelay);
        if (startError)
            throw *startError;
        Channel<AudioChunk> chunks;
        m_producer = chunks.continuation();
        capturing = true;
        co_return chunks;
    }
    QCoro::Task<void> stopCapture() override
    {
        ++stops;
        if (capturing && m_producer) {
            m_producer->yield(AudioChunk(m_sequence++, lastFlushed, QDateTime(), 0.1f, "microphone"));
            m_producer->finish();
        }
        capturing = false;
        co_return;
    }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override { co_return {}; }
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override { co_return std::nullopt; }
    QCoro::Task<bool> setDefaultInputDevice(QString) override { co_return false; }

    void feed(const QByteArray& data, float level)
    {
        ASSERT_TRUE(capturing);
        m_producer->yield(AudioChunk(m_sequence++, data, QDateTime(), level, "microphone"));
    }

private:
    std::optional<Channel<AudioChunk>::Continuation> m_producer;
    qint64 m_sequence = 0;
};

class OnboardingRecordingControllerTest : public OnboardingTest {
protected:
    void SetUp() override
    {
        OnboardingTest::SetUp();
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        peer = std::make_unique<FakeTranscriptionPeer>(service);
        tokens->setAccessToken(QStringLiteral("token-1"));
        defaults.setValue(QStringLiteral("primaryLanguage"), QStringLiteral("de"));
        hotkeys = std::make_unique<HotkeyService>(std::make_unique<FakeTap>(&tap), [] { return true; });
        OnboardingRecordingController::Dependencies deps;
        deps.audio = capture;
        deps.tokens = tokens;
        deps.hotkeys = hotkeys.get();
        const QUrl base(QStringLiteral("wss://") + service.host());
        deps.makeClient = [base] { return std::make_unique<OnboardingWebSocketClient>(base, nullptr); };
        controller = std::make_unique<OnboardingRecordingController>(std::move(deps));
    }
    void TearDown() override
    {
        controller.reset();
        spin();
        OnboardingTest::TearDown();
    }
    static bool wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10'000); }
    QList<FakeWebSocketConnection*> connections() const
    {
        return peer->connections(FakeTranscriptionPeer::onboardingPath);
    }
    // The frames of a connection: binary ones as their first byte, text as is.
    QStringList frames(int connection) const
    {
        QStringList result;
        const auto all = connections();
        if (connection >= all.size())
            return result;
        for (const FakeFrame& frame : all[connection]->frames())
            result << (frame.binary ? QStringLiteral("audio:") + QChar(frame.data.at(0)) : QString::fromUtf8(frame.data));
        return result;
    }
    void record()
    {
        controller->startRecording();
        ASSERT_TRUE(wait([&] { return controller->isRecording(); }));
    }

    FakeService service;
    std::unique_ptr<FakeTranscriptionPeer> peer;
    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    FakeTap* tap = nullptr;
    std::unique_ptr<HotkeyService> hotkeys;
    std::unique_ptr<OnboardingRecordingController> controller;
};

// Two test recordings: frames in order, the capture's last chunk before the
// stop message, each on its own socket, finals joined by a space.
TEST_F(OnboardingRecordingControllerTest, RecordingsStreamInOrderAndJoinTheirFinals)
{
    record();
    EXPECT_EQ(names(), std::vector<QString> {}) << "telemetry runs later";
    spin();
    EXPECT_EQ(names(), std::vector<QString> {"onboarding.dictation.started"});
    capture->feed(QByteArray(3200, 'A'), 0.5f);
    capture->feed(QByteArray(3200, 'B'), 0.25f);
    ASSERT_TRUE(wait([&] { return controller->partialText() == "Hello"; }));
    EXPECT_FLOAT_EQ(controller->audioLevel(), 0.25f);

    controller->stopRecording();
    EXPECT_FALSE(controller->isRecording());
    EXPECT_FLOAT_EQ(controller->audioLevel(), 0);
    ASSERT_TRUE(wait([&] { return !controller->accumulatedText().isEmpty(); }));
    EXPECT_EQ(frames(0), (QStringList {"audio:A", "audio:B", "audio:L", R"({"type":"stop"})"}));
    EXPECT_EQ(capture->stops, 1);
    EXPECT_TRUE(controller->partialText().isEmpty());
    const auto upgrade = connections()[0]->upgradeRequest();
    EXPECT_EQ(upgrade.queryValue("token"), "token-1");
    EXPECT_EQ(upgrade.queryValue("language"), "de");

    record();
    capture->feed(QByteArray(3200, 'C'), 0.5f);
    controller->stopRecording();
    ASSERT_TRUE(wait([&] { return controller->accumulatedText().size() > 40; }));
    EXPECT_EQ(controller->accumulatedText(),
        "Hello from the development service. Hello from the development service.");
    ASSERT_EQ(connections().size(), 2);
    EXPECT_EQ(frames(1), (QStringList {"audio:C", "audio:L", R"({"type":"stop"})"}));
}

TEST_F(OnboardingRecordingControllerTest, SessionEndWhileRecordingFinishesTheRecording)
{
    FakeTranscriptionPeer::Script script;
    script.greet = false;
    script.onFrame = {{"binary", {Step::json({{"type", "final"}, {"text", "Short"}}), Step::json({{"type", "session_ended"}})}}};
    peer->setOnboardingScripts({script});
    record();
    capture->feed(QByteArray(3200, 'A'), 0.5f);
    ASSERT_TRUE(wait([&] { return !controller->isRecording(); }));
    EXPECT_EQ(controller->accumulatedText(), "Short");
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(controller->errorMessage());
}

TEST_F(OnboardingRecordingControllerTest, StopWhileConnecting)
{
    capture->startDelay = 2s;
    // Ready in time: the stop goes out at once, after the capture's last chunk.
    controller->startRecording();
    EXPECT_TRUE(controller->isConnecting());
    controller->stopRecording();
    EXPECT_TRUE(controller->isStopPending());
    clock.advance(2s);
    ASSERT_TRUE(wait([&] { return frames(0).size() == 2; }));
    EXPECT_EQ(frames(0), (QStringList {"audio:L", R"({"type":"stop"})"}));
    EXPECT_FALSE(controller->isRecording());
    EXPECT_FALSE(controller->isConnecting());

    // Not ready within 5 s: given up with no error; the late capture is closed
    // at once and changes nothing.
    capture->startDelay = 8s;
    controller->startRecording();
    controller->stopRecording();
    clock.advance(5s);
    EXPECT_FALSE(controller->isConnecting());
    EXPECT_FALSE(controller->errorMessage());
    const int stopsBefore = capture->stops;
    clock.advance(3s);
    spin();
    EXPECT_FALSE(capture->capturing);
    EXPECT_EQ(capture->stops, stopsBefore + 1);
    EXPECT_FALSE(controller->isRecording());
    EXPECT_EQ(connections().size(), 1);

    // A second stop while connecting ends the attempt at once.
    controller->startRecording();
    controller->stopRecording();
    controller->stopRecording();
    EXPECT_FALSE(controller->isConnecting());
    clock.advance(8s);
    spin();
    EXPECT_FALSE(capture->capturing);
    EXPECT_FALSE(controller->isRecording());
}

TEST_F(OnboardingRecordingControllerTest, AutoStopAfterAMinuteAndMissingToken)
{
    record();
    clock.advance(59s);
    EXPECT_TRUE(controller->isRecording());
    clock.advance(1s);
    EXPECT_FALSE(controller->isRecording());
    ASSERT_TRUE(wait([&] { return frames(0).contains(R"({"type":"stop"})"); }));

    tokens->setAccessToken(std::nullopt);
    const int starts = capture->starts;
    controller->startRecording();
    EXPECT_EQ(controller->errorMessage(), "Not authenticated");
    EXPECT_FALSE(controller->isConnecting());
    EXPECT_EQ(capture->starts, starts);
}

// The page takes the hotkeys while it is shown and gives back what it found;
// leaving while recording closes the capture and the socket without a stop.
TEST_F(OnboardingRecordingControllerTest, HotkeyHandOverAndLeaving)
{
    int before = 0;
    hotkeys->setOnHotkeyDown([&] { ++before; });
    hotkeys->setOnHotkeyUp(nullptr);
    ASSERT_FALSE(hotkeys->isRunning());
    controller->start();
    controller->start();
    EXPECT_TRUE(hotkeys->isRunning());
    hotkeys->onHandsOffModeChanged()(true); // nothing happens
    hotkeys->onHotkeyDown()();
    EXPECT_TRUE(controller->isConnecting() || controller->isRecording());
    hotkeys->onHotkeyDown()(); // ignored while connecting or recording
    ASSERT_TRUE(wait([&] { return controller->isRecording(); }));
    EXPECT_EQ(capture->starts, 1);
    capture->feed(QByteArray(3200, 'A'), 0.5f);
    ASSERT_TRUE(wait([&] { return !frames(0).isEmpty(); }));

    controller->stop();
    EXPECT_FALSE(controller->isRecording());
    spin();
    EXPECT_FALSE(capture->capturing);
    ASSERT_TRUE(wait([&] { return !connections()[0]->isOpen(); }));
    EXPECT_FALSE(frames(0).contains(R"({"type":"stop"})"));
    EXPECT_FALSE(hotkeys->isRunning());
    hotkeys->onHotkeyDown()();
    EXPECT_EQ(before, 1);
    EXPECT_FALSE(hotkeys->onHotkeyUp());
    EXPECT_FALSE(hotkeys->onHandsOffModeChanged());
}

TEST_F(OnboardingRecordingControllerTest, CaptureFailureIsShown)
{
    capture->startError = AudioServiceError::permissionDenied;
    controller->startRecording();
    ASSERT_TRUE(wait([&] { return !controller->isConnecting(); }));
    EXPECT_EQ(controller->errorMessage(), "Microphone permission denied");
    EXPECT_TRUE(connections().isEmpty());
}

} // namespace
