/*
 * Feeds synthetic float audio into a capture context and checks the 16 kHz, 16-bit chunks that
 * come out. `feed` plays the audio callback by calling `handleInput` with blocks of chosen sizes,
 * and a `Collector` set as the continuation gathers the result. The continuation has to be set
 * first, because blocks without a consumer are ignored. `flushPendingAudioIfAny` then gives out
 * the rest, and `clearContinuation` ends the stream.
 */
#include "AudioSignals.h"
#include "Services/Audio/AUHALCaptureContext.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The callbacks made by `sink` hold `this`, so a collector must stay in place while a context can
// still call them.
struct Collector {
    std::vector<AudioChunk> chunks;
    int finished = 0;

    AudioChunkSink sink()
    {
        return {[this](AudioChunk c) { chunks.push_back(std::move(c)); }, [this] { ++finished; }};
    }
};

// Feeds `totalFrames` of a 440 Hz sine in callbacks whose sizes cycle through `sizes`.
void feed(AUHALCaptureContext& context, double rate, std::size_t totalFrames, const std::vector<std::size_t>& sizes)
{
    const auto signal = AudioSignals::sine(440.0, rate, totalFrames);
    std::size_t offset = 0, i = 0;
    while (offset < totalFrames) {
        // The last block is cut to what is left: 96,000 frames in blocks of 20,000 give four full
        // blocks and one of 16,000.
        const std::size_t n = std::min(sizes[i++ % sizes.size()], totalFrames - offset);
        context.handleInput(signal.data() + offset, qint64(n));
        offset += n;
    }
}

} // namespace

TEST(AUHALCaptureContext, CutsExactChunksWithConsecutiveNumbersForAnyCallbackSize)
{
    // The sizes lie on both sides of a chunk: at 48 kHz, 100 ms are 4,800 frames, so many 1-frame
    // blocks must add up to one chunk while a 20,000-frame block must yield several.
    const std::vector<std::vector<std::size_t>> patterns = {{480}, {1, 7, 333}, {4096}, {20000}, {441, 1000, 17}};
    for (double rate : {48000.0, 44100.0, 16000.0}) {
        for (const auto& sizes : patterns) {
            AUHALCaptureContext context(rate);
            ASSERT_TRUE(context.isValid());
            Collector out;
            context.setContinuation(out.sink());
            feed(context, rate, std::size_t(rate * 2), sizes); // two seconds

            // About 20 chunks of 100 ms; the converter may hold back a few ms.
            ASSERT_GE(out.chunks.size(), 19u) << rate;
            // Two seconds are 32,000 output samples or 64,000 bytes, exactly 20 × 3,200, so
            // whatever the converter holds back leaves the twentieth chunk incomplete and pending.
            ASSERT_LE(out.chunks.size(), 20u) << rate;
            for (std::size_t i = 0; i < out.chunks.size(); ++i) {
                EXPECT_EQ(out.chunks[i].sequence, qint64(i));
                EXPECT_EQ(out.chunks[i].data.size(), 3200);
                EXPECT_EQ(out.chunks[i].source, QStringLiteral("microphone"));
                EXPECT_TRUE(out.chunks[i].timestamp.isValid());
            }
            EXPECT_LT(context.pendingBytes(), 3200);

            // The stop flushes the remainder as one shorter chunk that follows on.
            const qint64 pending = context.pendingBytes();
            const std::size_t before = out.chunks.size();
            context.flushPendingAudioIfAny();
            if (pending > 0) {
                ASSERT_EQ(out.chunks.size(), before + 1);
                EXPECT_EQ(out.chunks.back().data.size(), pending);
                EXPECT_EQ(out.chunks.back().sequence, qint64(before));
            }
            EXPECT_EQ(context.pendingBytes(), 0);
            context.flushPendingAudioIfAny(); // nothing pending: no chunk
            EXPECT_EQ(out.chunks.size(), before + (pending > 0 ? 1 : 0));
            context.clearContinuation();
            EXPECT_EQ(out.finished, 1);
        }
    }
}

TEST(AUHALCaptureContext, ChunksCarryTheLevelOfTheCompletingBlock)
{
    AUHALCaptureContext context(48000.0);
    Collector out;
    context.setContinuation(out.sink());
    std::vector<float> square(4800);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i % 2) ? 0.1f : -0.1f;
    // One block is 100 ms, but the converter's delay can keep it from filling a chunk, so five are
    // sent. Each has RMS 0.1, or -20 dB, which on a 60 dB scale gives (60 - 20) / 60 = 0.6667.
    for (int i = 0; i < 5; ++i)
        context.handleInput(square.data(), qint64(square.size()));
    ASSERT_FALSE(out.chunks.empty());
    EXPECT_NEAR(out.chunks.back().level, 0.6667f, 1e-3);
    const std::vector<float> silence(4800, 0.0f);
    context.handleInput(silence.data(), 4800);
    // The level follows the last block alone; an average with the loud blocks before it would not
    // be 0.
    EXPECT_FLOAT_EQ(context.level(), 0.0f);
}

TEST(AUHALCaptureContext, IgnoresBlocksWithoutConsumerOrFramesAndReportsStats)
{
    AUHALCaptureContext context(48000.0);
    EXPECT_EQ(context.statsSummary(),
              QStringLiteral("callbacks=0 renderedFrames=0 yieldedChunks=0 renderErrors=0 conversionErrors=0 "
                             "pendingBytes=0"));
    const auto signal = AudioSignals::sine(440.0, 48000.0, 480);
    context.handleInput(signal.data(), 480); // nobody consumes: nothing counted
    EXPECT_EQ(context.callbackCount(), 0);
    context.clearContinuation(); // no continuation: nothing happens

    Collector out;
    context.setContinuation(out.sink());
    context.handleInput(signal.data(), 0);
    context.handleInput(nullptr, 480);
    EXPECT_EQ(context.callbackCount(), 0);
    context.handleInput(signal.data(), 480);
    EXPECT_EQ(context.callbackCount(), 1);
    // Just the start is compared, since `pendingBytes` depends on the converter's delay. 480
    // frames are 10 ms, far short of a chunk.
    EXPECT_TRUE(context.statsSummary().startsWith(QStringLiteral("callbacks=1 renderedFrames=480 yieldedChunks=0")));
}

TEST(AUHALCaptureContext, ConvertedSineKeepsItsFrequencyAndLength)
{
    for (double rate : {48000.0, 44100.0}) {
        AUHALCaptureContext context(rate);
        Collector out;
        context.setContinuation(out.sink());
        const auto signal = AudioSignals::sine(1000.0, rate, std::size_t(rate)); // one second
        for (std::size_t offset = 0; offset < signal.size(); offset += 512)
            context.handleInput(signal.data() + offset, qint64(std::min<std::size_t>(512, signal.size() - offset)));
        context.flushPendingAudioIfAny();
        QByteArray all;
        for (const auto& c : out.chunks)
            all += c.data;
        const auto samples = AudioSignals::samplesOf(all);
        // The converter keeps a short filter delay; the rest comes out.
        EXPECT_GE(samples.size(), 15500u) << rate;
        EXPECT_LE(samples.size(), 16000u) << rate;
        const std::vector<int16_t> steady(samples.begin() + 1000, samples.end());
        EXPECT_NEAR(AudioSignals::dominantFrequency(steady, 16000.0), 1000.0, 2.0) << rate;
        // A sine of amplitude 0.5 has an RMS of 0.5 / √2 of full scale, about 11,585.
        EXPECT_NEAR(AudioSignals::rms(steady), 0.5 * 32767 / std::sqrt(2.0), 300.0) << rate;
    }
}
