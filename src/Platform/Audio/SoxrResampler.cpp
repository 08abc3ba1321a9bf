/*
 * Converts blocks of mono float samples to 16-bit ones through a single soxr instance, whose
 * filter state carries over between calls. When the constructor cannot create it, the handle stays
 * null, which isValid() reports and process() answers with -1. A caller sizes its buffer with
 * maxOutputFrames(), then calls process() and offers again whatever was not consumed.
 */
#include "Platform/Audio/SoxrResampler.h"

#include <soxr.h>

#include <cmath>

SoxrResampler::SoxrResampler(double inputRate, double outputRate)
    : m_inputRate(inputRate), m_outputRate(outputRate)
{
    // The negated comparisons also reject NaN, which a test for <= 0 would let through.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate))
        return;
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    // Without this flag soxr adds dither noise when it reduces to 16 bits.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    m_soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error) {
        soxr_delete(m_soxr);
        m_soxr = nullptr;
    }
}

SoxrResampler::~SoxrResampler()
{
    soxr_delete(m_soxr);
}

std::size_t SoxrResampler::maxOutputFrames(std::size_t inputFrames) const
{
    // From 48000 to 16000 Hz, 480 input frames give 160 + 64 = 224.
    return std::size_t(std::ceil(double(inputFrames) * m_outputRate / m_inputRate)) + 64;
}

SoxrResampler::Result SoxrResampler::process(
    const float* input, std::size_t frames, int16_t* output, std::size_t outputCapacity)
{
    Result result;
    if (!m_soxr) {
        result.written = -1;
        return result;
    }
    std::size_t written = 0;
    // soxr may take less input than offered when the output is short of room;
    // offer the rest again until everything is in or no room is left.
    while (result.consumed < frames && written < outputCapacity) {
        std::size_t idone = 0;
        std::size_t odone = 0;
        if (soxr_process(m_soxr, input + result.consumed, frames - result.consumed, &idone, output + written,
                outputCapacity - written, &odone)) {
            result.written = -1;
            return result;
        }
        result.consumed += idone;
        written += odone;
        // A round that moves nothing either way would otherwise repeat forever.
        if (idone == 0 && odone == 0)
            break;
    }
    result.written = std::ptrdiff_t(written);
    return result;
}
