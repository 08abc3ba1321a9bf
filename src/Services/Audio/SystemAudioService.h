#pragma once

// Captures what the computer plays, for the second channel of a meeting
// recording: a record stream on the monitor source of the default output
// (sink). Its samples are mixed to mono and measured on the sound server's
// thread; a polling task on the main thread cuts 100 ms batches every 20 ms,
// converts them to 16 kHz signed 16-bit mono and delivers them as chunks of
// source "system". Pausing corks the stream and drops what was buffered;
// resuming uncorks it with a fresh chunk stream; stopping disconnects it. The
// capture follows a change of the default output. Each chunk stream starts at
// one moment: the one given to alignNextStartTo(), else the moment the start
// or resume was asked for; what the monitor did not deliver between that
// moment and its first sample (the stream's start-up, a monitor that delivers
// only once sound plays) is silence at the head of the stream, and so are
// holes the server reports. Main thread only.

#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/OutputDeviceType.h"
#include "Services/Audio/SystemAudioError.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

class PulseAudioContext;
class PulseRecordStream;
class SystemAudioCaptureContext;

class SystemAudioService : public QObject {
    Q_OBJECT
public:
    struct Config {
        double targetSampleRate = 16000.0;
        quint32 targetChannels = 1;
        double chunkDurationMs = 100.0;
    };

    explicit SystemAudioService(QObject* parent = nullptr);
    ~SystemAudioService() override;

    // Throws SystemAudioError.
    virtual QCoro::Task<Channel<AudioChunk>> startCapture();
    // Ends capture and releases the stream. Nothing happens when idle.
    virtual void stopCapture();
    // Stops delivery, keeps the stream (corked) and ends the current chunk
    // stream; buffered audio is dropped. Nothing happens unless delivering.
    virtual void pauseDelivery();
    // Restarts delivery on the kept stream with a fresh chunk stream, or makes
    // a full start when nothing is kept. Throws SystemAudioError.
    virtual QCoro::Task<Channel<AudioChunk>> resumeDelivery();

    // The moment (steady clock) the next start's or resume's chunk stream
    // begins at, for a channel recorded beside another one that began then.
    void alignNextStartTo(std::chrono::steady_clock::time_point moment) { m_nextStart = moment; }

    // The kind of the default output; unknown when it cannot be told.
    virtual QCoro::Task<OutputDeviceType> detectOutputDeviceType();
    // The default output's name; throws outputDeviceNotFound.
    QCoro::Task<QString> getDefaultOutputDevice();

    const Config& config() const { return m_config; }
    bool isCapturing() const { return m_isCapturing; }
    bool isDelivering() const { return m_isDelivering; }
    qint64 chunkSequence() const { return m_chunkSequence; }
    bool hasCaptureContext() const { return m_captureContext != nullptr; }
    // The monitor source being recorded, empty when idle.
    QString monitorSourceName() const { return m_monitorSourceName; }

private:
    std::shared_ptr<PulseAudioContext> pulse();
    void cleanup();
    // Every 20 ms on the main thread: hands out the batches that are ready.
    void startPolling();
    void poll(const std::shared_ptr<SystemAudioCaptureContext>& context);
    void stopPolling();
    void finishContinuation();
    QCoro::Task<void> followDefaultOutput();

    Config m_config;
    bool m_isCapturing = false;
    bool m_isDelivering = false;
    bool m_starting = false;
    quint64 m_generation = 0;
    std::optional<Channel<AudioChunk>::Continuation> m_continuation;
    qint64 m_chunkSequence = 0;
    std::shared_ptr<SystemAudioCaptureContext> m_captureContext;
    std::unique_ptr<PulseRecordStream> m_stream;
    // Read by the sound server's thread: samples are dropped while false.
    std::shared_ptr<std::atomic<bool>> m_accepting = std::make_shared<std::atomic<bool>>(false);
    QString m_sinkName;
    QString m_monitorSourceName;
    // Set by alignNextStartTo(), taken by the next start or resume.
    std::optional<std::chrono::steady_clock::time_point> m_nextStart;
    quint64 m_pollTimer = 0; // the next poll, 0 when none is scheduled
    std::shared_ptr<PulseAudioContext> m_pulse;
};
