#pragma once

// A second microphone capture service over Qt Multimedia's QAudioSource. Each
// buffer the source delivers is mixed to mono, measured, converted once to
// 16 kHz signed 16-bit mono and handed out as one chunk (not re-cut to
// 100 ms). It always records from the system's default input. Stopping ends
// the chunk stream. Main thread only.

#include "Services/Audio/AudioServiceProtocol.h"

#include <QObject>

#include <memory>
#include <vector>

class AUHALAudioService;
class QAudioSource;
class QIODevice;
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

private:
    void stopNow();
    void handleReadyRead(quint64 generation);

    AudioConfig m_config;
    std::unique_ptr<QAudioSource> m_audioEngine;
    QIODevice* m_tap = nullptr;
    std::unique_ptr<SoxrResampler> m_converter;
    std::optional<Channel<AudioChunk>::Continuation> m_continuation;
    int m_channels = 1;
    qint64 m_chunkCounter = 0;
    bool m_isCapturing = false;
    float m_currentLevel = 0.0f;
    quint64 m_generation = 0;
    std::unique_ptr<AUHALAudioService> m_devices; // the device queries are the microphone service's
};
