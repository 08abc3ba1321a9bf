#pragma once

// The vocabulary every audio source shares: the capture interface that a
// microphone service offers to the recording side, the chunk of captured audio,
// the input-device record and the error a capture start throws.

#include "Async/Channel.h"

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>

// One piece of captured audio: raw PCM, 16,000 samples per second, one channel,
// signed 16-bit little-endian samples, no header. 3,200 bytes are 100 ms.
// Copied freely between threads.
struct AudioChunk {
    qint64 sequence = 0;   // consecutive from 0 within one stream of one source
    QByteArray data;       // whole 16-bit samples, so its length is even
    QDateTime timestamp;   // when the producer made the chunk (wall clock)
    float level = 0.0f;    // 0..1; meaning depends on the producer (see source)
    QString source;        // "microphone" or "system"

    AudioChunk() = default;
    AudioChunk(qint64 sequence, QByteArray data, QDateTime timestamp, float level, QString source)
        : sequence(sequence), data(std::move(data)), timestamp(std::move(timestamp)), level(level),
          source(std::move(source))
    {
    }
};

// One audio input device. `id` is decimal text of an unsigned 32-bit number
// that stays the same while the device exists and when it is plugged in again.
struct AudioDevice {
    QString id;
    QString name;
    bool isDefault = false;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// The error a capture start throws (through the returned task).
class AudioServiceError : public std::exception {
public:
    enum Case { alreadyCapturing, invalidFormat, engineStartFailed, permissionDenied };

    AudioServiceError(Case value) : m_case(value) {}

    Case value() const { return m_case; }
    QString errorDescription() const
    {
        switch (m_case) {
        case alreadyCapturing: return QStringLiteral("Audio capture is already in progress");
        case invalidFormat: return QStringLiteral("Failed to create audio format");
        case engineStartFailed: return QStringLiteral("Failed to start audio engine");
        case permissionDenied: return QStringLiteral("Microphone permission denied");
        }
        return {};
    }
    const char* what() const noexcept override
    {
        switch (m_case) {
        case alreadyCapturing: return "Audio capture is already in progress";
        case invalidFormat: return "Failed to create audio format";
        case engineStartFailed: return "Failed to start audio engine";
        case permissionDenied: return "Microphone permission denied";
        }
        return "";
    }

    friend bool operator==(const AudioServiceError& a, const AudioServiceError& b) { return a.m_case == b.m_case; }
    friend size_t qHash(const AudioServiceError& e, size_t seed = 0) { return ::qHash(int(e.m_case), seed); }

private:
    Case m_case;
};

// How an input device is attached to the computer.
enum class AudioDeviceTransport { builtIn, bluetooth, usb, other };

// From a sound-server device's device.bus and device.form_factor properties:
// a Bluetooth or USB bus says how it is attached; a card on the computer's own
// buses (PCI, the platform bus) or one whose form factor is "internal" is
// built in.
AudioDeviceTransport audioDeviceTransportFor(const QString& bus, const QString& formFactor);

// A microphone capture service. Every operation is called on the main thread;
// the service keeps one capture at a time.
class AudioServiceProtocol {
public:
    virtual ~AudioServiceProtocol() = default;

    // The latest input level, 0..1.
    virtual float currentLevel() const = 0;

    // Opens the input and delivers chunks of source "microphone". The channel
    // keeps every chunk until the consumer takes it. Throws AudioServiceError.
    virtual QCoro::Task<Channel<AudioChunk>> startCapture() = 0;

    // Ends the capture and releases the input; no chunk is delivered after it.
    // Safe when nothing runs.
    virtual QCoro::Task<void> stopCapture() = 0;

    virtual float getLevel() const = 0;

    // Input devices in the sound server's order, the default one marked.
    virtual QCoro::Task<QList<AudioDevice>> getAvailableDevices() = 0;

    // The default input device (isDefault true), or none.
    virtual QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() = 0;

    // Makes the device the system's default input; whether that succeeded.
    virtual QCoro::Task<bool> setDefaultInputDevice(QString id) = 0;

    // The moment (steady clock) the next capture's first chunk begins at, for
    // a channel recorded beside another one that began then: what the input
    // did not deliver between that moment and its first sample (the input's
    // start-up) becomes silence at the head of the chunk stream. Without it
    // the stream begins with the input's first sample. A service that cannot
    // tell when its samples were captured keeps this default.
    virtual void alignNextStartTo(std::chrono::steady_clock::time_point moment) { Q_UNUSED(moment); }

    // The device to capture from at the next start; none = the system default.
    // A service that does not honour a preference keeps this default.
    virtual void setPreferredInputDeviceID(std::optional<QString> id) { Q_UNUSED(id); }

    // How the input device is attached; none when it cannot be told (the
    // device is gone, or the service does not know).
    virtual QCoro::Task<std::optional<AudioDeviceTransport>> inputDeviceTransport(QString id)
    {
        Q_UNUSED(id);
        co_return std::nullopt;
    }
};
