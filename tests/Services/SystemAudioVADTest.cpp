/*
 * Feeds sequences of level values to the voice detector, one value per frame, and checks its state
 * after them. Two runs drive that state: three speech frames in a row open a burst, and fifteen
 * silent ones in a row close it. Beside the bursts a total of speech frames is kept, which alone
 * decides whether there was enough speech.
 */
#include "Services/Audio/SystemAudioVAD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
// Twice the threshold of 0.001, so clearly speech.
constexpr float S = 0.002f; // speech
constexpr float Q = 0.0f;   // silence

void feed(SystemAudioVAD& vad, const std::vector<float>& levels)
{
    for (float l : levels)
        vad.feedLevel(l);
}

// The state of a new detector, which reset() must restore in full.
void expectFresh(const SystemAudioVAD& vad)
{
    EXPECT_FALSE(vad.speechEverDetected());
    EXPECT_FALSE(vad.speechDetected());
    EXPECT_EQ(vad.speechBurstCount(), 0);
    EXPECT_EQ(vad.totalSpeechFrameCount(), 0);
    EXPECT_FALSE(vad.hasSufficientSpeech());
    EXPECT_FLOAT_EQ(vad.averageSpeechLevel(), 0.0f);
}
} // namespace

TEST(SystemAudioVAD, OnsetNeedsThreeConsecutiveSpeechFrames)
{
    SystemAudioVAD vad;
    expectFresh(vad);
    feed(vad, {S, S});
    EXPECT_FALSE(vad.speechEverDetected());
    vad.feedLevel(S);
    EXPECT_TRUE(vad.speechEverDetected());
    EXPECT_TRUE(vad.speechDetected());
    EXPECT_EQ(vad.speechBurstCount(), 1);
    EXPECT_NEAR(vad.averageSpeechLevel(), 0.002f, 1e-7);

    SystemAudioVAD broken;
    // The silent frame breaks the run, leaving two runs of two and no onset; the total still
    // counts all 4 speech frames.
    feed(broken, {S, S, Q, S, S});
    EXPECT_FALSE(broken.speechEverDetected());
    EXPECT_EQ(broken.totalSpeechFrameCount(), 4);

    SystemAudioVAD edge; // exactly the threshold is speech, just below is not
    feed(edge, {0.001f, 0.001f, 0.001f});
    EXPECT_TRUE(edge.speechEverDetected());
    SystemAudioVAD below;
    // NAN must not count as speech either: a comparison with it, such as level >= threshold, is
    // false.
    feed(below, {0.00099f, 0.00099f, 0.00099f, NAN});
    EXPECT_EQ(below.totalSpeechFrameCount(), 0);
}

TEST(SystemAudioVAD, OffsetAfterFifteenSilenceFramesAndNewBurstNeedsFreshOnset)
{
    SystemAudioVAD vad;
    feed(vad, {S, S, S});
    // One frame short of the fifteen that end a burst.
    feed(vad, std::vector<float>(14, Q));
    EXPECT_TRUE(vad.speechDetected());
    vad.feedLevel(S); // restarts the silence run
    feed(vad, std::vector<float>(14, Q));
    EXPECT_TRUE(vad.speechDetected());
    vad.feedLevel(Q); // the 15th in a row
    EXPECT_FALSE(vad.speechDetected());
    // After the end of a burst two speech frames are not enough to open another; the third raises
    // the count to 2.
    feed(vad, {S, S});
    EXPECT_EQ(vad.speechBurstCount(), 1);
    vad.feedLevel(S);
    EXPECT_EQ(vad.speechBurstCount(), 2);
    EXPECT_TRUE(vad.speechEverDetected());
}

TEST(SystemAudioVAD, EnoughSpeechCountsEverySpeechFrameAndResetStartsOver)
{
    SystemAudioVAD vad;
    // Speech and silence alternate, so no run grows beyond one frame while the total rises to 39.
    for (int i = 0; i < 39; ++i)
        feed(vad, {S, Q}); // never a burst
    EXPECT_EQ(vad.totalSpeechFrameCount(), 39);
    EXPECT_FALSE(vad.hasSufficientSpeech());
    EXPECT_FALSE(vad.speechEverDetected());
    // The 40th speech frame makes it sufficient, though no burst was ever detected.
    vad.feedLevel(S);
    EXPECT_TRUE(vad.hasSufficientSpeech());

    feed(vad, {S, S, S}); // in a burst
    vad.reset();
    expectFresh(vad);
    // A count of 1 shows that neither the old burst nor its run of speech frames outlived the
    // reset.
    feed(vad, {S, S, S});
    EXPECT_EQ(vad.speechBurstCount(), 1);
}

TEST(SystemAudioVAD, HundredthFrameOnsetStillCounts)
{
    SystemAudioVAD vad;
    // A long silence at the start must not close the detector to a later onset.
    feed(vad, std::vector<float>(97, Q));
    feed(vad, {S, S, S}); // the 100th frame is the first onset
    EXPECT_TRUE(vad.speechEverDetected());
    EXPECT_EQ(vad.speechBurstCount(), 1);
}
