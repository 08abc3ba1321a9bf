#pragma once

// A second microphone capture service over Qt Multimedia's QAudioSource. Each
// buffer the source delivers is mixed to mono, measured, converted once to
// 16 kHz signed 16-bit mono and handed out as one chunk (not re-cut to
// 100 ms). It always records from the system's default input. Stopping, or
// the source failing, ends the chunk stream. Main thread only.

#include "Services/Audio/AudioServiceProtocol.h"

#include <QIODevice>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class AUHALAudioService;
class QAudioSource;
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
    void stopNow();
    void handleReadyRead(quint64 generation);
    void handleStateChanged(quint64 generation);

    AudioConfig m_config;
    std::unique_ptr<QAudioSource> m_audioEngine;
    QPointer<QIODevice> m_tap; // the source owns it and may drop it when it fails
    std::unique_ptr<SoxrResampler> m_converter;
    qsizetype m_tapBufferBytes = 0; // one engine buffer: native rate x chunk duration frames
    QByteArray m_pendingTapBytes; // read from the engine, not yet a whole buffer
    std::optional<Channel<AudioChunk>::Continuation> m_continuation;
    int m_channels = 1;
    qint64 m_chunkCounter = 0;
    bool m_isCapturing = false;
    float m_currentLevel = 0.0f;
    quint64 m_generation = 0;
    std::unique_ptr<AUHALAudioService> m_devices; // the device queries are the microphone service's
};
