/*
 * Turns blocks of interleaved float samples into 100 ms pieces of 16 kHz signed 16-bit mono. The
 * audio side calls processAudioBuffer, which mixes and measures a block before it takes the lock,
 * then appends it to m_floatBuffer. The polling side calls drainChunks, which cuts whole batches
 * under the lock and converts them after releasing it, so the audio side does not wait for a
 * conversion. What does not fill a batch stays queued for a later drain.
 */
#include "Services/Audio/SystemAudioCaptureContext.h"

#include "Services/Audio/AudioLevel.h"
#include "Services/Audio/AudioLogging.h"

#include <cmath>
#include <cstring>

// The batch length is fixed here from the rate: 48000 * 100 / 1000 gives 4800 frames.
SystemAudioCaptureContext::SystemAudioCaptureContext(double tapSampleRate)
    : m_tapSampleRate(tapSampleRate), m_tapChunkFrames(qint64(tapSampleRate * 100.0 / 1000.0))
{
    // A rate within 1 Hz of the target counts as equal and skips the converter, so 16000.5 Hz is
    // passed through as 16 kHz.
    if (std::fabs(tapSampleRate - targetSampleRate) >= 1.0)
        m_converter = std::make_unique<SoxrResampler>(tapSampleRate, targetSampleRate);
    // Room for four batches, 400 ms, so that appending on the audio thread need not reallocate
    // while the polling side keeps up.
    m_floatBuffer.reserve(std::size_t(std::max<qint64>(m_tapChunkFrames, 1)) * 4);
    m_mixBuffer.reserve(std::size_t(std::max<qint64>(m_tapChunkFrames, 1)));
}

bool SystemAudioCaptureContext::isValid() const
{
    // A rate below 10 Hz gives a batch length of 0, which is refused here.
    return m_tapChunkFrames > 0 && (!m_converter || m_converter->isValid());
}

void SystemAudioCaptureContext::processAudioBuffer(const float* data, qint64 byteSize, int channels)
{
    if (!data)
        return;
    // A block that declares no channels is taken as mono.
    const int c = channels > 0 ? channels : 1;
    // Division drops a trailing partial frame: 20 bytes of stereo, at 8 bytes a frame, count as 2
    // frames.
    const qint64 bytesPerFrame = 4 * qint64(c);
    if (byteSize < bytesPerFrame)
        return;
    const qint64 frames = byteSize / bytesPerFrame;

    if (m_mixBuffer.size() < std::size_t(frames))
        m_mixBuffer.resize(std::size_t(frames));
    float* mono = m_mixBuffer.data();
    if (c == 1) {
        std::memcpy(mono, data, std::size_t(frames) * sizeof(float));
    } else {
        for (qint64 i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (int ch = 0; ch < c; ++ch)
                sum += data[i * c + ch];
            // The average, not the sum, keeps the mix within the range of its inputs: 0.5 and
            // -0.25 give 0.125.
            mono[i] = sum / float(c);
        }
    }
    const float level = AudioLevel::rms(mono, std::size_t(frames));

    std::lock_guard guard(m_lock);
    m_floatBuffer.insert(m_floatBuffer.end(), mono, mono + frames);
    m_currentLevel = level;
}

QList<QByteArray> SystemAudioCaptureContext::drainChunks()
{
    std::vector<std::vector<float>> batches;
    {
        std::lock_guard guard(m_lock);
        if (m_tapChunkFrames > 0) {
            std::size_t offset = 0;
            // With 4800-frame batches and 10000 samples queued, this cuts two batches and leaves
            // 400 samples for the next drain.
            while (m_floatBuffer.size() - offset >= std::size_t(m_tapChunkFrames)) {
                m_pendingBatches.emplace_back(m_floatBuffer.begin() + offset,
                                              m_floatBuffer.begin() + offset + m_tapChunkFrames);
                offset += std::size_t(m_tapChunkFrames);
            }
            // One erase after the loop moves the remainder to the front once, not once per batch.
            if (offset > 0)
                m_floatBuffer.erase(m_floatBuffer.begin(), m_floatBuffer.begin() + offset);
        }
        batches.swap(m_pendingBatches);
    }
    for (const auto& batch : batches) {
        // A batch that yields nothing is skipped and the ones after it are still converted.
        if (auto bytes = resampleAndConvert(batch))
            m_readyChunks.append(std::move(*bytes));
    }
    QList<QByteArray> ready;
    ready.swap(m_readyChunks);
    return ready;
}

std::optional<QByteArray> SystemAudioCaptureContext::resampleAndConvert(const std::vector<float>& batch)
{
    if (!m_converter)
        return directConvertToInt16(batch.data(), qsizetype(batch.size()));
    // For 4800 frames at 48 kHz this is about 1600 output samples, with 16 to spare for rounding.
    const std::size_t capacity = std::size_t(targetSampleRate / m_tapSampleRate * double(batch.size())) + 16;
    if (m_outputBuffer.size() < capacity)
        m_outputBuffer.resize(capacity);
    // The converter takes less than offered when the output is full; what it
    // left is offered again so that no input is lost.
    QByteArray bytes;
    std::size_t offset = 0;
    while (offset < batch.size()) {
        const auto result = m_converter->process(
            batch.data() + offset, batch.size() - offset, m_outputBuffer.data(), m_outputBuffer.size());
        if (result.written < 0) {
            audioLog(lcSystemAudioService(), AudioLogLevel::Warn, QStringLiteral("Converter error: resampling failed"));
            return std::nullopt;
        }
        bytes.append(reinterpret_cast<const char*>(m_outputBuffer.data()), qsizetype(result.written) * 2);
        // No progress in either direction would make this loop endless, so it ends with what it
        // has.
        if (result.consumed == 0 && result.written == 0)
            break;
        offset += result.consumed;
    }
    // A converter may hold back all it was given; no empty chunk is handed out for that.
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

QByteArray SystemAudioCaptureContext::directConvertToInt16(const float* samples, qsizetype count)
{
    QByteArray bytes(count * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    for (qsizetype i = 0; i < count; ++i) {
        const float s = samples[i];
        int16_t value;
        // NaN fails this comparison and is caught by the next test, because converting it to an
        // integer is undefined. Otherwise 0.5 becomes 16383 and -2.0 becomes -32767.
        if (s >= 1.0f)
            value = 32767;
        else if (std::isnan(s))
            value = 0;
        else
            value = int16_t(std::max(s, -1.0f) * 32767.0f);
        // Writing the low byte first gives little-endian output on any host: -32767 is 0x8001 and
        // is stored as 01 80.
        out[2 * i] = static_cast<unsigned char>(uint16_t(value) & 0xff);
        out[2 * i + 1] = static_cast<unsigned char>(uint16_t(value) >> 8);
    }
    return bytes;
}

void SystemAudioCaptureContext::clearBuffer()
{
    {
        std::lock_guard guard(m_lock);
        m_floatBuffer.clear();
        m_currentLevel = 0.0f;
    }
    m_pendingBatches.clear();
    m_readyChunks.clear();
    // The converter holds back the last tens of milliseconds it was given
    // (its filter's reach and a partly filled block). Kept, they would come
    // out ahead of what is delivered next and push all of it that much late:
    // a fresh converter starts the next stream at its own first sample.
    if (m_converter)
        m_converter = std::make_unique<SoxrResampler>(m_tapSampleRate, targetSampleRate);
}

float SystemAudioCaptureContext::currentLevel() const
{
    std::lock_guard guard(m_lock);
    return m_currentLevel;
}
