#pragma once

// A second microphone capture service, an engine tap over a record stream on
// the system's default input. Each buffer of the input's native rate x chunk
// duration frames is mixed to mono, measured, converted once to 16 kHz signed
// 16-bit mono and handed out as one chunk (not re-cut to 100 ms). Stopping,
// or the stream failing (the input or the sound server went away), ends the
// chunk stream. The stream lives on the process's shared sound-server
// connection, which is made afresh when the last one failed, so a start after
// a server restart records again. Main thread only: the server's thread only
// hands the samples over.

#include "Services/Audio/AudioServiceProtocol.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class AUHALAudioService;
class PulseRecordStream;
class SoxrResampler;

class AudioService : public QObject, public AudioServiceProtocol {
    Q_OBJECT
public:
    struct AudioConfig {
        double sampleRate = 16000.0;
        quint32 channels = 1;
        double chunkDuration = 0.1; // seconds
    };

    explicit AudioService(QObject* parent = nullptr);
    ~AudioService() override;

    float currentLevel() const override { return m_currentLevel; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override;
    QCoro::Task<void> stopCapture() override;
    float getLevel() const override { return m_currentLevel; }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override;
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override;
    QCoro::Task<bool> setDefaultInputDevice(QString id) override;
    void alignNextStartTo(std::chrono::steady_clock::time_point moment) override { m_nextStart = moment; }

    bool isCapturing() const { return m_isCapturing; }
    quint32 bufferSize() const { return quint32(m_config.sampleRate * m_config.chunkDuration); }

    // Converts one buffer of interleaved float frames into a chunk's bytes;
    // the level of the buffer (0 for an empty one) goes to *level.
    static QByteArray convertBuffer(SoxrResampler& converter, const float* samples, std::size_t frames, int channels,
                                    float* level);

    // Appends `incoming` to `pending` and hands every whole buffer of
    // `bufferBytes` bytes to `onBuffer`, oldest first; the rest (a partial
    // buffer, a partial frame) stays in `pending` for the next read.
    static void takeWholeBuffers(QByteArray& pending, const QByteArray& incoming, qsizetype bufferBytes,
        const std::function<void(const char* bytes)>& onBuffer);

private:
    // Samples the server's thread has handed over, not yet taken by the main thread.
    struct Inbox {
        std::mutex mutex;
        QByteArray bytes;
        bool posted = false; // a take is queued on the main thread
    };

    void stopNow();
    void stopIfCurrent(quint64 generation);
    void takeInbox(quint64 generation);
    void handleData(const QByteArray& bytes);

    AudioConfig m_config;
    std::unique_ptr<PulseRecordStream> m_audioEngine;
    std::shared_ptr<Inbox> m_inbox;
    std::unique_ptr<SoxrResampler> m_converter;
    qsizetype m_tapBufferBytes = 0; // one engine buffer: native rate x chunk duration frames
    QByteArray m_pendingTapBytes; // taken from the stream, not yet a whole buffer
    std::optional<Channel<AudioChunk>::Continuation> m_continuation;
    int m_channels = 1;
    qint64 m_chunkCounter = 0;
    bool m_isCapturing = false;
    bool m_isStarting = false; // a start waits for the server
    float m_currentLevel = 0.0f;
    quint64 m_generation = 0;
    // Set by alignNextStartTo(), taken by the next start.
    std::optional<std::chrono::steady_clock::time_point> m_nextStart;
    std::unique_ptr<AUHALAudioService> m_devices; // the device queries are the microphone service's
};
