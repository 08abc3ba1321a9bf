/*
 * Feeds float audio blocks to a capture context and checks the 16-bit mono chunks that come out.
 * Input passes through processAudioBuffer and leaves through drainChunks, which gives output only
 * once a full batch of 100 ms has gathered; frames short of a batch stay held for later. Two
 * routes are covered: direct conversion near 16 kHz, and the converter, which carries samples over
 * from one batch to the next. Because of that carried state, clearBuffer must come between two
 * unrelated streams.
 */
#include "AudioSignals.h"
#include "Services/Audio/SystemAudioCaptureContext.h"

#include <gtest/gtest.h>

#include <functional>

namespace {
void pushMono(SystemAudioCaptureContext& context, const std::vector<float>& samples)
{
    // The size is passed in bytes, so the sample count is multiplied by the 4 bytes of a float;
    // the last argument is the channel count.
    context.processAudioBuffer(samples.data(), qint64(samples.size() * 4), 1);
}

// Pushes `blocks` blocks of `frames` frames each made by `block` (given the
// first frame's index) and returns every chunk converted, in order.
QByteArray pushBlocksAndDrain(SystemAudioCaptureContext& context, int blocks, std::size_t frames,
    const std::function<std::vector<float>(std::size_t first)>& block)
{
    QByteArray all;
    for (int i = 0; i < blocks; ++i) {
        pushMono(context, block(std::size_t(i) * frames));
        // Draining after each push keeps the chunks in stream order. What the converter still
        // holds at the end is not part of the result.
        for (const auto& c : context.drainChunks())
            all += c;
    }
    return all;
}
} // namespace

TEST(SystemAudioCaptureContext, CutsWholeBatchesAndKeepsTheRemainder)
{
    SystemAudioCaptureContext context(48000.0);
    ASSERT_TRUE(context.isValid());
    // A batch is a tenth of a second of input: 48000 / 10 = 4800 frames, 44100 / 10 = 4410.
    EXPECT_EQ(context.tapChunkFrames(), 4800);
    EXPECT_EQ(SystemAudioCaptureContext(44100.0).tapChunkFrames(), 4410);

    // One frame short of a batch, so nothing may come out yet.
    pushMono(context, AudioSignals::sine(440, 48000, 4799));
    EXPECT_TRUE(context.drainChunks().isEmpty());
    // The sine goes on at index 4799, which keeps its phase unbroken. The total is now 10,000
    // frames: two batches use 9,600 and 400 stay behind.
    pushMono(context, AudioSignals::sine(440, 48000, 10000 - 4799, 0.5f, 4799));
    const auto two = context.drainChunks();
    EXPECT_EQ(two.size(), 2);
    for (const auto& chunk : two) {
        EXPECT_EQ(chunk.size() % 2, 0);
        // 4,800 frames at 48 kHz make 1,600 samples at 16 kHz, or 3,200 bytes; the limit leaves
        // room for 16 samples more.
        EXPECT_LE(chunk.size(), 3232);
    }
    // 400 samples wait for the next drain: 4,400 more complete a third batch.
    pushMono(context, AudioSignals::sine(440, 48000, 4399));
    // 400 + 4,399 = 4,799, again one frame short.
    EXPECT_TRUE(context.drainChunks().isEmpty());
    pushMono(context, AudioSignals::sine(440, 48000, 1));
    EXPECT_EQ(context.drainChunks().size(), 1);
}

TEST(SystemAudioCaptureContext, SixteenKilohertzBypassesTheConverter)
{
    // The rate is compared with a tolerance: 16000.5 must take the direct route too.
    for (double rate : {16000.0, 16000.5}) {
        SystemAudioCaptureContext context(rate);
        EXPECT_TRUE(context.bypassesConverter());
        const std::vector<float> samples = {1.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f, -1.5f};
        // 1,600 samples are exactly one batch at 16 kHz, so a single push yields one chunk of
        // 3,200 bytes.
        std::vector<float> batch(1600, 0.0f);
        std::copy(samples.begin(), samples.end(), batch.begin());
        pushMono(context, batch);
        const auto chunks = context.drainChunks();
        ASSERT_EQ(chunks.size(), 1);
        ASSERT_EQ(chunks[0].size(), 3200);
        const auto out = AudioSignals::samplesOf(chunks[0]);
        // Values are clamped to -1..1, scaled by 32767 and cut toward zero: 1.5 gives 32767, and
        // 0.5 gives 16383.5, stored as 16383.
        const std::vector<int16_t> expected = {32767, 32767, 16383, 0, -16383, -32767, -32767};
        EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 7), expected);
    }
    EXPECT_TRUE(SystemAudioCaptureContext::directConvertToInt16(nullptr, 0).isEmpty());
}

TEST(SystemAudioCaptureContext, MixesInterleavedFramesToMonoAndMeasuresLinearRms)
{
    SystemAudioCaptureContext context(16000.0);
    // 3,200 interleaved floats are 1,600 stereo frames, one whole batch.
    std::vector<float> stereo(3200);
    stereo[0] = 0.5f;  stereo[1] = 0.1f;   // mixes to 0.3
    stereo[2] = -0.2f; stereo[3] = 0.2f;   // mixes to 0.0
    context.processAudioBuffer(stereo.data(), qint64(stereo.size() * 4), 2);
    const auto chunks = context.drainChunks();
    ASSERT_EQ(chunks.size(), 1);
    const auto out = AudioSignals::samplesOf(chunks[0]);
    EXPECT_EQ(out[0], int16_t(0.3f * 32767.0f));
    EXPECT_EQ(out[1], 0);

    const std::vector<float> constant(480, 0.5f);
    pushMono(context, constant);
    // The level belongs to the latest block alone and needs no full batch: 480 samples set it to
    // 0.5, and the next 480 silent ones bring it straight to 0.
    EXPECT_FLOAT_EQ(context.currentLevel(), 0.5f);
    pushMono(context, std::vector<float>(480, 0.0f));
    EXPECT_FLOAT_EQ(context.currentLevel(), 0.0f);

    // Malformed blocks are ignored and keep the level.
    pushMono(context, constant);
    context.processAudioBuffer(nullptr, 1920, 1);
    // 4 bytes hold one float, but a stereo frame needs 8, so there is no whole frame to measure.
    context.processAudioBuffer(constant.data(), 4, 2);
    EXPECT_FLOAT_EQ(context.currentLevel(), 0.5f);
}

TEST(SystemAudioCaptureContext, ClearBufferDropsEverythingHeld)
{
    SystemAudioCaptureContext context(48000.0);
    // One full batch and 4,200 frames over, so both a finished batch and a remainder are there to
    // be dropped.
    pushMono(context, AudioSignals::sine(440, 48000, 9000));
    context.clearBuffer();
    EXPECT_FLOAT_EQ(context.currentLevel(), 0.0f);
    EXPECT_TRUE(context.drainChunks().isEmpty());
    // Had the 4,200 old frames survived, 8,200 would be held and a chunk would come out.
    pushMono(context, AudioSignals::sine(440, 48000, 4000));
    EXPECT_TRUE(context.drainChunks().isEmpty()); // 4,000 + nothing from before < one batch
}

TEST(SystemAudioCaptureContext, ConvertedBatchesKeepTheSineFrequency)
{
    SystemAudioCaptureContext context(44100.0);
    const QByteArray all = pushBlocksAndDrain(
        context, 10, 4410, [](std::size_t first) { return AudioSignals::sine(1000, 44100, 4410, 0.5f, first); });
    const auto samples = AudioSignals::samplesOf(all);
    // One second of input would ideally give 16,000 samples; up to 500 may still be inside the
    // converter.
    EXPECT_GE(samples.size(), 15500u);
    EXPECT_LE(samples.size(), 16000u);
    // The first 1,000 samples (62.5 ms) are left out so that the converter's start does not
    // disturb the frequency estimate.
    const std::vector<int16_t> steady(samples.begin() + 1000, samples.end());
    EXPECT_NEAR(AudioSignals::dominantFrequency(steady, 16000.0), 1000.0, 2.0);
}

// Delivery paused and resumed: what the converter still held from before the
// pause does not come out ahead of the new audio, so that a tone beginning
// with the resumed stream lies at its head, not tens of milliseconds later.
TEST(SystemAudioCaptureContext, AfterClearBufferTheNextStreamBeginsAtItsOwnFirstSample)
{
    SystemAudioCaptureContext context(48000.0);
    const QByteArray before
        = pushBlocksAndDrain(context, 3, 4800, [](std::size_t) { return std::vector<float>(4800, 0.0f); });
    // The converter gives less than it was given: it holds the rest.
    ASSERT_LT(before.size(), 3 * 3200);
    context.clearBuffer();

    const QByteArray after = pushBlocksAndDrain(
        context, 3, 4800, [](std::size_t first) { return AudioSignals::sine(1000, 48000, 4800, 0.5f, first); });
    const auto samples = AudioSignals::samplesOf(after);
    ASSERT_FALSE(samples.empty());
    // Counts samples until the tone is clearly above silence. At 0.5 amplitude the peak is about
    // 16,383, so 4,000 is reached early in the first period; the limit of 16 samples is one period
    // of 1 kHz, or 1 ms.
    std::size_t onset = 0;
    while (onset < samples.size() && std::abs(int(samples[onset])) < 4000)
        ++onset;
    EXPECT_LE(onset, 16u) << "the tone begins " << double(onset) / 16.0 << " ms late";
}
