/*
 * Runs the recording controller end to end: a scripted capture stands in for the microphone, and a
 * fake transcription service takes the audio over a wss socket. On top of that it drives the
 * dictation page that shows the controller, then the bar heights and glides of the waveform view
 * by themselves. Two kinds of time are in play: the delays and limits of a recording move only
 * when a test advances the clock, while socket traffic is waited for in real time. The dictation
 * fixture builds on the controller fixture and hands its ready-made controller to the page, so
 * both groups share one service, capture and token storage.
 */
#include "OnboardingTestSupport.h"

#include "Async/Sleep.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Transcription/OnboardingWebSocketClient.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/OnboardingRecordingController.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/OnboardingWaveformView.h"
#include "support/FakeTranscriptionPeer.h"

#include <QDir>
#include <QTest>
#include <QVariantAnimation>

#include <cmath>

using namespace std::chrono_literals;
using Step = FakeTranscriptionPeer::Step;

namespace {

// A microphone that plays what the test feeds it. Stopping it flushes one last
// chunk into the stream before the stream ends, as a real capture does.
class ScriptedCapture : public AudioServiceProtocol {
public:
    // Slept through before the capture opens. Tests pass it by advancing the clock, which is how
    // they hold the controller in its connecting state.
    std::chrono::milliseconds startDelay {0};
    std::optional<AudioServiceError> startError;
    // Filled with 'L', so the flushed chunk shows up as "audio:L" among the frames the service
    // received.
    QByteArray lastFlushed = QByteArray(1600, 'L');
    // Raised on entry, before the delay and the error, so it counts attempts and not captures that
    // opened.
    int starts = 0;
    // Counts each call, also one made while nothing is being captured.
    int stops = 0;
    bool capturing = false;

    float currentLevel() const override { return 0; }
    float getLevel() const override { return 0; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override
    {
        ++starts;
        if (startDelay.count() > 0)
            co_await sleepFor(startDelay);
        // Thrown after the delay and before a channel exists, so a failed start leaves capturing
        // false and nothing to flush.
        if (startError)
            throw *startError;
        Channel<AudioChunk> chunks;
        // The continuation is the writing end of the stream handed to the caller. It has to be in
        // place before capturing turns true, because feed() checks only that flag before using it.
        m_producer = chunks.continuation();
        capturing = true;
        co_return chunks;
    }
    // Flushes and finishes the stream only while a capture is open, so stopping twice neither
    // sends a second last chunk nor ends the stream twice. The yield must come before finish(), or
    // the last chunk would miss the stream.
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

    // Plays one chunk into the open stream. The level travels with the chunk and is what the
    // controller reports as its audio level. Call it only once a capture is open, for instance
    // after record().
    void feed(const QByteArray& data, float level)
    {
        ASSERT_TRUE(capturing);
        m_producer->yield(AudioChunk(m_sequence++, data, QDateTime(), level, "microphone"));
    }

private:
    std::optional<Channel<AudioChunk>::Continuation> m_producer;
    // Runs on across recordings of the same capture; it is not reset by a new start.
    qint64 m_sequence = 0;
};

// Wires a real controller to the scripted capture, an in-memory token and the fake service. The
// tests keep their own handles to the capture and the tokens, so they can change either after the
// controller has been built.
class OnboardingRecordingControllerTest : public OnboardingTest {
protected:
    void SetUp() override
    {
        OnboardingTest::SetUp();
        // Comes first because the certificate file and the host used below are asked of the
        // running service.
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // The client connects over wss, so the handshake needs the service's own certificate to be
        // trusted. Exactly one certificate must be found in the file.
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
        // The URL is captured by value because the factory is called long after SetUp has
        // returned. Each call makes a new client, which gives each recording its own socket.
        deps.makeClient = [base] { return std::make_unique<OnboardingWebSocketClient>(base, nullptr); };
        controller = std::make_unique<OnboardingRecordingController>(std::move(deps));
    }
    void TearDown() override
    {
        // The controller holds the hotkey service by bare pointer and talks to the peer, so it
        // goes first. The spin then lets work it left behind finish while both still exist. In the
        // page tests the controller has usually moved into the page, and the reset does nothing.
        controller.reset();
        spin();
        OnboardingTest::TearDown();
    }
    // Keeps the event loop running for up to ten real seconds until the condition holds; it does
    // not move the test clock.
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
        // An index with no connection yet gives an empty list, so a wait can poll frames(0) before
        // the socket has been opened.
        if (connection >= all.size())
            return result;
        // Each test chunk is filled with one letter, so its first byte names it: 3200 bytes of 'A'
        // become "audio:A".
        for (const FakeFrame& frame : all[connection]->frames())
            result << (frame.binary ? QStringLiteral("audio:") + QChar(frame.data.at(0)) : QString::fromUtf8(frame.data));
        return result;
    }
    // Starts a recording and returns once it is running, from which point the capture can be fed.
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
    // Declared after the hotkey service it points to, so it is also destroyed before it. Empty
    // once a page has taken it over.
    std::unique_ptr<OnboardingRecordingController> controller;
};

// Two test recordings: frames in order, the capture's last chunk before the
// stop message, each on its own socket, finals joined by a space.
TEST_F(OnboardingRecordingControllerTest, RecordingsStreamInOrderAndJoinTheirFinals)
{
    record();
    // Starting the recording does not itself log the event; it appears only after the spin.
    EXPECT_EQ(names(), std::vector<QString> {}) << "telemetry runs later";
    spin();
    EXPECT_EQ(names(), std::vector<QString> {"onboarding.dictation.started"});
    capture->feed(QByteArray(3200, 'A'), 0.5f);
    capture->feed(QByteArray(3200, 'B'), 0.25f);
    ASSERT_TRUE(wait([&] { return controller->partialText() == "Hello"; }));
    // The level is that of the latest chunk, neither the louder 0.5 nor an average.
    EXPECT_FLOAT_EQ(controller->audioLevel(), 0.25f);

    controller->stopRecording();
    EXPECT_FALSE(controller->isRecording());
    // The level falls to zero inside stopRecording(), without waiting for the service's final
    // text.
    EXPECT_FLOAT_EQ(controller->audioLevel(), 0);
    ASSERT_TRUE(wait([&] { return !controller->accumulatedText().isEmpty(); }));
    EXPECT_EQ(frames(0), (QStringList {"audio:A", "audio:B", "audio:L", R"({"type":"stop"})"}));
    EXPECT_EQ(capture->stops, 1);
    EXPECT_TRUE(controller->partialText().isEmpty());
    const auto upgrade = connections()[0]->upgradeRequest();
    // The token comes from the storage and the language from the primaryLanguage default, both set
    // in SetUp.
    EXPECT_EQ(upgrade.queryValue("token"), "token-1");
    EXPECT_EQ(upgrade.queryValue("language"), "de");

    record();
    capture->feed(QByteArray(3200, 'C'), 0.5f);
    controller->stopRecording();
    // One final is 35 characters long and two joined by a space are 71, so passing 40 means the
    // second has arrived and not just the first.
    ASSERT_TRUE(wait([&] { return controller->accumulatedText().size() > 40; }));
    EXPECT_EQ(controller->accumulatedText(),
        "Hello from the development service. Hello from the development service.");
    ASSERT_EQ(connections().size(), 2);
    // The second socket carries nothing of the first recording: no 'A' or 'B' and no second stop
    // message.
    EXPECT_EQ(frames(1), (QStringList {"audio:C", "audio:L", R"({"type":"stop"})"}));
}

TEST_F(OnboardingRecordingControllerTest, SessionEndWhileRecordingFinishesTheRecording)
{
    FakeTranscriptionPeer::Script script;
    script.greet = false;
    // A binary frame is answered with a final text and then the end of the session, so the service
    // ends the recording and the test never calls stopRecording().
    script.onFrame = {{"binary", {Step::json({{"type", "final"}, {"text", "Short"}}), Step::json({{"type", "session_ended"}})}}};
    peer->setOnboardingScripts({script});
    record();
    capture->feed(QByteArray(3200, 'A'), 0.5f);
    ASSERT_TRUE(wait([&] { return !controller->isRecording(); }));
    EXPECT_EQ(controller->accumulatedText(), "Short");
    // The capture must be closed here too, and once only, although nobody asked for a stop.
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(controller->errorMessage());
}

TEST_F(OnboardingRecordingControllerTest, StopWhileConnecting)
{
    // Below the five seconds that a pending stop waits for the capture to become ready.
    capture->startDelay = 2s;
    // Ready in time: the stop goes out at once, after the capture's last chunk.
    controller->startRecording();
    EXPECT_TRUE(controller->isConnecting());
    controller->stopRecording();
    // A stop during connecting is remembered rather than carried out, since there is no stream to
    // close yet.
    EXPECT_TRUE(controller->isStopPending());
    clock.advance(2s);
    // Nothing was fed, so the two frames are the flushed chunk and the stop message.
    ASSERT_TRUE(wait([&] { return frames(0).size() == 2; }));
    EXPECT_EQ(frames(0), (QStringList {"audio:L", R"({"type":"stop"})"}));
    EXPECT_FALSE(controller->isRecording());
    EXPECT_FALSE(controller->isConnecting());

    // Not ready within 5 s: given up with no error; the late capture is closed
    // at once and changes nothing.
    capture->startDelay = 8s;
    controller->startRecording();
    controller->stopRecording();
    // The controller gives up here while the capture still has three of its eight seconds to
    // sleep.
    clock.advance(5s);
    EXPECT_FALSE(controller->isConnecting());
    EXPECT_FALSE(controller->errorMessage());
    // Taken after giving up, so the one further stop counted below can only be the one that closes
    // the late capture at 5 + 3 = 8 seconds.
    const int stopsBefore = capture->stops;
    clock.advance(3s);
    spin();
    EXPECT_FALSE(capture->capturing);
    EXPECT_EQ(capture->stops, stopsBefore + 1);
    EXPECT_FALSE(controller->isRecording());
    // Still the connection of the first attempt; the abandoned one did not reach the service.
    EXPECT_EQ(connections().size(), 1);

    // A second stop while connecting ends the attempt at once.
    controller->startRecording();
    controller->stopRecording();
    // The first stop is only pending; this one ends the attempt with no time passing on the clock.
    controller->stopRecording();
    EXPECT_FALSE(controller->isConnecting());
    // The start delay is still eight seconds, so this lets the abandoned capture open and be
    // closed again.
    clock.advance(8s);
    spin();
    EXPECT_FALSE(capture->capturing);
    EXPECT_FALSE(controller->isRecording());
}

TEST_F(OnboardingRecordingControllerTest, AutoStopAfterAMinuteAndMissingToken)
{
    record();
    // Tests both sides of the limit: still recording at 59 seconds, stopped at 60. The automatic
    // stop sends the same stop message as one made by hand.
    clock.advance(59s);
    EXPECT_TRUE(controller->isRecording());
    clock.advance(1s);
    EXPECT_FALSE(controller->isRecording());
    ASSERT_TRUE(wait([&] { return frames(0).contains(R"({"type":"stop"})"); }));

    tokens->setAccessToken(std::nullopt);
    // Compared below to show that a missing token is reported before the microphone is touched.
    // The error is set within startRecording(), so no wait is needed.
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
    // One handler is set and the other is empty, so giving back what was found has to cover the
    // empty case as well. The service not running is part of that state too.
    hotkeys->setOnHotkeyUp(nullptr);
    ASSERT_FALSE(hotkeys->isRunning());
    controller->start();
    // A second start must not save the controller's own handlers as the ones it found, or stop()
    // would put those back instead of the counter.
    controller->start();
    EXPECT_TRUE(hotkeys->isRunning());
    // The getter returns the installed handler and the second pair of parentheses calls it, in
    // place of a real key event.
    hotkeys->onHandsOffModeChanged()(true); // nothing happens
    hotkeys->onHotkeyDown()();
    EXPECT_TRUE(controller->isConnecting() || controller->isRecording());
    hotkeys->onHotkeyDown()(); // ignored while connecting or recording
    ASSERT_TRUE(wait([&] { return controller->isRecording(); }));
    EXPECT_EQ(capture->starts, 1);
    capture->feed(QByteArray(3200, 'A'), 0.5f);
    // Makes sure the socket is open and carrying audio before the page is left, so that closing it
    // can be observed.
    ASSERT_TRUE(wait([&] { return !frames(0).isEmpty(); }));

    // Unlike stopRecording(), this abandons the recording: the capture and the socket close, and
    // no stop message asks the service for a final text.
    controller->stop();
    EXPECT_FALSE(controller->isRecording());
    spin();
    EXPECT_FALSE(capture->capturing);
    ASSERT_TRUE(wait([&] { return !connections()[0]->isOpen(); }));
    EXPECT_FALSE(frames(0).contains(R"({"type":"stop"})"));
    EXPECT_FALSE(hotkeys->isRunning());
    hotkeys->onHotkeyDown()();
    // Exactly one call, the one just made through the restored handler. Had the two earlier
    // presses reached it as well, the count would be 3.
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
    // A capture that fails to start leaves no connection at the service.
    EXPECT_TRUE(connections().isEmpty());
}

} // namespace

namespace {

// Lets a page be built around the controller from the base fixture. The factory moves it out, so
// it serves one page; a test that needs another page must fill the controller member again first.
// After that the tests reach the controller through the page.
class DictationTestStepTest : public OnboardingRecordingControllerTest {
protected:
    void SetUp() override
    {
        OnboardingRecordingControllerTest::SetUp();
        // The page's controller is the fixture's.
        DictationTestStepView::controllerFactory() = [this] { return std::move(controller); };
    }
};

TEST_F(DictationTestStepTest, PageFollowsTheController)
{
    DictationTestStepView page(true);
    page.show();
    auto* c = page.controller();
    // Showing the page is what starts the controller, and hiding it at the end stops it again.
    EXPECT_TRUE(c->isStarted());
    EXPECT_EQ(page.statusText(), LocalizationManager::shared().t("onboarding.hotkey.pressToRecord"));
    EXPECT_EQ(page.transcriptionText(), LocalizationManager::shared().t("onboarding.hotkey.yourTranscription"));
    EXPECT_EQ(page.recordButton()->pulseDuration(), 2400);

    page.recordButton()->click();
    // The button follows the click at once, while the controller may still be connecting; the wait
    // below covers that gap before audio is fed.
    EXPECT_TRUE(page.recordButton()->isRecording());
    // The pulse tells the states apart: 2400 when idle, 1600 while recording and 0 when the button
    // is disabled.
    EXPECT_EQ(page.recordButton()->pulseDuration(), 1600);
    EXPECT_EQ(page.statusText(), LocalizationManager::shared().t("onboarding.hotkey.recording"));
    ASSERT_TRUE(wait([&] { return c->isRecording(); }));
    capture->feed(QByteArray(3200, 'A'), 0.8f);
    ASSERT_TRUE(wait([&] { return page.transcriptionText() == "Hello"; }));
    EXPECT_TRUE(page.levelBars()->isActive());

    page.recordButton()->click();
    EXPECT_FALSE(page.recordButton()->isRecording());
    EXPECT_FALSE(page.levelBars()->isActive());
    EXPECT_DOUBLE_EQ(page.levelBars()->targetHeight(12), OnboardingWaveformView::restingHeight);
    // The button and bars settle at the click, but the status reaches complete only when the final
    // text has come back from the service.
    ASSERT_TRUE(wait([&] { return page.statusText() == LocalizationManager::shared().t("onboarding.hotkey.complete"); }));
    EXPECT_EQ(page.transcriptionText(), "Hello from the development service.");

    page.hide();
    EXPECT_FALSE(c->isStarted());
}

TEST_F(DictationTestStepTest, WithoutPermissionsTheButtonIsOffAndTheHotkeysStay)
{
    DictationTestStepView page(false);
    page.show();
    EXPECT_FALSE(page.recordButton()->isEnabled());
    EXPECT_EQ(page.recordButton()->pulseDuration(), 0);
    // A page without permissions does not start its controller, so the hotkey handlers stay with
    // whoever set them.
    EXPECT_FALSE(page.controller()->isStarted());
    EXPECT_EQ(page.statusText(), LocalizationManager::shared().t("onboarding.permissions.subtitle"));
}

TEST_F(DictationTestStepTest, ErrorsTakeTheStatusLine)
{
    capture->startError = AudioServiceError::engineStartFailed;
    DictationTestStepView page(true);
    page.show();
    page.recordButton()->click();
    ASSERT_TRUE(wait([&] { return page.controller()->errorMessage().has_value(); }));
    EXPECT_EQ(page.statusText(), "Failed to start audio engine");
}

// The page in its four states, light and dark, for a person to look at.
TEST_F(DictationTestStepTest, RendersItsStates)
{
    FontRegistry::registerInterFonts();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The level bars are pictured at their heights, not on their way there.
    struct StillPictures {
        StillPictures() { DSAnimatedValue::setAnimationsEnabled(false); }
        ~StillPictures() { DSAnimatedValue::setAnimationsEnabled(true); }
    } still;
    // The flow's own permission check agrees with the state the pictures show.
    microphone = true;
    trusted = true;
    // Two appearances by four states give eight pictures, with names such as
    // onboarding-dictation-idle-dark.png.
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        for (const char* state : {"idle", "recording", "done", "error"}) {
            // Each picture gets its own capture and controller, since the controller of the
            // previous one was moved into a page that is now gone.
            capture = std::make_shared<ScriptedCapture>();
            capture->startError = QByteArray(state) == "error"
                ? std::optional<AudioServiceError>(AudioServiceError::permissionDenied)
                : std::nullopt;
            OnboardingRecordingController::Dependencies deps;
            deps.audio = capture;
            deps.tokens = tokens;
            const QUrl base(QStringLiteral("wss://") + service.host());
            deps.makeClient = [base] { return std::make_unique<OnboardingWebSocketClient>(base, nullptr); };
            controller = std::make_unique<OnboardingRecordingController>(std::move(deps));
            // Has to be stored before the view is built. One goNext() from this step must land on
            // the dictation page, which the cast below checks.
            defaults.setValue(QStringLiteral("onboardingStep"), qint64(4));
            OnboardingView view({}, std::nullopt);
            view.setPermissionsGranted(true);
            view.show();
            view.goNext();
            auto* page = qobject_cast<DictationTestStepView*>(view.currentPage());
            ASSERT_TRUE(page);
            if (QByteArray(state) != "idle") {
                page->recordButton()->click();
                // Waits for either outcome, because the error state never gets as far as
                // recording.
                ASSERT_TRUE(wait([&] { return page->controller()->isRecording() || page->controller()->errorMessage(); }));
            }
            // The done picture passes through recording first, as it needs text to come back
            // before it can be stopped and completed.
            if (QByteArray(state) == "recording" || QByteArray(state) == "done") {
                capture->feed(QByteArray(3200, 'A'), 0.6f);
                ASSERT_TRUE(wait([&] { return !page->controller()->partialText().isEmpty(); }));
            }
            if (QByteArray(state) == "done") {
                page->recordButton()->click();
                ASSERT_TRUE(wait([&] { return !page->controller()->accumulatedText().isEmpty(); }));
            }
            spin();
            const QString name = folder + QStringLiteral("/onboarding-dictation-") + QString::fromLatin1(state)
                + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
            EXPECT_TRUE(view.grab().save(name)) << name.toStdString();
        }
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

TEST(OnboardingWaveformTest, HeightsFollowTheLevelThePositionAndTheWave)
{
    // Level 1 at the top of the wave in the middle: limited to 58.
    const double top = M_PI / 2 - 12 * 0.3;
    // The unlimited height would be 55 × 1.15 = 63.25, which is cut to 58. With jitter 0.85 it is
    // 46.75 and stays below the limit.
    EXPECT_DOUBLE_EQ(OnboardingWaveformView::barHeight(12, 24, 1.0f, top, 1.15), 58);
    EXPECT_DOUBLE_EQ(OnboardingWaveformView::barHeight(12, 24, 1.0f, top, 0.85), 55 * 0.85);
    // Level 0: 3 × jitter, never below 3.
    EXPECT_DOUBLE_EQ(OnboardingWaveformView::barHeight(5, 24, 0.0f, 0, 1.15), 3 * 1.15);
    // 3 × 0.85 would be 2.55, so the lower limit raises it to 3.
    EXPECT_DOUBLE_EQ(OnboardingWaveformView::barHeight(5, 24, 0.0f, 0, 0.85), 3);
    // At the same wave value, position 0 gets half the raw height of the
    // middle and position 23 thirteen twenty-fourths.
    const double level = 0.5;
    // The phase shifts with the index so that each bar stands at the top of the wave, and the
    // floor of 3 is taken off to leave only the part that scales. The results fit a factor of 1 −
    // |index − 12| / 24: 12/24 at position 0, 1 at position 12 and 13/24 at position 23.
    const auto raw = [&](int index) {
        const double phase = M_PI / 2 - index * 0.3;
        return OnboardingWaveformView::barHeight(index, 24, float(level), phase, 1.0) - 3;
    };
    EXPECT_NEAR(raw(0), raw(12) / 2, 1e-9);
    EXPECT_NEAR(raw(23), raw(12) * 13 / 24, 1e-9);

    OnboardingWaveformView bars;
    // A fixed jitter makes the heights repeatable.
    bars.setJitter([] { return 1.0; });
    bars.setLevel(0.9f, false);
    EXPECT_DOUBLE_EQ(bars.drawnHeight(12), 3) << "inactive bars stay flat";
    EXPECT_FALSE(bars.isAnimating());
    bars.setLevel(0.9f, true);
    const double moved = bars.targetHeight(12);
    EXPECT_GT(moved, 3);
    // A different jitter would give a different height if the bars were worked out again, so an
    // unchanged target shows that repeating the level is skipped.
    bars.setJitter([] { return 1.15; });
    bars.setLevel(0.9f, true);
    EXPECT_DOUBLE_EQ(bars.targetHeight(12), moved) << "the same level again moves nothing";
    bars.setJitter([] { return 1.0; });
    bars.setLevel(0.0f, true);
    for (int i = 0; i < bars.barCount(); ++i)
        EXPECT_DOUBLE_EQ(bars.targetHeight(i), 3);
    bars.setLevel(1.0f, true);
    EXPECT_GT(bars.targetHeight(12), 20);
    // The level is the same as before and only the active flag changes, so skipping a repeated
    // level must not swallow this call.
    bars.setLevel(1.0f, false);
    EXPECT_DOUBLE_EQ(bars.targetHeight(12), OnboardingWaveformView::restingHeight);
}

// Each bar glides to its new height, eased in and out over 0.12, 0.16 or
// 0.20 s along the row, and falls flat the same way when the dictation stops;
// once the bars stand still nothing runs. No real time passes: the test moves
// each bar's animation by hand.
TEST(OnboardingWaveformTest, BarsGlideToTheirHeightsAndFallFlatOnStop)
{
    DSAnimatedValue::setAnimationsEnabled(true);
    OnboardingWaveformView bars;
    bars.setJitter([] { return 1.0; });
    // Each bar is a direct child holding its own animation. The children are listed in the order
    // they were added, and the test relies on that order matching the bar index.
    const auto animations = [&bars] {
        QList<QVariantAnimation*> out;
        for (auto* bar : bars.findChildren<DSAnimatedValue*>(Qt::FindDirectChildrenOnly))
            out << bar->findChild<QVariantAnimation*>();
        return out;
    };
    // Checked first because the lists below are indexed by bar.
    ASSERT_EQ(animations().size(), bars.barCount());

    // To a level, then back to flat: from, to.
    const auto glide = [&](const char* what, const std::vector<double>& from, const std::function<double(int)>& to) {
        const auto moving = animations();
        for (int i = 0; i < bars.barCount(); ++i) {
            SCOPED_TRACE(std::string(what) + " bar " + std::to_string(i));
            QVariantAnimation* animation = moving[i];
            ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
            // Repeats every three bars: 120 ms for bar 0, 160 for bar 1, 200 for bar 2, then 120
            // again for bar 3.
            EXPECT_EQ(animation->duration(), 120 + 40 * (i % 3));
            // Only the easing is compared, so the 0.12 passed here serves for bars of every
            // duration.
            EXPECT_EQ(animation->easingCurve(), DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.12).easing());
            EXPECT_DOUBLE_EQ(bars.drawnHeight(i), from[std::size_t(i)]) << "no jump";
            // Halfway, the height must lie strictly between both ends, which requires each bar's
            // start and target to differ.
            animation->setCurrentTime(animation->duration() / 2);
            const double lo = std::min(from[std::size_t(i)], to(i));
            const double hi = std::max(from[std::size_t(i)], to(i));
            EXPECT_GT(bars.drawnHeight(i), lo);
            EXPECT_LT(bars.drawnHeight(i), hi);
            // Reaching the full duration also stops the animation, which is why nothing is
            // animating once the loop has gone through all bars.
            animation->setCurrentTime(animation->duration());
            EXPECT_DOUBLE_EQ(bars.drawnHeight(i), to(i));
        }
        EXPECT_FALSE(bars.isAnimating());
    };

    bars.setLevel(1.0f, true);
    // The targets depend on the wave, so they are read from the bars rather than written out. They
    // serve as the end of the rise and later as the start of the fall.
    std::vector<double> targets;
    for (int i = 0; i < bars.barCount(); ++i)
        targets.push_back(bars.targetHeight(i));
    glide("rise", std::vector<double>(std::size_t(bars.barCount()), 3.0), [&](int i) { return targets[std::size_t(i)]; });

    bars.setLevel(1.0f, true);
    EXPECT_FALSE(bars.isAnimating()) << "the same level moves nothing";

    bars.setLevel(1.0f, false);
    // Starts from the full targets because the rise was run to its end and the repeated level
    // moved nothing.
    glide("fall", targets, [](int) { return OnboardingWaveformView::minimumHeight; });
}

} // namespace
