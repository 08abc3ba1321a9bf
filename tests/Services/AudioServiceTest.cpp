#include "AudioSignals.h"
#include "Platform/Audio/SoxrResampler.h"
#include "Services/Audio/AudioLevel.h"
#include "Services/Audio/AudioService.h"

#include <gtest/gtest.h>

TEST(AudioService, EachBufferIsConvertedOnceWithItsLevel)
{
    AudioService service;
    EXPECT_EQ(service.bufferSize(), 1600u);
    EXPECT_FALSE(service.isCapturing());
    QCoro::waitFor(service.stopCapture()); // idle: nothing happens

    SoxrResampler converter(48000.0, 16000.0);
    float level = -1.0f;
    EXPECT_TRUE(AudioService::convertBuffer(converter, nullptr, 0, 1, &level).isEmpty());
    EXPECT_FLOAT_EQ(level, 0.0f); // an empty buffer is silence, not full scale

    // Ten 4,800-frame stereo buffers of a 1 kHz tone give about one second.
    QByteArray all;
    for (int i = 0; i < 10; ++i) {
        const auto mono = AudioSignals::sine(1000.0, 48000.0, 4800, 1.0f, std::size_t(i) * 4800);
        std::vector<float> stereo(9600);
        for (std::size_t f = 0; f < 4800; ++f)
            stereo[2 * f] = stereo[2 * f + 1] = mono[f];
        all += AudioService::convertBuffer(converter, stereo.data(), 4800, 2, &level);
        EXPECT_NEAR(level, AudioLevel::decibelLevel(0.7071f), 1e-3);
    }
    const auto samples = AudioSignals::samplesOf(all);
    EXPECT_GE(samples.size(), 15500u);
    EXPECT_LE(samples.size(), 16000u);
    EXPECT_NEAR(AudioSignals::dominantFrequency(samples, 16000.0), 1000.0, 2.0);
}

TEST(AudioService, EngineDataIsTakenInWholeBuffersAndAPartialFrameWaitsForTheRest)
{
    // Buffers of three stereo float frames: 24 bytes. Reads arrive in odd
    // sizes, some ending inside a frame, some holding several buffers.
    const qsizetype bufferBytes = 24;
    QByteArray pending;
    QByteArray delivered;
    int buffers = 0;
    char next = 0;
    const struct {
        int bytes;
        int buffersAfter;
        qsizetype pendingAfter;
    } reads[] = {{10, 0, 10}, {61, 2, 23}, {1, 3, 0}, {0, 3, 0}, {50, 5, 2}, {22, 6, 0}};
    for (const auto& read : reads) {
        QByteArray incoming;
        for (int i = 0; i < read.bytes; ++i)
            incoming.append(next++);
        AudioService::takeWholeBuffers(pending, incoming, bufferBytes, [&](const char* bytes) {
            delivered.append(bytes, bufferBytes);
            ++buffers;
        });
        EXPECT_EQ(buffers, read.buffersAfter) << read.bytes;
        EXPECT_EQ(pending.size(), read.pendingAfter) << read.bytes;
    }
    // Every byte arrived once, in order.
    ASSERT_EQ(delivered.size(), 6 * bufferBytes);
    for (qsizetype i = 0; i < delivered.size(); ++i)
        ASSERT_EQ(delivered[i], char(i));
}

TEST(SoxrResampler, ReportsTheInputItLeftWhenTheOutputIsFull)
{
    // One second at 48 kHz into a 100-sample output: each call stops when the
    // output is full and says how much input it took; offering the rest again
    // converts everything.
    SoxrResampler converter(48000.0, 16000.0);
    const auto input = AudioSignals::sine(1000.0, 48000.0, 48000, 0.5f);
    std::vector<int16_t> output(100);
    std::vector<int16_t> all;
    std::size_t offset = 0;
    int partialCalls = 0;
    while (offset < input.size()) {
        const auto result
            = converter.process(input.data() + offset, input.size() - offset, output.data(), output.size());
        ASSERT_GE(result.written, 0);
        ASSERT_TRUE(result.consumed > 0 || result.written > 0);
        if (result.consumed < input.size() - offset) {
            EXPECT_EQ(result.written, std::ptrdiff_t(output.size()));
            ++partialCalls;
        }
        all.insert(all.end(), output.begin(), output.begin() + result.written);
        offset += result.consumed;
    }
    EXPECT_GT(partialCalls, 100);
    EXPECT_GE(all.size(), 15500u); // all but the converter's delay
    EXPECT_LE(all.size(), 16000u);
    EXPECT_NEAR(AudioSignals::dominantFrequency(all, 16000.0), 1000.0, 2.0);
}
