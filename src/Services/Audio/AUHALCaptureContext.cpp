/*
 * Turns blocks of device-rate float samples into numbered 16-bit PCM chunks. Input is split into
 * bounded slices; each slice is metered, resampled into a fixed output buffer and appended to the
 * pending bytes, from which whole chunks go to the continuation. A remainder waits for later input
 * or the final flush. Flush before clearing the continuation, since without one the flush delivers
 * nothing.
 */
#include "Services/Audio/AUHALCaptureContext.h"

#include "Services/Audio/AudioLevel.h"

#include <QDateTime>

#include <algorithm>

AUHALCaptureContext::AUHALCaptureContext(double inputRate, qint64 chunkByteSize, double outputRate)
    : m_converter(inputRate, outputRate), m_chunkByteSize(chunkByteSize)
{
    // Everything the audio thread needs is sized here, once.
    m_outputBuffer.resize(std::size_t(outputRate * double(maxFramesPerCallback) / inputRate + 64));
    // Less than one chunk can be left over when a full output buffer arrives, so room is reserved
    // for both. From 48000 to 16000 Hz the buffer holds 5525 samples, and 3200-byte chunks give
    // 3200 + 11050 = 14250 bytes.
    m_pendingPCM16.reserve(int(m_chunkByteSize + qint64(m_outputBuffer.size()) * 2));
}

int AUHALCaptureContext::handleInput(const float* samples, qint64 frames)
{
    if (!m_continuation || !samples || frames <= 0)
        return 0;
    while (frames > 0) {
        const qint64 slice = std::min(frames, maxFramesPerCallback);
        handleSlice(samples, slice);
        samples += slice;
        frames -= slice;
    }
    return 0;
}

void AUHALCaptureContext::handleSlice(const float* samples, qint64 frames)
{
    ++m_callbackCount;
    m_renderedFrames += frames;

    const float level = AudioLevel::decibelLevel(samples, std::size_t(frames));
    m_level.store(level, std::memory_order_relaxed);

    // The converter takes less than offered when its output has no room left:
    // cut what it yielded into chunks and offer the rest again.
    while (frames > 0) {
        const auto result
            = m_converter.process(samples, std::size_t(frames), m_outputBuffer.data(), m_outputBuffer.size());
        if (result.written < 0) {
            // The rest of this slice is dropped; chunks already cut from it stay delivered.
            ++m_conversionErrorCount;
            return;
        }
        if (result.written > 0) {
            m_pendingPCM16.append(reinterpret_cast<const char*>(m_outputBuffer.data()), qsizetype(result.written) * 2);
            cutChunks(level);
        }
        // No progress in either direction would otherwise loop forever.
        if (result.consumed == 0 && result.written == 0)
            return;
        samples += result.consumed;
        frames -= qint64(result.consumed);
    }
}

// With 7000 bytes pending and 3200-byte chunks, two chunks leave and 600 bytes stay. A chunk
// carries the level of the slice that completed it, even if its first bytes came from an earlier
// one.
void AUHALCaptureContext::cutChunks(float level)
{
    qsizetype offset = 0;
    while (m_pendingPCM16.size() - offset >= m_chunkByteSize) {
        AudioChunk chunk(m_sequenceNumber, m_pendingPCM16.mid(offset, m_chunkByteSize),
                         QDateTime::currentDateTimeUtc(), level, QStringLiteral("microphone"));
        offset += m_chunkByteSize;
        m_continuation->yield(std::move(chunk));
        ++m_yieldedChunkCount;
        ++m_sequenceNumber;
    }
    if (offset > 0)
        m_pendingPCM16.remove(0, offset);
}

void AUHALCaptureContext::flushPendingAudioIfAny()
{
    if (!m_continuation || m_pendingPCM16.isEmpty())
        return;
    AudioChunk chunk(m_sequenceNumber, m_pendingPCM16, QDateTime::currentDateTimeUtc(), level(),
                     QStringLiteral("microphone"));
    m_continuation->yield(std::move(chunk));
    ++m_yieldedChunkCount;
    ++m_sequenceNumber;
    m_pendingPCM16.clear();
}

QString AUHALCaptureContext::statsSummary() const
{
    return QStringLiteral("callbacks=%1 renderedFrames=%2 yieldedChunks=%3 renderErrors=%4 conversionErrors=%5 "
                          "pendingBytes=%6")
        .arg(m_callbackCount)
        .arg(m_renderedFrames)
        .arg(m_yieldedChunkCount)
        .arg(m_renderErrorCount)
        .arg(m_conversionErrorCount)
        .arg(m_pendingPCM16.size());
}

void AUHALCaptureContext::clearContinuation()
{
    if (!m_continuation)
        return;
    // Calling an empty std::function would throw, so a sink without a finish function is just
    // forgotten.
    if (m_continuation->finish)
        m_continuation->finish();
    m_continuation.reset();
}
