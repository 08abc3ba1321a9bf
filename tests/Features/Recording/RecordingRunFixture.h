#pragma once

// A recording run through the store against the test peer's live socket and
// a capture service fed by the test. Time runs on a TestClock; only socket I/O
// is waited for.
#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Recording/RecordingReducer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Features/Recording/RecordingStore.h"
#include "Platform/Audio/AudioPlaybackOutput.h"
#include "Services/Audio/AUHALAudioService.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Permissions/PermissionServiceProtocol.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sounds/SoundPlayer.h"
#include "Services/Transcription/WebSocketService.h"
#include "support/FakeTranscriptionPeer.h"

#include "RecordingTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QThread>

#include <QHash>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using A = RecordingAction;
using Script = FakeTranscriptionPeer::Script;

// A microphone the test feeds by hand.
class FakeCapture : public AudioServiceProtocol {
public:
    float currentLevel() const override { return 0; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override
    {
        ++starts;
        if (holdStart)
            co_await startGate;
        if (failStartsFrom > 0 && starts >= failStartsFrom)
            throw AudioServiceError(AudioServiceError::engineStartFailed);
        Channel<AudioChunk> chunks;
        producer = chunks.continuation();
        co_return chunks;
    }
    QCoro::Task<void> stopCapture() override
    {
        ++stops;
        const Channel<AudioChunk>::Continuation stopping = producer;
        if (holdStop)
            co_await stopGate;
        // As a real capture does, the last part of a chunk goes out at the stop.
        if (tailOnStop)
            stopping.yield(AudioChunk(sequence++, QByteArray(1600, '\x01'), QDateTime::currentDateTimeUtc(), 0.5f,
                QStringLiteral("microphone")));
        stopping.finish();
    }
    float getLevel() const override { return 0; }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override { co_return devices; }
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override
    {
        if (++defaultDeviceQueries == holdDefaultDeviceAt)
            co_await defaultDeviceGate;
        for (const AudioDevice& device : devices)
            if (device.isDefault)
                co_return device;
        co_return std::nullopt;
    }
    void setPreferredInputDeviceID(std::optional<QString> id) override { preferred.push_back(id); }
    void alignNextStartTo(std::chrono::steady_clock::time_point moment) override { alignedStarts.push_back(moment); }
    QCoro::Task<std::optional<AudioDeviceTransport>> inputDeviceTransport(QString id) override
    {
        ++transportQueries;
        if (holdTransport)
            co_await transportGate;
        if (transports.contains(id))
            co_return transports.value(id);
        co_return std::nullopt;
    }
    QCoro::Task<bool> setDefaultInputDevice(QString) override { co_return false; }

    void feed(int count)
    {
        for (int i = 0; i < count; ++i)
            producer.yield(AudioChunk(sequence++, QByteArray(3200, '\x01'), QDateTime::currentDateTimeUtc(), 0.5f,
                QStringLiteral("microphone")));
    }

    Channel<AudioChunk>::Continuation producer;
    bool holdStop = false; // stopCapture() waits for stopGate
    AsyncEvent stopGate;
    bool holdStart = false; // startCapture() waits for startGate
    AsyncEvent startGate;
    bool holdTransport = false; // inputDeviceTransport() waits for transportGate
    AsyncEvent transportGate;
    int defaultDeviceQueries = 0;
    int holdDefaultDeviceAt = 0; // this query (counted from the first) waits for defaultDeviceGate
    AsyncEvent defaultDeviceGate;
    bool tailOnStop = false; // stopCapture() hands over a last, short chunk first
    qint64 sequence = 0;
    int starts = 0;
    int stops = 0;
    int failStartsFrom = 0; // this start and later ones throw; 0: none
    QList<AudioDevice> devices;
    QHash<QString, AudioDeviceTransport> transports;
    std::vector<std::optional<QString>> preferred; // every preference set, in order
    std::vector<std::chrono::steady_clock::time_point> alignedStarts; // every moment a start was aligned to
    int transportQueries = 0;
};

// Permissions with fixed answers; a request can be held open like a prompt.
class FakePermissions : public PermissionServiceProtocol {
public:
    PermissionStatus checkMicrophonePermission() override { return fastMicrophone; }
    bool checkAccessibilityPermission() override { return fastAccessibility; }
    QCoro::Task<bool> requestMicrophonePermission() override
    {
        ++microphoneRequests;
        if (holdPrompt)
            co_await prompt;
        co_return grantMicrophone;
    }
    QCoro::Task<bool> requestAccessibilityPermission() override { co_return grantAccessibility; }
    void openAccessibilityPreferences() override { }
    void openMicrophonePreferences() override { }
    QCoro::Task<PermissionCheckResult> checkAllPermissions() override { co_return PermissionCheckResult {}; }

    PermissionStatus fastMicrophone = PermissionStatus::granted;
    bool fastAccessibility = true;
    bool grantMicrophone = true;
    bool grantAccessibility = true;
    bool holdPrompt = false;
    AsyncEvent prompt;
    int microphoneRequests = 0;
};

// A player that plays nothing and finishes at once: the cues stay off the sound server.
class InstantCueOutput : public AudioPlaybackOutput {
public:
    explicit InstantCueOutput(std::vector<float>* volumes)
        : m_volumes(volumes)
    {
    }
    bool load(const QByteArray& wav, QString*) override { return wav.startsWith("RIFF"); }
    void play() override
    {
        QMetaObject::invokeMethod(
            this, [this] { emit finished(); }, Qt::QueuedConnection);
    }
    void pause() override { }
    void stop() override { }
    bool isPlaying() const override { return false; }
    double currentTime() const override { return 0; }
    void setCurrentTime(double) override { }
    double duration() const override { return 0; }
    void setVolume(float volume) override { m_volumes->push_back(volume); }

private:
    std::vector<float>* m_volumes;
};

class RecordingRunFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Telemetry and log uploads stay local.
        qputenv("XCTestConfigurationFilePath", "murmelo-tests");
        Clock::setShared(&clock);
        SoundPlayer::shared().setOutputFactory([this] { return std::make_unique<InstantCueOutput>(&soundVolumes); });
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        peer = std::make_unique<FakeTranscriptionPeer>(service);
        tokens->setAccessToken(QStringLiteral("token-1"));
        client = std::make_shared<WebSocketService>(WebSocketService::Config {
            QUrl(QStringLiteral("wss://") + service.host() + FakeTranscriptionPeer::livePath), tokens, std::nullopt});
        UserSettings::shared().setLanguageExplicitlySelected(true);
        UserSettings::shared().setPrimaryLanguage(QStringLiteral("de"));
        UserSettings::shared().setMeetingMode(MeetingModePreference::off);
        UserSettings::shared().set(QVariant(), QStringLiteral("useDemoMode"));
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);

        handler = std::make_shared<RecordingSideEffects>(
            capture, client, nullptr, tokens, permissions, nullptr, nullptr, nullptr);
        handler->tokenRefresher = [this](std::shared_ptr<TokenStorageProtocol> storage) -> QCoro::Task<void> {
            ++refreshes;
            storage->setAccessToken(QStringLiteral("token-2"));
            co_return;
        };
        store = makeRecordingStore(handler, actions);
    }

    void TearDown() override
    {
        endRun();
        store.reset();
        handler.reset();
        microphone.reset();
        client.reset();
        Clock::setShared(nullptr);
        SoundPlayer::shared().setOutputFactory({});
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
        qunsetenv("XCTestConfigurationFilePath");
    }

    // Ends what the test left going, so that nothing of this handler outlives
    // the test (its observers would answer the next test's notifications): a
    // run still under way is cancelled as the user would, the microphone and
    // the socket end, and timers still set (the saved hint's hiding, a time-out)
    // fire and end their tasks. Then the handler must be free.
    void endRun()
    {
        if (store && !(store->state().status == RecordingState::Status::idle())) {
            store->send(A::cancelRecording());
            pump([&] { return store->state().status == RecordingState::Status::idle(); }, 5000, 0ms);
        }
        capture->producer.finish();
        client->disconnect();
        pump([] { return false; }, 50);
        for (int i = 0; i < 10 || (i < 200 && (clock.pendingCount() > 0 || (store && store->activeTaskCount() > 0)));
             ++i) {
            clock.advance(10s);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(clock.pendingCount(), 0) << "a task still waits on the clock";
        const std::weak_ptr<RecordingSideEffects> released = handler;
        store.reset();
        handler.reset();
        pump([&] { return released.expired(); }, 2000, 0ms);
        EXPECT_TRUE(released.expired()) << "a task still holds the handler";
    }

    // Runs the event loop until condition holds, moving the clock on by step
    // each turn of about a millisecond (so the clock keeps pace with socket
    // I/O at the default step); false after wallMs of real time.
    bool pump(const std::function<bool()>& condition, int wallMs = 5000, Clock::Duration step = 1ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > wallMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QThread::usleep(500);
            if (step.count() > 0)
                clock.advance(step);
        }
        return true;
    }

    // Makes the handler (and its store) anew on the test sound server's
    // microphone instead of the fed fake; prepare runs on the new handler
    // before its store is made.
    void recordFromTheSoundServer(const std::function<void()>& prepare = {})
    {
        store.reset();
        handler.reset();
        microphone = std::make_shared<AUHALAudioService>();
        handler = std::make_shared<RecordingSideEffects>(
            microphone, client, nullptr, tokens, permissions, nullptr, nullptr, nullptr);
        if (prepare)
            prepare();
        store = makeRecordingStore(handler, actions);
    }

    template <typename Case> int count() const
    {
        return int(std::count_if(actions.begin(), actions.end(), [](const A& a) { return a.is<Case>(); }));
    }
    template <typename Case> bool seen() const { return count<Case>() > 0; }
    template <typename Case> const Case* first() const
    {
        for (const A& a : actions)
            if (const Case* c = a.as<Case>())
                return c;
        return nullptr;
    }

    QList<QJsonObject> sent(const QString& type, int connection = 0) const
    {
        QList<QJsonObject> matching;
        for (const QJsonObject& m : peer->clientMessages(FakeTranscriptionPeer::livePath, connection))
            if (m.value(QLatin1String("type")).toString() == type)
                matching << m;
        return matching;
    }

    // Starts a run and stops it once the road reached `until`; the run's identifier.
    // answerEndSession: the peer's script does not answer "end_session", so the
    // test answers it with the session's end.
    // connection: which live connection of the test carries the session (0 = the first).
    void stopAndFinish(bool answerEndSession = false, int connection = 0)
    {
        store->send(A::stopRecording());
        if (answerEndSession) {
            ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), connection).isEmpty(); }, 5000, 0ms));
            ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::sessionEnded(
                handler->currentSessionId.value_or(QStringLiteral("s-1")))));
        }
        ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 8000));
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 8000)) << "a road's stream was never finished";
        EXPECT_FALSE(handler->isStartingRecording);
        EXPECT_FALSE(handler->recordingRunId.has_value());
    }

    TestClock clock;
    FakeService service;
    std::unique_ptr<FakeTranscriptionPeer> peer;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::shared_ptr<WebSocketService> client;
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<RecordingSideEffects> handler;
    std::shared_ptr<RecordingStore> store;
    // The test sound server's microphone, once recordFromTheSoundServer() made the handler on it.
    std::shared_ptr<AUHALAudioService> microphone;
    std::vector<A> actions;
    int refreshes = 0;
    std::vector<float> soundVolumes; // the volume of every cue played
};
