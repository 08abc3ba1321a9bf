/*
 * Records what the default output plays, through that output's monitor source, and delivers it as
 * a channel of 16 kHz chunks. startCapture looks up the output, opens a record stream and commits
 * it to the service; the stream's callback fills a SystemAudioCaptureContext on the server's
 * thread, and poll empties that on the main thread every 20 ms. Pausing ends the channel but keeps
 * the stream, so that resuming needs just a new channel, while stopping releases everything. The
 * generation number lets a start that is still waiting notice that it was stopped.
 */
#include "Services/Audio/SystemAudioService.h"

#include "Async/Clock.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/PulseRecordStream.h"
#include "Services/Audio/AudioLogging.h"
#include "Services/Audio/SystemAudioCaptureContext.h"

#include <QPointer>

#include <pulse/def.h>

#include <charconv>
#include <chrono>

namespace {

void log(AudioLogLevel level, const QString& message)
{
    audioLog(lcSystemAudioService(), level, message);
}

// The shortest decimal that reads back as the same value, ".0" for whole numbers.
QString decimal(double value)
{
    // The shortest form of a double takes at most 24 characters, so 64 are enough.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    // 48000 is written as "48000" and gets ".0"; the test for "n" leaves "inf" and "nan" alone.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
        text += QStringLiteral(".0");
    return text;
}

// What a stopped start returns: its caller sees a stream that ends at once instead of an error.
Channel<AudioChunk> endedChannel()
{
    Channel<AudioChunk> channel;
    channel.continuation().finish();
    return channel;
}

} // namespace

SystemAudioService::SystemAudioService(QObject* parent) : QObject(parent) {}

SystemAudioService::~SystemAudioService()
{
    stopPolling();
    // The stream's callback must not outlive the context it fills.
    if (m_stream)
        m_stream->close();
    // A consumer waiting for the next chunk sees the end of its stream.
    finishContinuation();
}

std::shared_ptr<PulseAudioContext> SystemAudioService::pulse()
{
    // A failed connection is replaced by a new object, so the signal has to be connected again.
    // The signal is what lets a running capture follow a change of the default output.
    if (!m_pulse || m_pulse->isFailed()) {
        m_pulse = PulseAudioContext::acquire();
        connect(m_pulse.get(), &PulseAudioContext::serverChanged, this, [this] { followDefaultOutput(); });
    }
    return m_pulse;
}

QCoro::Task<OutputDeviceType> SystemAudioService::detectOutputDeviceType()
{
    // The local pointer keeps this connection alive through the waits, even if pulse() replaces
    // m_pulse meanwhile.
    auto context = pulse();
    const auto server = co_await context->serverInfo();
    if (!server || server->defaultSinkName.isEmpty())
        co_return OutputDeviceType::unknown;
    const auto sink = co_await context->sink(server->defaultSinkName);
    if (!sink)
        co_return OutputDeviceType::unknown;
    co_return outputDeviceTypeFor(sink->activePortType, sink->bus, sink->formFactor);
}

QCoro::Task<QString> SystemAudioService::getDefaultOutputDevice()
{
    auto context = pulse();
    const auto server = co_await context->serverInfo();
    // Unlike detectOutputDeviceType, which answers unknown, this throws when there is no default
    // output.
    if (!server || server->defaultSinkName.isEmpty())
        throw SystemAudioError(SystemAudioError::outputDeviceNotFound);
    co_return server->defaultSinkName;
}

QCoro::Task<Channel<AudioChunk>> SystemAudioService::startCapture()
{
    // Meant for this start, whatever becomes of it.
    const auto start = std::exchange(m_nextStart, std::nullopt).value_or(std::chrono::steady_clock::now());
    if (m_isCapturing || m_starting)
        throw SystemAudioError(SystemAudioError::alreadyCapturing);
    m_starting = true;
    // Each start has its own number. If this one gets 6 and a stop raises it to 7, the checks
    // after the waits see the difference.
    const quint64 generation = ++m_generation;
    QPointer<SystemAudioService> self(this);
    // Clears m_starting on every way out, exceptions included, but just for its own start. If
    // start 1 is stopped (2) and start 3 begins, start 1 may wake later; its guard then sees 3 and
    // leaves the newer start's flag set.
    struct StartingGuard {
        QPointer<SystemAudioService> service;
        quint64 generation;
        ~StartingGuard()
        {
            if (service && service->m_generation == generation)
                service->m_starting = false;
        }
    } startingGuard{self, generation};
    // A stop during one of the waits below moves the generation on.
    auto superseded = [&] { return !self || self->m_generation != generation; };

    log(AudioLogLevel::Info, QStringLiteral("Starting system audio capture..."));
    auto context = pulse();

    // The default output and its kind.
    const auto server = co_await context->serverInfo();
    // This check comes before the result is looked at: a stopped start ends quietly rather than
    // throwing, and a destroyed service is not touched. The same order holds after each wait
    // below.
    if (superseded())
        co_return endedChannel();
    if (!server || server->defaultSinkName.isEmpty())
        throw SystemAudioError(SystemAudioError::outputDeviceNotFound);
    const auto sink = co_await context->sink(server->defaultSinkName);
    if (superseded())
        co_return endedChannel();
    if (!sink)
        throw SystemAudioError(SystemAudioError::outputDeviceNotFound);
    const OutputDeviceType kind = outputDeviceTypeFor(sink->activePortType, sink->bus, sink->formFactor);
    log(AudioLogLevel::Info, QStringLiteral("Default output device: ") + sink->name + QStringLiteral(" (type: ") +
                                 outputDeviceTypeName(kind) + QStringLiteral(")"));

    // Its monitor source stands for the tap: without one nothing can be heard.
    std::optional<PulseSourceInfo> monitor;
    if (!sink->monitorSourceName.isEmpty()) {
        monitor = co_await context->source(sink->monitorSourceName);
        if (superseded())
            co_return endedChannel();
    }
    if (!monitor) {
        // No server call returned an error here, so the status is supplied: there is no such
        // entity.
        const int status = PA_ERR_NOENTITY;
        log(AudioLogLevel::Error, QStringLiteral("Failed to create process tap: ") + QString::number(status));
        throw SystemAudioError(SystemAudioError::tapCreationFailed, status);
    }
    log(AudioLogLevel::Info, QStringLiteral("Process tap created: ") + QString::number(monitor->index));

    // The tap format: the monitor's rate and channels.
    if (monitor->rate == 0 || monitor->channels <= 0)
        throw SystemAudioError(SystemAudioError::notAvailable);
    const double rate = double(monitor->rate);
    log(AudioLogLevel::Info, QStringLiteral("Tap format: ") + decimal(rate) + QStringLiteral("Hz, ") +
                                 QString::number(monitor->channels) + QStringLiteral("ch"));

    auto captureContext = std::make_shared<SystemAudioCaptureContext>(rate);
    // Refused when no converter could be built for this rate or when 100 ms of it is less than one
    // frame.
    if (!captureContext->isValid()) {
        log(AudioLogLevel::Error, QStringLiteral("Failed to create audio converter from Float32 mono @ ") +
                                      decimal(rate) + QStringLiteral("Hz to Int16 mono @ ") +
                                      decimal(m_config.targetSampleRate) + QStringLiteral("Hz"));
        throw SystemAudioError(SystemAudioError::notAvailable);
    }
    log(AudioLogLevel::Info, QStringLiteral("Converter: ") + decimal(rate) + QStringLiteral("Hz mono float → ") +
                                 decimal(m_config.targetSampleRate) + QStringLiteral("Hz mono Int16"));
    log(AudioLogLevel::Info, QStringLiteral("Chunk: ") + QString::number(captureContext->tapChunkFrames()) +
                                 QStringLiteral(" input frames → 1600 output frames (") +
                                 decimal(m_config.chunkDurationMs) + QStringLiteral("ms)"));

    // The record stream, started before the service commits to it.
    auto accepting = std::make_shared<std::atomic<bool>>(true);
    auto stream = std::make_unique<PulseRecordStream>(context);
    // The callback holds a plain pointer, so the stream has to go before the context. On an early
    // exit the locals are destroyed in reverse order, the stream first; after the commit,
    // cleanup() keeps the same order.
    SystemAudioCaptureContext* rawContext = captureContext.get();
    // Set before open(), so that the stream knows the moment before its first samples arrive.
    stream->alignStartTo(start);
    bool created = false;
    const int openStatus = stream->open(
        monitor->name, monitor->rate, monitor->channels,
        [rawContext, accepting](const float* samples, std::size_t frames, int channels) {
            // Relaxed order is enough because the flag merely gates the call; the samples are
            // protected by the context's own lock. The size is in bytes: 480 stereo frames are 480
            // * 2 * 4 = 3840.
            if (accepting->load(std::memory_order_relaxed))
                rawContext->processAudioBuffer(samples, qint64(frames * std::size_t(channels) * sizeof(float)), channels);
        },
        {}, false, &created);
    if (openStatus != 0) {
        // The created flag tells which step failed, the making of the stream or its connection,
        // and so which error is thrown.
        if (!created) {
            log(AudioLogLevel::Error, QStringLiteral("Failed to create aggregate device: ") + QString::number(openStatus));
            throw SystemAudioError(SystemAudioError::aggregateDeviceFailed, openStatus);
        }
        log(AudioLogLevel::Error, QStringLiteral("Failed to create IOProc: ") + QString::number(openStatus));
        throw SystemAudioError(SystemAudioError::ioStartFailed, openStatus);
    }
    const bool ready = co_await stream->waitReady();
    if (superseded()) {
        stream->close();
        co_return endedChannel();
    }
    if (!ready) {
        // A stream can be not ready without an error number; 0 would read as success, so an
        // unknown error stands in.
        const int status = stream->lastError() ? stream->lastError() : PA_ERR_UNKNOWN;
        stream->close();
        log(AudioLogLevel::Error, QStringLiteral("Failed to start IO: ") + QString::number(status));
        throw SystemAudioError(SystemAudioError::ioStartFailed, status);
    }

    // Commit.
    Channel<AudioChunk> channel;
    // From here to the return nothing waits, so other code on the main thread cannot find the
    // service half committed.
    m_continuation = channel.continuation();
    m_captureContext = std::move(captureContext);
    m_stream = std::move(stream);
    m_accepting = accepting;
    m_sinkName = sink->name;
    m_monitorSourceName = monitor->name;
    m_chunkSequence = 0;
    m_isCapturing = true;
    m_isDelivering = true;
    m_starting = false;
    // A monitor that goes away for good ends the capture.
    m_stream->setFailureHandler([self, generation](bool) {
        // Stopping raises the generation, so a late report from this stream cannot end a newer
        // capture. Pausing and resuming leave it alone, so the handler keeps working across them.
        if (self && self->m_generation == generation)
            self->stopCapture();
    });
    log(AudioLogLevel::Info, QStringLiteral("System audio capture started successfully"));
    startPolling();
    co_return channel;
}

// Cancels a pending timer first so that two polling chains cannot run side by side. The first poll
// runs at once, without waiting 20 ms.
void SystemAudioService::startPolling()
{
    stopPolling();
    poll(m_captureContext);
}

// One pass of the polling chain, which arms the next pass itself. The context passed in names the
// capture the chain belongs to; when the service has moved to another one, or is paused or
// stopped, the chain ends by not arming again.
void SystemAudioService::poll(const std::shared_ptr<SystemAudioCaptureContext>& context)
{
    // The timer that led here has fired, so its number is forgotten and stopPolling will not
    // cancel a spent one.
    m_pollTimer = 0;
    if (!m_isCapturing || !m_isDelivering || !context || m_captureContext != context)
        return;
    // Batches are 100 ms and polls 20 ms apart, so many passes find nothing. The timestamp is the
    // moment of draining, and the level is that of the latest block received, not of the chunk
    // itself.
    for (QByteArray& bytes : context->drainChunks()) {
        AudioChunk chunk(m_chunkSequence, std::move(bytes), QDateTime::currentDateTimeUtc(), context->currentLevel(),
            QStringLiteral("system"));
        ++m_chunkSequence;
        if (m_continuation)
            m_continuation->yield(std::move(chunk));
    }
    // Armed after the work is done, so passes cannot overlap however long one takes.
    m_pollTimer = Clock::shared().schedule(std::chrono::milliseconds(20), this, [this, context] { poll(context); });
}

void SystemAudioService::stopPolling()
{
    if (m_pollTimer) {
        Clock::shared().cancelScheduled(m_pollTimer);
        m_pollTimer = 0;
    }
}

void SystemAudioService::finishContinuation()
{
    if (m_continuation) {
        // The member is emptied before finish() is called, so code that runs from there and calls
        // back into the service finds no stream left to end.
        auto continuation = std::move(*m_continuation);
        m_continuation.reset();
        continuation.finish();
    }
}

// Releases what a committed capture holds. It relies on m_accepting being set, which the commit in
// startCapture ensures; stopCapture calls it just for a running capture.
void SystemAudioService::cleanup()
{
    stopPolling();
    m_accepting->store(false);
    if (m_stream) {
        m_stream->close(); // no callback runs after this
        m_stream.reset();
    }
    // Released after the stream is closed, because the callback writes through a plain pointer to
    // it.
    m_captureContext.reset();
    m_sinkName.clear();
    m_monitorSourceName.clear();
}

// Handles both a start that is still waiting and a running capture, and does nothing otherwise.
// There is no last drain: samples not yet handed out, such as a batch that is only partly full,
// are dropped.
void SystemAudioService::stopCapture()
{
    if (m_starting) {
        // A start still waiting for the server gives up at its next step.
        ++m_generation;
        m_starting = false;
    }
    if (!m_isCapturing)
        return;
    log(AudioLogLevel::Info, QStringLiteral("Stopping system audio capture..."));
    // Makes this capture's failure handler ineffective from now on.
    ++m_generation;
    m_isCapturing = false;
    m_isDelivering = false;
    cleanup();
    // Comes after cleanup(), so the stream is already released when the consumer sees the end.
    finishContinuation();
    log(AudioLogLevel::Info, QStringLiteral("System audio capture stopped"));
}

// Ends the consumer's channel but leaves m_isCapturing set and the stream open, which is how
// resumeDelivery tells a paused capture from none.
void SystemAudioService::pauseDelivery()
{
    if (!m_isCapturing || !m_isDelivering)
        return;
    log(AudioLogLevel::Info, QStringLiteral("Pausing system audio delivery (stopping IOProc, keeping tap alive)..."));
    m_isDelivering = false;
    stopPolling();
    // The gate closes before the stream is corked, so blocks that still arrive until the cork
    // takes effect are ignored.
    m_accepting->store(false);
    if (m_stream) {
        m_stream->cork(true);
        m_stream->flush();
    }
    // Without this, sound from before the pause would come out at the head of the resumed stream.
    if (m_captureContext)
        m_captureContext->clearBuffer();
    finishContinuation();
    log(AudioLogLevel::Info, QStringLiteral("System audio delivery paused (IOProc stopped, tap kept)"));
}

// Falls back to a full start when nothing is captured, refuses while delivery is running, and
// otherwise restarts the kept stream with a new channel.
QCoro::Task<Channel<AudioChunk>> SystemAudioService::resumeDelivery()
{
    if (!m_isCapturing) {
        log(AudioLogLevel::Info, QStringLiteral("No active tap — performing full startCapture()"));
        // m_nextStart is left in place here, since startCapture takes it itself.
        co_return co_await startCapture();
    }
    if (m_isDelivering) {
        // The refused call uses up its alignment, which would otherwise apply to some later start.
        m_nextStart.reset();
        throw SystemAudioError(SystemAudioError::alreadyCapturing);
    }
    const auto start = std::exchange(m_nextStart, std::nullopt).value_or(std::chrono::steady_clock::now());
    log(AudioLogLevel::Info, QStringLiteral("Resuming system audio delivery (reusing existing tap ") +
                                 m_monitorSourceName + QStringLiteral(")..."));
    if (m_captureContext)
        m_captureContext->clearBuffer();
    // Numbering belongs to one channel, so the new one begins at 0 again.
    m_chunkSequence = 0;
    Channel<AudioChunk> channel;
    m_continuation = channel.continuation();
    m_isDelivering = true;
    // The stream may have failed during the pause. When it has no error number of its own, a
    // bad-state error is reported.
    if (!m_stream || !m_stream->isOpen() || m_stream->lastError() != 0) {
        const int status = m_stream && m_stream->lastError() ? m_stream->lastError() : PA_ERR_BADSTATE;
        log(AudioLogLevel::Error, QStringLiteral("AudioDeviceStart on resume failed: ") + QString::number(status));
        // Back to the paused state: the new channel ends, while m_isCapturing stays set so that
        // stopCapture can still release the capture.
        m_isDelivering = false;
        finishContinuation();
        throw SystemAudioError(SystemAudioError::ioStartFailed, status);
    }
    // The order matters: old data is flushed and the start moment set while the stream is still
    // corked, and the gate opens before the cork is released so that the first samples are not
    // dropped.
    m_stream->flush();
    m_stream->alignStartTo(start);
    m_accepting->store(true);
    m_stream->cork(false);
    startPolling();
    log(AudioLogLevel::Info, QStringLiteral("System audio delivery resumed (IOProc restarted)"));
    co_return channel;
}

// Runs on each serverChanged signal and moves the open stream to the monitor of the new default
// output. A paused capture is moved too, so it resumes on the current output.
QCoro::Task<void> SystemAudioService::followDefaultOutput()
{
    if (!m_isCapturing || !m_stream)
        co_return;
    QPointer<SystemAudioService> self(this);
    auto context = pulse();
    const auto server = co_await context->serverInfo();
    // A stop or the service's destruction may have come during the wait, so everything is checked
    // again. A change that leaves the default output as it was ends here.
    if (!self || !self->m_isCapturing || !self->m_stream || !server || server->defaultSinkName.isEmpty() ||
        server->defaultSinkName == self->m_sinkName)
        co_return;
    const auto sink = co_await context->sink(server->defaultSinkName);
    if (!self || !self->m_isCapturing || !self->m_stream || !sink || sink->monitorSourceName.isEmpty())
        co_return;
    const QString previous = self->m_sinkName;
    // Recorded before the wait, so that another signal arriving meanwhile does not start the same
    // move again; a failed move puts the old name back.
    self->m_sinkName = sink->name;
    // A moved record stream keeps the sample format it was opened with, so the context, its
    // converter and the consumer's channel carry on unchanged.
    const bool moved = co_await context->moveSourceOutput(self->m_stream->sourceOutputIndex(), sink->monitorSourceName);
    if (!self)
        co_return;
    if (moved) {
        self->m_monitorSourceName = sink->monitorSourceName;
        log(AudioLogLevel::Info, QStringLiteral("Default output changed; following it to ") + sink->name);
    } else {
        self->m_sinkName = previous;
        log(AudioLogLevel::Warn, QStringLiteral("Could not follow the new default output ") + sink->name);
    }
}
