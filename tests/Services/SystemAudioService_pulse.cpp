#include <algorithm>
// System audio against the test sound server: a tone played into the null
// sink is heard on its monitor and delivered as chunks of source "system".
#include "AudioSignals.h"
#include "Services/Audio/SystemAudioService.h"
#include "support/AudioTestSupport.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace AudioTestSupport;

namespace {

// Plays a tone into a sink through pacat until destroyed.
class Player {
public:
    Player(const QString& sink, double frequency, int seconds)
    {
        m_process.start(QStringLiteral("pacat"),
                        {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                         QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20"),
                         QStringLiteral("-d"), sink});
        m_process.waitForStarted(5000);
        m_process.write(toneS16(frequency, 48000, 48000 * seconds));
        m_process.closeWriteChannel();
    }
    ~Player()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    QProcess m_process;
};

template<typename Service>
QCoro::Task<std::variant<Channel<AudioChunk>, SystemAudioError>> tryResume(Service& service)
{
    try {
        co_return co_await service.resumeDelivery();
    } catch (const SystemAudioError& error) {
        co_return error;
    }
}

QCoro::Task<std::variant<Channel<AudioChunk>, SystemAudioError>> tryStartSystem(SystemAudioService& service)
{
    try {
        co_return co_await service.startCapture();
    } catch (const SystemAudioError& error) {
        co_return error;
    }
}

std::vector<int16_t> loudSamples(const std::vector<AudioChunk>& chunks)
{
    std::vector<int16_t> loud;
    for (const auto& c : chunks) {
        const auto s = AudioSignals::samplesOf(c.data);
        if (AudioSignals::rms(s) > 3000)
            loud.insert(loud.end(), s.begin(), s.end());
    }
    return loud;
}

// The tone's frequency as the median of the loud chunks' own estimates: a
// player starved under load leaves gaps inside some chunks, which would drag
// an estimate over all samples joined together below the real frequency.
double medianChunkFrequency(const std::vector<AudioChunk>& chunks)
{
    std::vector<double> estimates;
    for (const auto& c : chunks) {
        const auto s = AudioSignals::samplesOf(c.data);
        if (AudioSignals::rms(s) > 3000)
            estimates.push_back(AudioSignals::dominantFrequency(s, 16000.0));
    }
    if (estimates.empty())
        return 0.0;
    std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
    return estimates[estimates.size() / 2];
}

} // namespace

TEST(SystemAudioServicePulse, CapturesTheSinkMonitorPausesAndResumes)
{
    SystemAudioService service;
    EXPECT_EQ(QCoro::waitFor(service.detectOutputDeviceType()), OutputDeviceType::unknown); // a null sink
    EXPECT_EQ(QCoro::waitFor(service.getDefaultOutputDevice()), QStringLiteral("testsink"));

    auto first = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    EXPECT_TRUE(service.isCapturing());
    EXPECT_TRUE(service.isDelivering());
    EXPECT_EQ(service.monitorSourceName(), QStringLiteral("testsink.monitor"));
    auto drain = std::make_shared<Drain>();
    drainInto(first.get(), drain);
    Player player(QStringLiteral("testsink"), 1000.0, 5);

    ASSERT_TRUE(waitUntil([&] { return loudSamples(drain->chunks).size() >= 8000; }, 8000));
    for (std::size_t i = 0; i < drain->chunks.size(); ++i) {
        EXPECT_EQ(drain->chunks[i].sequence, qint64(i));
        EXPECT_EQ(drain->chunks[i].source, QStringLiteral("system"));
        EXPECT_EQ(drain->chunks[i].data.size() % 2, 0);
        EXPECT_LE(drain->chunks[i].data.size(), 3232);
    }
    EXPECT_NEAR(medianChunkFrequency(drain->chunks), 1000.0, 15.0);
    bool heardLevel = false;
    for (const auto& c : drain->chunks)
        heardLevel = heardLevel || c.level > 0.2f; // linear RMS of a 0.5 sine is about 0.35
    EXPECT_TRUE(heardLevel);

    // A second start or resume while delivering is refused.
    auto start = QCoro::waitFor(tryStartSystem(service));
    ASSERT_TRUE(std::holds_alternative<SystemAudioError>(start));
    EXPECT_EQ(std::get<SystemAudioError>(start).value(), SystemAudioError::alreadyCapturing);
    auto again = QCoro::waitFor(tryResume(service));
    ASSERT_TRUE(std::holds_alternative<SystemAudioError>(again));
    EXPECT_EQ(std::get<SystemAudioError>(again).value(), SystemAudioError::alreadyCapturing);

    // Pause ends the stream and keeps the capture.
    service.pauseDelivery();
    EXPECT_TRUE(waitUntil([&] { return drain->ended; }));
    EXPECT_TRUE(service.isCapturing());
    EXPECT_FALSE(service.isDelivering());
    const std::size_t delivered = drain->chunks.size();

    // Resume numbers from 0 again on a new stream.
    auto resumed = QCoro::waitFor(tryResume(service));
    ASSERT_TRUE(std::holds_alternative<Channel<AudioChunk>>(resumed));
    auto second = std::make_unique<Channel<AudioChunk>>(std::move(std::get<Channel<AudioChunk>>(resumed)));
    auto drain2 = std::make_shared<Drain>();
    drainInto(second.get(), drain2);
    ASSERT_TRUE(waitUntil([&] { return drain2->chunks.size() >= 3; }, 8000));
    EXPECT_EQ(drain2->chunks.front().sequence, 0);
    EXPECT_EQ(drain->chunks.size(), delivered); // nothing reached the old stream

    service.stopCapture();
    EXPECT_TRUE(waitUntil([&] { return drain2->ended; }));
    EXPECT_FALSE(service.isCapturing());
    EXPECT_FALSE(service.hasCaptureContext());
}

TEST(SystemAudioServicePulse, FollowsTheDefaultOutputAndResumeWhenIdleStarts)
{
    SystemAudioService service;
    auto resumed = QCoro::waitFor(tryResume(service)); // idle: a full start
    ASSERT_TRUE(std::holds_alternative<Channel<AudioChunk>>(resumed));
    EXPECT_TRUE(service.isDelivering());

    const QString module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                  QStringLiteral("sink_name=othersink")});
    ASSERT_FALSE(module.isEmpty());
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("othersink")});
    EXPECT_TRUE(waitUntil([&] { return service.monitorSourceName() == QStringLiteral("othersink.monitor"); }));

    pactl({QStringLiteral("set-default-sink"), QStringLiteral("testsink")});
    EXPECT_TRUE(waitUntil([&] { return service.monitorSourceName() == QStringLiteral("testsink.monitor"); }));
    service.stopCapture();
    pactl({QStringLiteral("unload-module"), module});
}

TEST(SystemAudioServicePulse, ReleasingTheServiceEndsItsStream)
{
    auto service = std::make_unique<SystemAudioService>();
    auto channel = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service->startCapture()));
    ASSERT_TRUE(service->isCapturing());
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    service.reset();
    EXPECT_TRUE(waitUntil([&] { return drain->ended; }));
}

// A channel recorded beside another one begins at the moment it is aligned
// to: what the monitor delivered only after that moment is preceded by
// silence of the missing length.
TEST(SystemAudioServicePulse, AStartAlignedToAnEarlierMomentBeginsWithSilenceOfTheMissingLength)
{
    using namespace std::chrono;
    Player player(QStringLiteral("testsink"), 1000.0, 10);
    SystemAudioService service;
    // The tone is heard on the monitor before the aligned start begins.
    auto plain = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    auto heard = std::make_shared<Drain>();
    drainInto(plain.get(), heard);
    ASSERT_TRUE(waitUntil([&] { return loudSamples(heard->chunks).size() >= 3200; }, 8000));
    service.stopCapture();

    const auto moment = steady_clock::now() - milliseconds(400);
    service.alignNextStartTo(moment);
    auto result = QCoro::waitFor(tryStartSystem(service));
    const double readyMs = double(duration_cast<microseconds>(steady_clock::now() - moment).count()) / 1000.0;
    ASSERT_TRUE(std::holds_alternative<Channel<AudioChunk>>(result));
    auto channel = std::make_unique<Channel<AudioChunk>>(std::move(std::get<Channel<AudioChunk>>(result)));
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    std::vector<int16_t> samples;
    ASSERT_TRUE(waitUntil(
        [&] {
            samples.clear();
            for (const auto& c : drain->chunks) {
                const auto s = AudioSignals::samplesOf(c.data);
                samples.insert(samples.end(), s.begin(), s.end());
            }
            return samples.size() >= 16000;
        },
        8000));
    const auto loud = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 4000; });
    const double leadMs = double(loud - samples.begin()) / 16.0;
    // At least the 400 ms before the start was asked for, at most until it was ready.
    EXPECT_GE(leadMs, 370.0);
    EXPECT_LE(leadMs, readyMs + 100.0);
    service.stopCapture();
    EXPECT_TRUE(waitUntil([&] { return drain->ended; }));
}
