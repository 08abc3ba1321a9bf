#pragma once

// Loudness measures of float sample blocks.

#include <cmath>
#include <cstddef>

namespace AudioLevel {

// Root mean square of the samples, in single precision; 0 for an empty block.
inline float rms(const float* samples, std::size_t count)
{
    if (count == 0)
        return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i)
        sum += samples[i] * samples[i];
    return std::sqrt(sum / float(count));
}

// The RMS level in dBFS mapped from -60..0 onto 0..1: full scale gives 1,
// -30 dBFS gives 0.5, -60 dBFS or less (silence, an empty block) gives 0.
inline float decibelLevel(float rmsValue)
{
    if (!(rmsValue > 1e-7f)) // also catches NaN
        rmsValue = 1e-7f;
    const float level = (20.0f * std::log10(rmsValue) + 60.0f) / 60.0f;
    if (level > 1.0f)
        return 1.0f;
    if (level < 0.0f)
        return 0.0f;
    return level;
}

inline float decibelLevel(const float* samples, std::size_t count)
{
    return decibelLevel(rms(samples, count));
}

} // namespace AudioLevel
