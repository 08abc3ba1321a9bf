#pragma once

// Synthetic signals and small measurements for the audio tests.

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace AudioSignals {

inline std::vector<float> sine(double frequency, double rate, std::size_t frames, float amplitude = 0.5f,
                               std::size_t phaseOffset = 0)
{
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * float(std::sin(2.0 * M_PI * frequency * double(i + phaseOffset) / rate));
    return out;
}

inline std::vector<int16_t> samplesOf(const QByteArray& bytes)
{
    std::vector<int16_t> out(std::size_t(bytes.size() / 2));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(uint16_t(p[2 * i]) | uint16_t(p[2 * i + 1]) << 8);
    return out;
}

// Frequency estimate from the number of upward zero crossings; a crossing
// counts only after the signal went clearly negative, so noise around zero
// does not add crossings.
inline double dominantFrequency(const std::vector<int16_t>& samples, double rate, int hysteresis = 1000)
{
    std::size_t crossings = 0;
    std::size_t first = 0, last = 0;
    bool armed = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < -hysteresis)
            armed = true;
        else if (armed && samples[i] >= 0) {
            armed = false;
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0.0;
    return double(crossings - 1) * rate / double(last - first);
}

inline double rms(const std::vector<int16_t>& samples)
{
    double sum = 0;
    for (int16_t s : samples)
        sum += double(s) * double(s);
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

} // namespace AudioSignals
