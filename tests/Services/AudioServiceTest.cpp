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
