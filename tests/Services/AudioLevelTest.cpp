/*
 * Pins the mapping from RMS to a level between 0 and 1: the decibel value is spread linearly over
 * -60 to 0 dBFS and clamped at both ends, first for given RMS values and then for blocks of
 * samples.
 */
#include "Services/Audio/AudioLevel.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AudioLevel, DecibelMappingOfRms)
{
    struct Case {
        float rms;
        float level;
    };
    // For example, 0.0316228 is -30 dBFS, and (-30 + 60) / 60 = 0.5.
    const Case cases[] = {
        {0.0f, 0.0f},        // silence
        {1e-9f, 0.0f},       // below the floor
        {0.001f, 0.0f},      // -60 dBFS
        {0.0316228f, 0.5f},  // -30 dBFS
        {0.1f, 0.6667f},     // -20 dBFS
        {1.0f, 1.0f},        // full scale
        {2.0f, 1.0f},        // above full scale is clamped
    };
    for (const auto& c : cases)
        EXPECT_NEAR(AudioLevel::decibelLevel(c.rms), c.level, 1e-4) << "rms " << c.rms;
}

TEST(AudioLevel, BlocksGiveTheirRmsLevel)
{
    const std::vector<float> fullScale(480, 1.0f);
    const std::vector<float> silence(480, 0.0f);
    std::vector<float> square(480);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i % 2) ? 0.1f : -0.1f; // RMS 0.1
    EXPECT_FLOAT_EQ(AudioLevel::decibelLevel(fullScale.data(), fullScale.size()), 1.0f);
    EXPECT_FLOAT_EQ(AudioLevel::decibelLevel(silence.data(), silence.size()), 0.0f);
    EXPECT_NEAR(AudioLevel::decibelLevel(square.data(), square.size()), 0.6667f, 1e-4);
    // Without samples there is no mean to take, so the RMS is defined as 0.
    EXPECT_FLOAT_EQ(AudioLevel::decibelLevel(nullptr, 0), 0.0f); // an empty block is silence
    EXPECT_FLOAT_EQ(AudioLevel::rms(nullptr, 0), 0.0f);
}
