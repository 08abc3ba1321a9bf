#pragma once

// A streaming sample-rate converter from float32 mono to signed 16-bit mono.
// One instance lives for a whole capture so that its filter state carries over
// from one block to the next; it is never told that the stream has ended.

#include <cstddef>
#include <cstdint>

struct soxr;

class SoxrResampler {
public:
    SoxrResampler(double inputRate, double outputRate);
    ~SoxrResampler();
    SoxrResampler(const SoxrResampler&) = delete;
    SoxrResampler& operator=(const SoxrResampler&) = delete;

    bool isValid() const { return m_soxr != nullptr; }
    double inputRate() const { return m_inputRate; }
    double outputRate() const { return m_outputRate; }

    // Room the output needs for `inputFrames` input frames.
    std::size_t maxOutputFrames(std::size_t inputFrames) const;

    struct Result {
        std::ptrdiff_t written = 0; // samples written to the output; -1 on a conversion error
        std::size_t consumed = 0; // input frames taken
    };

    // Takes input frames and writes what the converter yields, at most
    // `outputCapacity` samples, to `output`. When the output fills up first,
    // `consumed` is less than `frames`: the caller offers the rest again with
    // fresh room. Allocates nothing.
    [[nodiscard]] Result process(const float* input, std::size_t frames, int16_t* output, std::size_t outputCapacity);

private:
    soxr* m_soxr = nullptr;
    double m_inputRate;
    double m_outputRate;
};
