// The engine-based microphone service against the test sound server.
#include "AudioSignals.h"
#include "Services/Audio/AudioService.h"
#include "support/AudioTestSupport.h"

#include <gtest/gtest.h>

using namespace AudioTestSupport;

TEST(AudioServicePulse, CapturesTheDefaultInputOneChunkPerBufferAndStopEndsTheStream)
{
    AudioService service;
    auto channel = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    ASSERT_TRUE(service.isCapturing());
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    MicFeeder feeder(toneS16(1000.0, 48000, 48000 * 2));
    ASSERT_TRUE(feeder.isOpen());
    ASSERT_TRUE(waitUntil([&] { return drain->chunks.size() >= 5; }, 8000));
    EXPECT_EQ(startError(service), AudioServiceError(AudioServiceError::alreadyCapturing));

    QCoro::waitFor(service.stopCapture());
    EXPECT_TRUE(waitUntil([&] { return drain->ended; }));
    EXPECT_FALSE(service.isCapturing());
    for (std::size_t i = 0; i < drain->chunks.size(); ++i) {
        EXPECT_EQ(drain->chunks[i].sequence, qint64(i));
        EXPECT_EQ(drain->chunks[i].source, QStringLiteral("microphone"));
        EXPECT_EQ(drain->chunks[i].data.size() % 2, 0);
    }

    // A new start numbers from 0 again.
    auto again = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    auto drain2 = std::make_shared<Drain>();
    drainInto(again.get(), drain2);
    ASSERT_TRUE(waitUntil([&] { return !drain2->chunks.empty(); }, 8000));
    EXPECT_EQ(drain2->chunks.front().sequence, 0);
    QCoro::waitFor(service.stopCapture());
    EXPECT_TRUE(waitUntil([&] { return drain2->ended; }));
}

// The sound server is restarted under a capture: the capture ends, and once
// the server is back a new start in the same process records again.
TEST(AudioServicePulse, ASourceThatFailsEndsTheStreamAndAStartAfterTheServerCameBackCaptures)
{
    TestPulseDaemon daemon; // restarts the server for the tests that follow
    AudioService service;
    auto channel = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    ASSERT_TRUE(service.isCapturing());
    auto drain = std::make_shared<Drain>();
    drainInto(channel.get(), drain);
    ASSERT_TRUE(daemon.kill());
    ASSERT_TRUE(waitUntil([&] { return drain->ended; }, 10000));
    EXPECT_FALSE(service.isCapturing());

    // While the server is away a start finds no input.
    EXPECT_EQ(startError(service), AudioServiceError(AudioServiceError::invalidFormat));
    EXPECT_FALSE(service.isCapturing());

    ASSERT_TRUE(daemon.start());
    auto again = std::make_unique<Channel<AudioChunk>>(QCoro::waitFor(service.startCapture()));
    ASSERT_TRUE(service.isCapturing());
    auto drainAgain = std::make_shared<Drain>();
    drainInto(again.get(), drainAgain);
    MicFeeder feeder(toneS16(1000.0, 48000, 48000 * 2));
    ASSERT_TRUE(feeder.isOpen());
    EXPECT_TRUE(waitUntil([&] { return drainAgain->chunks.size() >= 3; }, 8000));
    QCoro::waitFor(service.stopCapture());
    EXPECT_TRUE(waitUntil([&] { return drainAgain->ended; }));
}
