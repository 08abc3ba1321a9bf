#pragma once

// The microphone capture service: a PulseAudio record stream on the chosen
// source (float32 mono at the source's own rate), converted by one persistent
// resampler to 16 kHz signed 16-bit mono and cut into 100 ms chunks of exactly
// 3,200 bytes by its capture context. Lives on the main thread; every
// operation runs there, one at a time.

#include "Services/Audio/AUHALCaptureContext.h"
#include "Services/Audio/AudioServiceProtocol.h"

#include <QObject>

#include <memory>
#include <optional>

class PulseAudioContext;
class PulseRecordStream;

class AUHALAudioService : public QObject, public AudioServiceProtocol {
    Q_OBJECT
public:
    struct AudioConfig {
        double sampleRate = 16000.0;
        quint32 channels = 1;
        double chunkDuration = 0.1; // seconds
    };

    explicit AUHALAudioService(QObject* parent = nullptr);
    ~AUHALAudioService() override;

    float currentLevel() const override;
    QCoro::Task<Channel<AudioChunk>> startCapture() override;
    QCoro::Task<void> stopCapture() override;
    float getLevel() const override { return currentLevel(); }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override;
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override;
    QCoro::Task<bool> setDefaultInputDevice(QString id) override;
    void alignNextStartTo(std::chrono::steady_clock::time_point moment) override { m_nextStart = moment; }
    void setPreferredInputDeviceID(std::optional<QString> id) override;
    QCoro::Task<std::optional<AudioDeviceTransport>> inputDeviceTransport(QString id) override;

    bool isCapturing() const { return m_isCapturing; }
    std::optional<QString> preferredDeviceID() const { return m_preferredDeviceID; }

    // Status numbers in log lines: "0(noErr)", the decimal value, or the
    // decimal value followed by its four characters when all are printable.
    static QString osStatusDescription(qint32 status);
    // A device identifier as text: decimal digits with an optional leading
    // sign, 0..4294967295, a minus sign only before zero, no spaces.
    static std::optional<quint32> parseDeviceIdentifier(const QString& text);

signals:
    // The list of input devices or the default input changed.
    void devicesChanged();

private:
    std::shared_ptr<PulseAudioContext> pulse();
    void stopNow();
    void stopIfCurrent(quint64 generation);

    AudioConfig m_config;
    bool m_isCapturing = false;
    bool m_starting = false;
    std::optional<QString> m_preferredDeviceID;
    std::unique_ptr<PulseRecordStream> m_stream;
    std::unique_ptr<AUHALCaptureContext> m_captureContext;
    // Every start and every stop moves it on, so that a stop meant for an
    // earlier capture never ends a newer one.
    quint64 m_generation = 0;
    // Set by alignNextStartTo(), taken by the next start.
    std::optional<std::chrono::steady_clock::time_point> m_nextStart;
    std::shared_ptr<PulseAudioContext> m_pulse;
};
