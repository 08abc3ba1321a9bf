/*
 * Captures the default input and delivers it to a channel as 16-bit mono chunks. The stream's
 * handler appends samples to a locked inbox and queues one call to the service's thread, where
 * they are cut into whole buffers, mixed to mono, resampled and yielded. Each start and stop
 * advances a generation number, and delayed work carries the number it began with, so leftovers of
 * an earlier capture do nothing. Every teardown goes through stopNow(), which closes the stream
 * before releasing what its handler feeds. Device queries are passed to a second service object.
 */
#include "Services/Audio/AudioService.h"

#include "Async/Sleep.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/SoxrResampler.h"
#include "Services/Audio/AUHALAudioService.h"
#include "Services/Audio/AudioLevel.h"
#include "Services/Audio/AudioLogging.h"

#include "Platform/Audio/PulseRecordStream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>

#include <chrono>

namespace {

void log(AudioLogLevel level, const QString& message)
{
    audioLog(lcAudioService(), level, message);
}

} // namespace

// The second service is used here for device queries only; its own capture is not started.
AudioService::AudioService(QObject* parent) : QObject(parent), m_devices(std::make_unique<AUHALAudioService>()) {}

AudioService::~AudioService()
{
    // The stream closes before the service goes: its handlers refer to it.
    if (m_audioEngine)
        m_audioEngine->close();
}

// Averages the interleaved channels of each frame into mono, measures the level on that mix and
// resamples it. A stereo frame of 0.5 and -0.5 becomes 0, so opposite channels cancel in both
// level and output. The result is empty when the converter fails or yields nothing yet.
QByteArray AudioService::convertBuffer(SoxrResampler& converter, const float* samples, std::size_t frames, int channels,
                                       float* level)
{
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += samples[i * std::size_t(channels) + std::size_t(c)];
        mono[i] = sum / float(channels);
    }
    *level = AudioLevel::decibelLevel(mono.data(), mono.size());
    std::vector<int16_t> out(converter.maxOutputFrames(frames));
    // Whatever the converter leaves when its output is full is offered again.
    QByteArray bytes;
    std::size_t offset = 0;
    while (offset < mono.size()) {
        const auto result = converter.process(mono.data() + offset, mono.size() - offset, out.data(), out.size());
        // A failure also discards what earlier passes of this loop converted.
        if (result.written < 0)
            return {};
        bytes.append(reinterpret_cast<const char*>(out.data()), qsizetype(result.written) * 2);
        // Without this, a converter that neither takes nor gives samples would keep the loop
        // running.
        if (result.consumed == 0 && result.written == 0)
            break;
        offset += result.consumed;
    }
    return bytes;
}

// Joins incoming bytes to the remainder of earlier calls and passes on each full buffer. With 3
// bytes pending, 6 incoming and a buffer size of 4, the callback runs at offsets 0 and 4 and one
// byte stays. The pointer refers into the pending bytes, so the callback must not change them or
// keep it.
void AudioService::takeWholeBuffers(QByteArray& pending, const QByteArray& incoming, qsizetype bufferBytes,
    const std::function<void(const char* bytes)>& onBuffer)
{
    pending.append(incoming);
    // A size of zero would never advance the offset; the bytes just stay pending.
    if (bufferBytes <= 0)
        return;
    qsizetype offset = 0;
    while (pending.size() - offset >= bufferBytes) {
        onBuffer(pending.constData() + offset);
        offset += bufferBytes;
    }
    // Removing once after the loop keeps the pointers steady during it and moves the remainder
    // only once.
    if (offset > 0)
        pending.remove(0, offset);
}

// Ends in one of three ways: it throws when a capture is active or no usable source is found,
// returns an already finished channel when a stop overtakes it or the stream cannot be opened, or
// returns a live channel.
QCoro::Task<Channel<AudioChunk>> AudioService::startCapture()
{
    // Meant for this start, whatever becomes of it.
    const auto alignedStart = std::exchange(m_nextStart, std::nullopt);
    if (m_isCapturing || m_isStarting) {
        log(AudioLogLevel::Error, QStringLiteral("❌ startCapture failed: already capturing"));
        throw AudioServiceError(AudioServiceError::alreadyCapturing);
    }
    // The service can be destroyed while this coroutine is suspended, so members may be touched
    // after a co_await only once this pointer has been checked.
    QPointer<AudioService> self(this);
    auto endedChannel = [] {
        Channel<AudioChunk> ended;
        ended.continuation().finish();
        return ended;
    };
    if (m_audioEngine) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ Previous engine exists but isCapturing=false. Cleaning up..."));
        stopNow();
        // The starting flag is not yet set here, so the pause leaves room for another start.
        co_await sleepFor(std::chrono::milliseconds(50));
        if (!self)
            co_return endedChannel();
        // Another start may have run during the pause.
        if (m_isCapturing || m_isStarting || m_audioEngine) {
            log(AudioLogLevel::Error, QStringLiteral("❌ startCapture failed: already capturing"));
            throw AudioServiceError(AudioServiceError::alreadyCapturing);
        }
    }
    log(AudioLogLevel::Info, QStringLiteral("🎤 Starting audio capture..."));

    // The process's connection; a fresh one when the last one failed (the
    // server was restarted since).
    const auto context = PulseAudioContext::acquire();
    // Bars a second start while the server queries below are awaited.
    m_isStarting = true;
    const quint64 generation = ++m_generation;
    // A stop, or the service going away, while the server answers ends this start.
    auto superseded = [&] { return !self || m_generation != generation; };

    QString sourceName;
    if (const auto server = co_await context->serverInfo())
        sourceName = server->defaultSourceName;
    // The starting flag is left alone on this path: the stop that advanced the generation has
    // cleared it, and a newer start may have set it again.
    if (superseded())
        co_return endedChannel();
    std::optional<PulseSourceInfo> source;
    if (!sourceName.isEmpty()) {
        source = co_await context->source(sourceName);
        if (superseded())
            co_return endedChannel();
    }
    if (!source) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ Could not determine default input device"));
    } else {
        const QString name = source->description.isEmpty() ? QStringLiteral("Unknown") : source->description;
        log(AudioLogLevel::Info,
            QStringLiteral("🎙️ Default input device: ") + name + QStringLiteral(" (id=")
                + PulseAudioContext::stableDeviceId(source->name) + QStringLiteral(")"));
    }
    // Cleared before the format checks throw, so a failed start does not block the next one.
    // Nothing below suspends, so no other start can slip in before the capturing flag is set.
    m_isStarting = false;

    // The native format, as float samples.
    if (!source)
        throw AudioServiceError(AudioServiceError::invalidFormat);
    // A source that reports no rate or channel count is opened as 48000 Hz or mono.
    const int rate = source->rate > 0 ? int(source->rate) : 48000;
    const int channels = source->channels > 0 ? source->channels : 1;
    auto converter = std::make_unique<SoxrResampler>(double(rate), m_config.sampleRate);
    if (!converter->isValid())
        throw AudioServiceError(AudioServiceError::invalidFormat);

    m_audioEngine = std::make_unique<PulseRecordStream>(context);
    m_converter = std::move(converter);
    m_channels = channels;
    m_isCapturing = true;

    Channel<AudioChunk> channel;
    m_continuation = channel.continuation();
    m_chunkCounter = 0;
    log(AudioLogLevel::Info,
        QStringLiteral("📍 Installing tap on input node, native format: ")
            + QStringLiteral("%1 Hz, %2 ch, Float32").arg(rate).arg(channels)
            + QStringLiteral(" → output: 16000 Hz, 1 ch, Int16"));
    // One buffer covers one chunk duration at the source's own format. At 48000 Hz, stereo and 0.1
    // s that is 4800 frames, or 4800 * 2 * 4 = 38400 bytes.
    const qint64 tapFrames = qint64(double(rate) * m_config.chunkDuration);
    m_tapBufferBytes = qsizetype(tapFrames * m_channels * qint64(sizeof(float)));
    m_pendingTapBytes.clear();

    // The server's thread only hands the samples over; the main thread cuts
    // and converts them.
    auto inbox = std::make_shared<Inbox>();
    // The sample handler holds its own reference, so the inbox outlives the member's reset for as
    // long as the handler exists.
    m_inbox = inbox;
    if (alignedStart)
        m_audioEngine->alignStartTo(*alignedStart);
    const int status = m_audioEngine->open(
        source->name, quint32(rate), channels,
        [this, inbox, generation](const float* samples, std::size_t frames, int streamChannels) {
            std::lock_guard lock(inbox->mutex);
            inbox->bytes.append(reinterpret_cast<const char*>(samples),
                qsizetype(frames * std::size_t(streamChannels) * sizeof(float)));
            // One queued call is enough until the inbox is emptied; blocks arriving meanwhile are
            // appended and taken together.
            if (inbox->posted)
                return;
            inbox->posted = true;
            // Safe from this thread: the stream is closed before the service goes away.
            QMetaObject::invokeMethod(
                this, [this, generation] { takeInbox(generation); }, Qt::QueuedConnection);
        },
        [] {});
    // A failed open is not thrown: the caller gets a channel that has already ended, and the
    // cleanup runs later from the event loop.
    if (status != 0) {
        log(AudioLogLevel::Error,
            QStringLiteral("❌ Failed to start audio engine: error ") + QString::number(status)
                + QStringLiteral(" type=PulseAudio.Error nsDomain=PulseAudio nsCode=") + QString::number(status));
        QMetaObject::invokeMethod(
            this, [this, generation] { stopIfCurrent(generation); }, Qt::QueuedConnection);
        if (m_continuation) {
            m_continuation->finish();
            // Forgotten here so that the queued stop does not finish it a second time.
            m_continuation.reset();
        }
        co_return channel;
    }
    // The server refuses the stream, or ends it later (the input or the
    // server went away): nothing more will come, so the capture ends and the
    // consumer sees the end of its stream.
    PulseRecordStream* stream = m_audioEngine.get();
    m_audioEngine->setFailureHandler([self, stream, generation](bool wasReady) {
        // A matching generation also means that stopNow() has not yet released the stream, so the
        // raw pointer used below still refers to it.
        if (!self || self->m_generation != generation)
            return;
        if (wasReady)
            log(AudioLogLevel::Error,
                QStringLiteral("❌ Audio engine stopped with error ") + QString::number(stream->lastError()));
        else
            log(AudioLogLevel::Error,
                QStringLiteral("❌ Failed to start audio engine: error ") + QString::number(stream->lastError())
                    + QStringLiteral(" type=PulseAudio.Error nsDomain=PulseAudio nsCode=")
                    + QString::number(stream->lastError()));
        self->stopIfCurrent(generation);
    });
    log(AudioLogLevel::Info, QStringLiteral("✅ Audio engine started successfully, waiting for tap callbacks..."));
    // When the consumer's side ends, the stop is queued through the application object, which does
    // not depend on this service still existing. The weak pointer is then tested where the queued
    // call runs.
    m_continuation->onTermination([self, generation] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation] {
                if (self)
                    self->stopIfCurrent(generation);
            },
            Qt::QueuedConnection);
    });
    co_return channel;
}

void AudioService::takeInbox(quint64 generation)
{
    // A call queued by an earlier capture must not empty the inbox of the current one.
    if (generation != m_generation || !m_inbox)
        return;
    QByteArray bytes;
    {
        std::lock_guard lock(m_inbox->mutex);
        // Swapping keeps the lock short, as conversion happens after it is released. Clearing the
        // flag under the same lock means a later block queues a new call and is not left waiting.
        bytes.swap(m_inbox->bytes);
        m_inbox->posted = false;
    }
    handleData(bytes);
}

void AudioService::handleData(const QByteArray& bytes)
{
    if (!m_converter)
        return;
    // The engine's data is taken in whole buffers of the size the tap asked
    // for, each converted once into one chunk.
    const std::size_t frames = std::size_t(m_tapBufferBytes) / (sizeof(float) * std::size_t(m_channels));
    takeWholeBuffers(m_pendingTapBytes, bytes, m_tapBufferBytes, [&](const char* buffer) {
        float level = 0.0f;
        QByteArray pcm
            = convertBuffer(*m_converter, reinterpret_cast<const float*>(buffer), frames, m_channels, &level);
        // The level is updated even when the buffer yields no PCM; such a buffer uses up no chunk
        // number.
        m_currentLevel = level;
        if (pcm.isEmpty() || !m_continuation)
            return;
        m_continuation->yield(AudioChunk(
            m_chunkCounter, std::move(pcm), QDateTime::currentDateTimeUtc(), level, QStringLiteral("microphone")));
        ++m_chunkCounter;
    });
}

void AudioService::stopIfCurrent(quint64 generation)
{
    if (m_generation == generation)
        stopNow();
}

// Nothing is awaited here, so the whole teardown is done by the time the body returns.
QCoro::Task<void> AudioService::stopCapture()
{
    stopNow();
    co_return;
}

// Can be called in any state: without a stream or continuation it resets the flags and level and
// advances the generation. Samples short of a whole buffer are discarded, not sent as a shorter
// last chunk.
void AudioService::stopNow()
{
    const bool wasCapturing = m_isCapturing;
    m_isCapturing = false;
    m_isStarting = false;
    m_currentLevel = 0.0f;
    // From here on, inbox calls, failure reports and stops queued for the ended capture no longer
    // match.
    ++m_generation;
    if (m_audioEngine) {
        log(AudioLogLevel::Info, QStringLiteral("🛑 Stopping audio capture, removing tap..."));
        // After close() returns the server's thread hands nothing more over.
        m_audioEngine->close();
        m_audioEngine.reset();
        m_inbox.reset();
        m_converter.reset();
        m_pendingTapBytes.clear();
        log(AudioLogLevel::Info, QStringLiteral("✅ Audio capture stopped"));
    } else if (wasCapturing) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ stopCapture called but no engine (reset isCapturing anyway)"));
    }
    // The consumer sees the end of its stream.
    if (m_continuation) {
        // Taken out of the member before finishing, so code that runs during finish() and comes
        // back here finds no continuation.
        auto continuation = std::move(*m_continuation);
        m_continuation.reset();
        continuation.finish();
    }
}

QCoro::Task<QList<AudioDevice>> AudioService::getAvailableDevices()
{
    co_return co_await m_devices->getAvailableDevices();
}

QCoro::Task<std::optional<AudioDevice>> AudioService::getDefaultInputDevice()
{
    co_return co_await m_devices->getDefaultInputDevice();
}

QCoro::Task<bool> AudioService::setDefaultInputDevice(QString id)
{
    co_return co_await m_devices->setDefaultInputDevice(std::move(id));
}
