// The microphone service against the test sound server: a tone written into
// the pipe source comes back as 100 ms chunks of 16 kHz audio.
#include "AudioSignals.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Services/Audio/AUHALAudioService.h"
#include "Services/Logging/LoggingService.h"
#include "support/AudioTestSupport.h"

#include <QFile>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <optional>
#include <variant>

using namespace AudioTestSupport;

TEST(AUHALAudioServicePulse, CapturesAToneFromTheTestMicrophoneInChunks)
{
    AUHALAudioService service;
    // drainInto gets a plain pointer to the channel, so the channel stays on the heap at one
    // address while chunks are read from it.
    auto channel = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    // 96000 samples at 48 kHz are two seconds of tone, more than the 800 ms that the eight chunks
    // awaited below take up.
    MicFeeder feeder(toneS16(1000.0, 48000, 48000 * 2));
    ASSERT_TRUE(feeder.isOpen());

    ASSERT_TRUE(waitUntil([&] { return drain->chunks.size() >= 8; }, 8000));
    // A second start is refused while the first capture runs, and the first stream must still end
    // normally with the stop that follows.
    EXPECT_EQ(startError(service), AudioServiceError(AudioServiceError::alreadyCapturing));
    QCoro::waitFor(service.stopCapture());
    ASSERT_TRUE(waitUntil([&] { return drain->ended; }));
    EXPECT_FALSE(service.isCapturing());

    QByteArray all;
    for (std::size_t i = 0; i < drain->chunks.size(); ++i) {
        const auto& chunk = drain->chunks[i];
        EXPECT_EQ(chunk.sequence, qint64(i));
        EXPECT_EQ(chunk.source, QStringLiteral("microphone"));
        // 100 ms at 16 kHz are 1600 samples of two bytes each, hence 3200 bytes. Only the last
        // chunk may hold less, because the stop can come in the middle of one.
        if (i + 1 < drain->chunks.size())
            EXPECT_EQ(chunk.data.size(), 3200);
        else
            EXPECT_LE(chunk.data.size(), 3200); // the last may be shorter
        all += chunk.data;
    }
    // Find the tone (the stream may begin with silence).
    auto samples = AudioSignals::samplesOf(all);
    std::vector<int16_t> loud;
    // Blocks of 160 samples are 10 ms, and an incomplete block at the end is left out. A 1000 Hz
    // tone has 16 samples per period here, so a block holds ten whole periods and dropping quiet
    // blocks does not break the phase of the rest.
    for (std::size_t i = 0; i + 160 <= samples.size(); i += 160) {
        std::vector<int16_t> block(samples.begin() + long(i), samples.begin() + long(i) + 160);
        if (AudioSignals::rms(block) > 5000)
            loud.insert(loud.end(), block.begin(), block.end());
    }
    // 8000 samples are half a second, or 50 loud blocks, enough to measure the frequency.
    ASSERT_GE(loud.size(), 8000u);
    // This also checks the resampling: 48 kHz samples passed on unchanged but read as 16 kHz would
    // show the tone near 333 Hz.
    EXPECT_NEAR(AudioSignals::dominantFrequency(loud, 16000.0), 1000.0, 15.0);
}

TEST(AUHALAudioServicePulse, AnOldStopNeverEndsANewerCapture)
{
    AUHALAudioService service;
    {
        // The first stream ends with the stop; its termination must not stop
        // the capture that starts right after.
        auto first = QCoro::waitFor(service.startCapture());
        // The first channel outlives this stop and is destroyed at the closing brace, right before
        // the next start. That gives a late termination of the old stream its chance to hit the
        // new capture.
        QCoro::waitFor(service.stopCapture());
    }
    auto second = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    auto drain = std::make_shared<Drain>();
    drainInto(second.get(), drain);
    MicFeeder feeder(toneS16(440.0, 48000, 48000));
    ASSERT_TRUE(waitUntil([&] { return drain->chunks.size() >= 3; }, 8000));
    EXPECT_TRUE(service.isCapturing());
    // Numbering starts again at 0 with each capture, so a leftover chunk from the first one would
    // show here.
    EXPECT_EQ(drain->chunks.front().sequence, 0);

    // Dropping the consumer's channel stops the capture it belonged to.
    second.reset();
    // The stop that follows the drop may finish later, so the state is polled instead of checked
    // at once.
    ASSERT_TRUE(waitUntil([&] { return !service.isCapturing(); }));
}

TEST(AUHALAudioServicePulse, ListsInputDevicesWithoutMonitorsAndSeesChanges)
{
    AUHALAudioService service;
    const auto devices = QCoro::waitFor(service.getAvailableDevices());
    const QString micId = PulseAudioContext::stableDeviceId(QStringLiteral("testmic"));
    bool sawMic = false;
    for (const auto& d : devices) {
        // PulseAudio offers a monitor source for each sink, which carries what is played. It must
        // not appear among the microphones.
        EXPECT_NE(d.id, PulseAudioContext::stableDeviceId(QStringLiteral("testsink.monitor")));
        if (d.id == micId) {
            sawMic = true;
            EXPECT_TRUE(d.isDefault);
            EXPECT_FALSE(d.name.isEmpty());
        }
    }
    EXPECT_TRUE(sawMic);
    const auto def = QCoro::waitFor(service.getDefaultInputDevice());
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->id, micId);

    // A new source appears: the service says so and lists it.
    QSignalSpy changed(&service, &AUHALAudioService::devicesChanged);
    // The spy exists before the module is loaded, so the signal can't be missed. pactl's output is
    // the module's index, which the unload at the end needs; an empty text means the load failed.
    const QString module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                                  QStringLiteral("source_name=extramic")});
    ASSERT_FALSE(module.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return changed.count() > 0; }));
    const QString extraId = PulseAudioContext::stableDeviceId(QStringLiteral("extramic"));
    bool sawExtra = false;
    for (const auto& d : QCoro::waitFor(service.getAvailableDevices()))
        sawExtra = sawExtra || d.id == extraId;
    EXPECT_TRUE(sawExtra);

    // Making it the default input, then back.
    EXPECT_TRUE(QCoro::waitFor(service.setDefaultInputDevice(extraId)));
    // The default input belongs to the server and not to this service, so it is set back to the
    // test microphone before the test ends.
    EXPECT_EQ(QCoro::waitFor(service.getDefaultInputDevice())->id, extraId);
    EXPECT_TRUE(QCoro::waitFor(service.setDefaultInputDevice(micId)));
    // An identifier that matches no source is reported as false.
    EXPECT_FALSE(QCoro::waitFor(service.setDefaultInputDevice(QStringLiteral("1"))));
    pactl({QStringLiteral("unload-module"), module});
}

TEST(AUHALAudioServicePulse, PreferredDeviceThatIsGoneFailsTheStart)
{
    AUHALAudioService service;
    // No source has this identifier. The start must fail and not quietly record from the default
    // input.
    service.setPreferredInputDeviceID(QStringLiteral("12345"));
    EXPECT_EQ(startError(service), AudioServiceError(AudioServiceError::engineStartFailed));
    EXPECT_FALSE(service.isCapturing());
    // The preferred device by its identifier works.
    service.setPreferredInputDeviceID(PulseAudioContext::stableDeviceId(QStringLiteral("testmic")));
    // The channel is kept in a variable because dropping it would stop the capture before the
    // check below.
    auto channel = QCoro::waitFor(service.startCapture());
    EXPECT_TRUE(service.isCapturing());
    QCoro::waitFor(service.stopCapture());
}

TEST(AUHALAudioServicePulse, AServerThatDiesMidRequestFailsTheStartAndCaptureWorksWhenItIsBack)
{
    TestPulseDaemon daemon;
    AUHALAudioService service;
    // Connecting first means the later start waits on a live connection, not on connecting itself.
    ASSERT_TRUE(QCoro::waitFor(service.getDefaultInputDevice()).has_value()); // connected

    // The server stops answering while a start waits for it, then dies.
    ASSERT_TRUE(daemon.pause());
    using StartResult = std::variant<Channel<AudioChunk>, AudioServiceError>;
    auto result = std::make_shared<std::optional<StartResult>>();
    // The lambda captures nothing: its closure is gone after this statement while the coroutine
    // still runs. Its parameters live in the coroutine's own frame, and the shared pointer keeps
    // the result's storage alive until the start has finished.
    [](AUHALAudioService* s, std::shared_ptr<std::optional<StartResult>> out) -> QCoro::Task<void> {
        *out = co_await tryStart(*s);
    }(&service, result);
    // The paused server can't answer, so a result at this point would mean the start never waited
    // for it.
    ASSERT_FALSE(result->has_value());
    ASSERT_TRUE(daemon.kill());
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 10000));
    // get_if gives null when the start succeeded and the variant holds a channel, so that case
    // fails the assertion below instead of throwing.
    const auto* error = std::get_if<AudioServiceError>(&**result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, AudioServiceError(AudioServiceError::engineStartFailed));
    EXPECT_FALSE(service.isCapturing());

    // Back on the same socket: the next start captures.
    ASSERT_TRUE(daemon.start());
    // This is the same service object as before, so it has to connect again by itself after the
    // loss.
    auto channel = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    EXPECT_TRUE(service.isCapturing());
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    MicFeeder feeder(toneS16(440.0, 48000, 48000));
    ASSERT_TRUE(feeder.isOpen());
    EXPECT_TRUE(waitUntil([&] { return drain->chunks.size() >= 3; }, 8000));
    QCoro::waitFor(service.stopCapture());
    EXPECT_TRUE(waitUntil([&] { return drain->ended; }));
}

// The sound server dies under a running capture: the stream ends with what
// was captured, the log says why, and a start once the server is back records.
TEST(AUHALAudioServicePulse, ACaptureWhoseServerDiesEndsItsStreamAndSaysWhy)
{
    // Flushing before the size is taken puts the lines of earlier tests in front of the mark, so
    // only what this test logs is searched later.
    LoggingService::shared().flush();
    QFile log(*LoggingService::shared().logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const qint64 mark = log.size();

    TestPulseDaemon daemon; // leaves a running server for the tests that follow
    AUHALAudioService service;
    auto channel = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    {
        MicFeeder feeder(toneS16(440.0, 48000, 48000 * 2));
        ASSERT_TRUE(feeder.isOpen());
        ASSERT_TRUE(waitUntil([&] { return drain->chunks.size() >= 3; }, 8000));
    } // the pipe is closed before its reader goes away
    ASSERT_TRUE(daemon.kill());
    // Nobody calls stopCapture here: the loss of the server alone has to end the stream and reset
    // the capturing state.
    ASSERT_TRUE(waitUntil([&] { return drain->ended; }, 10000));
    EXPECT_FALSE(service.isCapturing());
    // The message may still be waiting to be written, so the log is flushed again before it is
    // read from the mark on.
    LoggingService::shared().flush();
    log.seek(mark);
    QString reason;
    for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("❌ Audio input stream ended by the sound server while capturing (status=")))
            reason = line;
    // If no line matched, the reason is empty and this check fails too. A match must also carry
    // the error level and the service's category.
    EXPECT_TRUE(reason.contains(QStringLiteral("] [ERROR] [AUHALAudioService] "))) << reason.toStdString();

    ASSERT_TRUE(daemon.start());
    // The new channel and drain keep this capture's chunks apart from those of the broken one,
    // whose count already reached three.
    auto again = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    auto drainAgain = std::make_shared<Drain>();
    drainInto(again.get(), drainAgain);
    MicFeeder feeder(toneS16(440.0, 48000, 48000));
    ASSERT_TRUE(feeder.isOpen());
    EXPECT_TRUE(waitUntil([&] { return drainAgain->chunks.size() >= 3; }, 8000));
    QCoro::waitFor(service.stopCapture());
    EXPECT_TRUE(waitUntil([&] { return drainAgain->ended; }));
}
