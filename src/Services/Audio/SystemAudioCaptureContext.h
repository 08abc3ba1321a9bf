#pragma once

// Hand-over point between the record stream on the output monitor (sound
// server thread) and the system-audio service's polling task (main thread).
// The audio side mixes each block to mono, measures its linear RMS and appends
// the samples under a short lock; the polling side cuts whole 100 ms batches
// under the lock and converts them to 16 kHz signed 16-bit mono outside it.

#include "Platform/Audio/SoxrResampler.h"

#include <QByteArray>
#include <QList>

#include <memory>
#include <optional>
#include <mutex>
#include <vector>

class SystemAudioCaptureContext {
public:
    static constexpr double targetSampleRate = 16000.0;

    explicit SystemAudioCaptureContext(double tapSampleRate);

    // False when the rate needs a converter and none could be built.
    bool isValid() const;
    double tapSampleRate() const { return m_tapSampleRate; }
    qint64 tapChunkFrames() const { return m_tapChunkFrames; }
    bool bypassesConverter() const { return !m_converter; }

    // One block of interleaved float frames with `channels` channels, as the
    // sound server delivers it. Audio thread.
    void processAudioBuffer(const float* data, qint64 byteSize, int channels);

    // The converted chunks that are ready, oldest first. Polling side.
    QList<QByteArray> drainChunks();

    // Empties every buffer, the converter's too, and sets the level to 0.
    // Call only while no audio is being delivered.
    void clearBuffer();

    float currentLevel() const;

    // Float samples to signed 16-bit: 1.0 and above give 32767, -1.0 and below
    // -32767, the fraction is dropped.
    static QByteArray directConvertToInt16(const float* samples, qsizetype count);

private:
    std::optional<QByteArray> resampleAndConvert(const std::vector<float>& batch);

    double m_tapSampleRate;
    qint64 m_tapChunkFrames;
    std::unique_ptr<SoxrResampler> m_converter; // none when the tap already runs at 16 kHz

    mutable std::mutex m_lock;
    std::vector<float> m_floatBuffer;    // guarded by m_lock
    float m_currentLevel = 0.0f;         // guarded by m_lock
    std::vector<std::vector<float>> m_pendingBatches;
    QList<QByteArray> m_readyChunks;

    std::vector<float> m_mixBuffer;      // audio side only
    std::vector<int16_t> m_outputBuffer; // polling side only
};
