#pragma once

// Per-capture state between the microphone record stream and the microphone
// service. While the stream runs, handleInput() is entered on the sound
// server's thread for every block of float samples at the device rate: it
// measures the level, resamples to 16 kHz signed 16-bit mono through one
// persistent converter and cuts the result into chunks of exactly
// chunkByteSize bytes, each handed to the continuation. The service touches
// the context only before the stream starts and after it has been stopped.

#include "Platform/Audio/SoxrResampler.h"
#include "Services/Audio/AudioChunkSink.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class AUHALCaptureContext {
public:
    static constexpr qint64 maxFramesPerCallback = 16384;

    AUHALCaptureContext(double inputRate, qint64 chunkByteSize = 3200, double outputRate = 16000.0);

    bool isValid() const { return m_converter.isValid(); }
    double inputRate() const { return m_converter.inputRate(); }
    qint64 chunkByteSize() const { return m_chunkByteSize; }
    std::size_t outputCapacityFrames() const { return m_outputBuffer.size(); }

    void setContinuation(AudioChunkSink continuation) { m_continuation = std::move(continuation); }
    bool hasContinuation() const { return m_continuation.has_value(); }

    // One block of mono float samples; returns 0. Blocks larger than
    // maxFramesPerCallback are taken in slices of that size.
    int handleInput(const float* samples, qint64 frames);

    // A block the sound server could not hand over (a hole or failed read).
    void noteRenderError() { ++m_renderErrorCount; }

    // Delivers what is left as one last, shorter chunk.
    void flushPendingAudioIfAny();
    QString statsSummary() const;
    // Ends the stream and forgets the continuation.
    void clearContinuation();

    float level() const { return m_level.load(std::memory_order_relaxed); }
    qint64 sequenceNumber() const { return m_sequenceNumber; }
    qint64 pendingBytes() const { return m_pendingPCM16.size(); }
    qint64 callbackCount() const { return m_callbackCount; }

private:
    void handleSlice(const float* samples, qint64 frames);
    // Hands out every whole chunk of the pending bytes.
    void cutChunks(float level);

    SoxrResampler m_converter;
    qint64 m_chunkByteSize;
    std::optional<AudioChunkSink> m_continuation;
    qint64 m_sequenceNumber = 0;
    QByteArray m_pendingPCM16;
    std::atomic<float> m_level{0.0f};
    qint64 m_callbackCount = 0;
    qint64 m_renderErrorCount = 0;
    qint64 m_conversionErrorCount = 0;
    qint64 m_yieldedChunkCount = 0;
    qint64 m_renderedFrames = 0;
    std::vector<int16_t> m_outputBuffer;
};
