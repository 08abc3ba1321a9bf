/*
 * Captures microphone audio through PulseAudio and delivers it as a stream of chunks, and lists
 * and selects input devices. A start picks a source, asks for its format, builds a capture context
 * that converts the samples, and opens a record stream whose callback feeds that context. The
 * start is a coroutine with several waits, so each start takes a generation number, and a stop
 * moves the number on. After a wait, and in late notifications, a changed number means that this
 * start is no longer the current one. All stops end in one function that closes the stream before
 * it lets go of the context.
 */
#include "Services/Audio/AUHALAudioService.h"

#include "Async/Sleep.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/PulseRecordStream.h"
#include "Services/Audio/AudioLogging.h"

#include <QPointer>

#include <pulse/def.h>

#include <chrono>

namespace {

void log(AudioLogLevel level, const QString& message)
{
    audioLog(lcAUHALAudioService(), level, message);
}

// Finds the input source whose stable identifier is `id`.
std::optional<PulseSourceInfo> findSource(const QList<PulseSourceInfo>& sources, const QString& id)
{
    for (const auto& s : sources) {
        if (PulseAudioContext::stableDeviceId(s.name) == id)
            return s;
    }
    return std::nullopt;
}

// A stream that ends at once. A start that was overtaken by a stop returns it instead of throwing,
// so its consumer simply sees no audio.
Channel<AudioChunk> endedChannel()
{
    Channel<AudioChunk> channel;
    channel.continuation().finish();
    return channel;
}

} // namespace

AUHALAudioService::AUHALAudioService(QObject* parent) : QObject(parent) {}

AUHALAudioService::~AUHALAudioService()
{
    // The record stream must not outlive the context its callback works on.
    if (m_stream)
        m_stream->close();
}

std::shared_ptr<PulseAudioContext> AUHALAudioService::pulse()
{
    // A context that has failed is replaced on the next use. The unique connections keep the
    // signals from arriving twice should the same context be handed out again.
    if (!m_pulse || m_pulse->isFailed()) {
        m_pulse = PulseAudioContext::acquire();
        connect(m_pulse.get(), &PulseAudioContext::sourcesChanged, this, &AUHALAudioService::devicesChanged,
                Qt::UniqueConnection);
        connect(m_pulse.get(), &PulseAudioContext::serverChanged, this, &AUHALAudioService::devicesChanged,
                Qt::UniqueConnection);
    }
    return m_pulse;
}

float AUHALAudioService::currentLevel() const
{
    return m_captureContext ? m_captureContext->level() : 0.0f;
}

QString AUHALAudioService::osStatusDescription(qint32 status)
{
    if (status == 0)
        return QStringLiteral("0(noErr)");
    // Shows a status as a four-character code when all its bytes are printable, highest byte
    // first: 1718449215 is 0x666d743f and gives "1718449215('fmt?')". A small status such as 5 has
    // zero bytes and is shown as a plain number.
    const auto u = quint32(status);
    const char bytes[4] = {char(u >> 24), char((u >> 16) & 0xff), char((u >> 8) & 0xff), char(u & 0xff)};
    bool printable = true;
    for (char b : bytes)
        printable = printable && uchar(b) >= 32 && uchar(b) <= 126;
    if (printable)
        return QString::number(status) + QStringLiteral("('") + QString::fromLatin1(bytes, 4) + QStringLiteral("')");
    return QString::number(status);
}

// Accepts an optional sign followed by decimal digits only, within 32 bits without a sign. "+42"
// gives 42 and "-0" gives 0, while "-5", "12a", a lone "+" and "4294967296" give nullopt.
std::optional<quint32> AUHALAudioService::parseDeviceIdentifier(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) {
        negative = text[0] == QLatin1Char('-');
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    quint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + quint64(c.unicode() - '0');
        // Checked after each digit, so the value stays below 2^32 and the next multiplication by
        // ten cannot overflow 64 bits.
        if (value > 0xffffffffull)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return quint32(value);
}

void AUHALAudioService::setPreferredInputDeviceID(std::optional<QString> id)
{
    // Read by the next start; a capture that is already running stays on its device.
    m_preferredDeviceID = std::move(id);
    log(AudioLogLevel::Info, QStringLiteral("📌 Preferred input device set to: ") +
                                 (m_preferredDeviceID ? *m_preferredDeviceID : QStringLiteral("nil (use system default)")));
}

QCoro::Task<Channel<AudioChunk>> AUHALAudioService::startCapture()
{
    // Meant for this start, whatever becomes of it.
    const auto alignedStart = std::exchange(m_nextStart, std::nullopt);
    // The starting flag matters as much as the capturing one: a start that is still waiting for
    // the server has no stream yet, but must keep a second one out.
    if (m_isCapturing || m_starting) {
        log(AudioLogLevel::Error, QStringLiteral("❌ startCapture failed: already capturing"));
        throw AudioServiceError(AudioServiceError::alreadyCapturing);
    }
    if (m_stream || m_captureContext) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ Previous AUHAL instance exists. Cleaning up..."));
        stopNow();
        // The service may be destroyed while the coroutine is suspended, so members may be touched
        // after a wait only once this pointer has been checked.
        QPointer<AUHALAudioService> self(this);
        co_await sleepFor(std::chrono::milliseconds(50));
        if (!self)
            co_return endedChannel();
        // Another start may have run during the pause: look at the guards again.
        if (m_isCapturing || m_starting || m_stream || m_captureContext) {
            log(AudioLogLevel::Error, QStringLiteral("❌ startCapture failed: already capturing"));
            throw AudioServiceError(AudioServiceError::alreadyCapturing);
        }
    }

    m_starting = true;
    // Identifies this start from here on. A stop increments the same counter, which is how the
    // checks after each wait notice it.
    const quint64 generation = ++m_generation;
    QPointer<AUHALAudioService> self(this);
    // Clears the start flag however this start ends, unless the service is gone.
    struct StartingGuard {
        QPointer<AUHALAudioService> service;
        quint64 generation;
        ~StartingGuard()
        {
            // After a stop the flag may already belong to a newer start, which this one must not
            // clear. The generation tells the two apart.
            if (service && service->m_generation == generation)
                service->m_starting = false;
        }
    } startingGuard{self, generation};
    // A stop during one of the waits below moves the generation on: the start
    // then gives up quietly with a stream that has already ended.
    auto superseded = [&] { return !self || self->m_generation != generation; };

    log(AudioLogLevel::Info, QStringLiteral("🎤 Starting AUHAL audio capture..."));
    // The local pointer keeps the context alive across the waits, even if the service replaces its
    // own or is destroyed.
    auto context = pulse();

    QString sourceName;
    QString deviceId;
    QString deviceName;
    const std::optional<quint32> preferred =
        m_preferredDeviceID ? parseDeviceIdentifier(*m_preferredDeviceID) : std::nullopt;
    if (preferred) {
        // Written out again from the number, so that "+7" or "007" becomes "7" and can match a
        // stable identifier, which is compared as text.
        deviceId = QString::number(*preferred);
        const auto sources = co_await context->sources();
        if (superseded())
            co_return endedChannel();
        // If the preferred device is not present, the source name stays empty and the start fails
        // further down. It does not fall back to the default device.
        if (const auto source = findSource(sources, deviceId)) {
            sourceName = source->name;
            deviceName = source->description;
        }
        log(AudioLogLevel::Info, QStringLiteral("🎙️ Using PREFERRED input device: ") +
                                     (deviceName.isEmpty() ? QStringLiteral("Unknown") : deviceName) +
                                     QStringLiteral(" (id=") + deviceId + QStringLiteral(")"));
    } else {
        // Reached without a preference and also when the preferred identifier is not a valid
        // number.
        const auto server = co_await context->serverInfo();
        if (superseded())
            co_return endedChannel();
        if (!server || server->defaultSourceName.isEmpty()) {
            log(AudioLogLevel::Error, QStringLiteral("❌ Could not determine default input device"));
            throw AudioServiceError(AudioServiceError::engineStartFailed);
        }
        sourceName = server->defaultSourceName;
        deviceId = PulseAudioContext::stableDeviceId(sourceName);
    }

    // The device's own format; a device that is not there is refused here.
    std::optional<PulseSourceInfo> source;
    if (!sourceName.isEmpty()) {
        source = co_await context->source(sourceName);
        if (superseded())
            co_return endedChannel();
    }
    if (deviceName.isEmpty() && source)
        deviceName = source->description;
    log(AudioLogLevel::Info, QStringLiteral("🎙️ Input device: ") +
                                 (deviceName.isEmpty() ? QStringLiteral("Unknown") : deviceName) +
                                 QStringLiteral(" (id=") + deviceId + QStringLiteral(")"));
    if (!source) {
        const int error = context->lastError();
        // The context may have no error recorded when the device was merely not found; "no such
        // entity" is logged then.
        log(AudioLogLevel::Error, QStringLiteral("❌ Set CurrentDevice failed (status=") +
                                      osStatusDescription(error ? error : PA_ERR_NOENTITY) + QStringLiteral(")"));
        throw AudioServiceError(AudioServiceError::engineStartFailed);
    }
    // A source that reports no rate is recorded at 48000 Hz. The same value goes to the converter
    // and to the stream, which must agree.
    const double deviceRate = source->rate > 0 ? double(source->rate) : 48000.0;
    log(AudioLogLevel::Info,
        QString::asprintf("🎛️ Device stream format: sr=%.0fHz ch=%d bits=%d bytesPerFrame=%d framesPerPacket=1",
                          double(source->rate), source->channels, source->bytesPerSample * 8,
                          source->bytesPerSample * source->channels));
    log(AudioLogLevel::Info, QString::asprintf("✅ Client format set: Float32 mono @ %.0fHz → output: Int16 mono @ "
                                               "%.0fHz chunks=%.0fms",
                                               deviceRate, m_config.sampleRate, m_config.chunkDuration * 1000.0));

    // Whole samples per chunk times two bytes for Int16. At 16000 Hz and 0.25 s that is 4000
    // samples, or 8000 bytes.
    const qint64 chunkByteSize = qint64(m_config.sampleRate * m_config.chunkDuration) * 2;
    auto captureContext = std::make_unique<AUHALCaptureContext>(deviceRate, chunkByteSize, m_config.sampleRate);
    // Nothing has been stored in the service yet, so throwing here leaves no capture behind, and
    // the guard clears the start flag.
    if (!captureContext->isValid()) {
        log(AudioLogLevel::Error, QStringLiteral("❌ Failed to create AVAudioConverter for AUHAL pipeline"));
        throw AudioServiceError(AudioServiceError::invalidFormat);
    }
    log(AudioLogLevel::Debug, QString::asprintf("🔁 Converter ready: Float32 mono @ %.0fHz → Int16 mono @ %.0fHz",
                                                deviceRate, m_config.sampleRate));

    Channel<AudioChunk> channel;
    auto continuation = channel.continuation();
    // Connected before the stream opens, so the first samples already have somewhere to go.
    captureContext->setContinuation(AudioChunkSink::fromContinuation(continuation));

    // Commit: one stream and one context at a time.
    m_captureContext = std::move(captureContext);
    m_stream = std::make_unique<PulseRecordStream>(context);
    // There is no further wait from here to the end, so the capturing flag takes over from the
    // starting flag without a gap.
    m_isCapturing = true;
    m_starting = false;

    // The audio callbacks hold this plain pointer. It stays valid for them because a stop closes
    // the stream, and with it the callbacks, before it destroys the context.
    AUHALCaptureContext* rawContext = m_captureContext.get();
    if (alignedStart)
        m_stream->alignStartTo(*alignedStart);
    const int status = m_stream->open(
        sourceName, quint32(deviceRate), 1,
        [rawContext](const float* samples, std::size_t frames, int) { rawContext->handleInput(samples, qint64(frames)); },
        [rawContext] { rawContext->noteRenderError(); });
    if (status != 0) {
        log(AudioLogLevel::Error,
            QStringLiteral("❌ AudioOutputUnitStart failed (status=") + osStatusDescription(status) + QStringLiteral(")"));
        // A failed open is not thrown: the caller gets a stream that has already ended. The
        // cleanup runs later from the event loop, and the generation keeps it from stopping a
        // newer capture. Until it has run, another start is refused as already capturing.
        QMetaObject::invokeMethod(this, [this, generation] { stopIfCurrent(generation); }, Qt::QueuedConnection);
        continuation.finish();
        co_return channel;
    }
    log(AudioLogLevel::Info, QStringLiteral("✅ AUHAL started successfully, waiting for callbacks..."));

    // However the stream ends (consumer gone, finished by a stop), stop the
    // capture it belonged to, and only that one.
    continuation.onTermination([self, generation] {
        // Moves the stop to the application object's thread and out of the code that ended the
        // stream. If a stop was what ended it, the generation has already moved on and the queued
        // call does nothing.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation] {
                if (self)
                    self->stopIfCurrent(generation);
            },
            Qt::QueuedConnection);
    });
    // A stream that the server refuses or ends later (the device went away)
    // ends the capture too; the consumer sees the end of its stream.
    PulseRecordStream* stream = m_stream.get();
    m_stream->setFailureHandler([self, stream, generation](bool wasReady) {
        // Also protects the stream pointer used below: a stop changes the generation before it
        // destroys the stream, so a matching number means that the stream still exists.
        if (!self || self->m_generation != generation)
            return;
        if (!wasReady)
            log(AudioLogLevel::Error,
                QStringLiteral("❌ AudioOutputUnitStart failed (status=") + osStatusDescription(stream->lastError())
                    + QStringLiteral(")"));
        else
            log(AudioLogLevel::Error,
                QStringLiteral("❌ Audio input stream ended by the sound server while capturing (status=")
                    + osStatusDescription(stream->lastError())
                    + QStringLiteral("): the device or the server went away"));
        self->stopIfCurrent(generation);
    });

    co_return channel;
}

// For notifications that may arrive late. One from capture 3 does nothing once the counter stands
// at 4.
void AUHALAudioService::stopIfCurrent(quint64 generation)
{
    if (m_generation == generation)
        stopNow();
}

QCoro::Task<void> AUHALAudioService::stopCapture()
{
    // The whole stop happens before the first suspension, so the capture is over when the returned
    // task completes. Without a capture it does no harm, but it still cancels a start that is
    // waiting.
    stopNow();
    co_return;
}

void AUHALAudioService::stopNow()
{
    const bool wasCapturing = m_isCapturing;
    m_isCapturing = false;
    m_starting = false;
    // Moved on even when there is no stream, because that is what cancels a start still waiting
    // for the server. It comes before the cleanup, so notifications caused by the cleanup already
    // find an outdated number.
    ++m_generation;
    if (m_stream) {
        log(AudioLogLevel::Info, QStringLiteral("🛑 Stopping AUHAL audio capture..."));
        // After close() returns no callback runs, so the context is ours again.
        m_stream->close();
        if (m_captureContext) {
            // The last samples rarely fill a chunk. They are sent after the stream is closed, when
            // no more can arrive, and before the continuation is cleared, while the consumer can
            // still be reached.
            m_captureContext->flushPendingAudioIfAny();
            log(AudioLogLevel::Info, QStringLiteral("📊 AUHAL capture stats: ") + m_captureContext->statsSummary());
            m_captureContext->clearContinuation();
        }
        // The context goes only after the close above, since the stream's callbacks point to it.
        m_captureContext.reset();
        m_stream.reset();
        log(AudioLogLevel::Info, QStringLiteral("✅ AUHAL audio capture stopped"));
    } else if (wasCapturing) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ stopCapture called but no AudioUnit instance"));
    }
}

QCoro::Task<QList<AudioDevice>> AUHALAudioService::getAvailableDevices()
{
    auto context = pulse();
    const auto server = co_await context->serverInfo();
    const auto sources = co_await context->sources();
    QList<AudioDevice> devices;
    for (const auto& s : sources) {
        // Monitor sources carry the sound being played back rather than a microphone, and a source
        // without a description has no name to show.
        if (s.isMonitor || s.description.isEmpty())
            continue;
        // The stable identifier stands for the source instead of its PulseAudio name; findSource()
        // maps it back. Without server information no device is marked as the default.
        devices.append(AudioDevice{PulseAudioContext::stableDeviceId(s.name), s.description,
                                   server && server->defaultSourceName == s.name});
    }
    co_return devices;
}

QCoro::Task<std::optional<AudioDevice>> AUHALAudioService::getDefaultInputDevice()
{
    auto context = pulse();
    const auto server = co_await context->serverInfo();
    if (!server || server->defaultSourceName.isEmpty())
        co_return std::nullopt;
    // The server only tells the name of its default source, so the description takes a second
    // request. The device may have gone in between, which gives nullopt.
    const auto source = co_await context->source(server->defaultSourceName);
    if (!source || source->description.isEmpty())
        co_return std::nullopt;
    co_return AudioDevice{PulseAudioContext::stableDeviceId(source->name), source->description, true};
}

// The identifier is taken by value so that the coroutine owns it across its waits; a reference
// could outlive the caller's string.
QCoro::Task<std::optional<AudioDeviceTransport>> AUHALAudioService::inputDeviceTransport(QString id)
{
    auto context = pulse();
    const auto source = findSource(co_await context->sources(), id);
    if (!source || source->isMonitor)
        co_return std::nullopt;
    co_return audioDeviceTransportFor(source->bus, source->formFactor);
}

QCoro::Task<bool> AUHALAudioService::setDefaultInputDevice(QString id)
{
    auto context = pulse();
    const auto source = findSource(co_await context->sources(), id);
    // Refuses unknown identifiers and monitors, which the device list does not offer either.
    if (!source || source->isMonitor)
        co_return false;
    // The server is addressed by source name, not by identifier, and its answer becomes the
    // result.
    co_return co_await context->setDefaultSource(source->name);
}
