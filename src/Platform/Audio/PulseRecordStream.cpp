#include "Platform/Audio/PulseRecordStream.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <algorithm>

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseAudioContext> context)
    : m_context(std::move(context)), m_ready(std::make_shared<PulseAudioContext::Reply<bool>>()),
      m_alive(std::make_shared<PulseRecordStream*>(this))
{
}

PulseRecordStream::~PulseRecordStream()
{
    close();
    *m_alive = nullptr;
}

int PulseRecordStream::open(const QString& sourceName, uint32_t rate, int channels, ReadHandler onRead,
                            ErrorHandler onError, bool startCorked, bool* created)
{
    if (created)
        *created = false;
    if (m_stream)
        return PA_ERR_EXIST;
    m_onRead = std::move(onRead);
    m_onError = std::move(onError);
    m_channels = channels;

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = rate;
    spec.channels = uint8_t(channels);
    if (!pa_sample_spec_valid(&spec)) {
        m_ready->complete(false);
        return PA_ERR_INVALID;
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    PulseLock guard(*m_context);
    m_clock.setRate(rate);
    pa_context* ctx = m_context->rawContext();
    if (!ctx || pa_context_get_state(ctx) != PA_CONTEXT_READY) {
        m_ready->complete(false);
        return PA_ERR_CONNECTIONTERMINATED;
    }
    m_stream = pa_stream_new(ctx, "Murmelo capture", &spec, &map);
    if (!m_stream) {
        const int error = pa_context_errno(ctx);
        m_ready->complete(false);
        return error ? error : PA_ERR_UNKNOWN;
    }
    if (created)
        *created = true;
    pa_stream_set_state_callback(m_stream, &PulseRecordStream::stateCallback, this);
    pa_stream_set_read_callback(m_stream, &PulseRecordStream::readCallback, this);

    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &spec));
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (startCorked)
        flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
    const QByteArray device = sourceName.toUtf8();
    if (pa_stream_connect_record(m_stream, device.isEmpty() ? nullptr : device.constData(), &attr, flags) < 0) {
        const int error = pa_context_errno(ctx);
        PulseAudioContext::closeStream(m_stream);
        m_stream = nullptr;
        m_ready->complete(false);
        return error ? error : PA_ERR_UNKNOWN;
    }
    return 0;
}

void PulseRecordStream::stateCallback(pa_stream* s, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        self->m_ready->complete(true);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
        self->m_error = pa_context_errno(pa_stream_get_context(s));
        const bool wasReady = [&] {
            std::lock_guard g(self->m_ready->mutex);
            return self->m_ready->done && self->m_ready->value.value_or(false);
        }();
        self->m_ready->complete(false);
        std::weak_ptr<PulseRecordStream*> alive = self->m_alive;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, wasReady] {
                auto p = alive.lock();
                if (p && *p && (*p)->m_stream && (*p)->m_onFailure)
                    (*p)->m_onFailure(wasReady);
            },
            Qt::QueuedConnection);
        break;
    }
    default:
        break;
    }
}

namespace {

// How long before now the oldest of the `readable` bytes the client holds was
// captured: their own length, plus what the source and the way to the client
// held back when the server last told.
std::chrono::microseconds ageOfOldestReadable(pa_stream* s, std::size_t readable)
{
    pa_usec_t usec = pa_bytes_to_usec(readable, pa_stream_get_sample_spec(s));
    if (const pa_timing_info* timing = pa_stream_get_timing_info(s))
        usec += timing->source_usec + timing->transport_usec;
    return std::chrono::microseconds(usec);
}

} // namespace

void PulseRecordStream::readCallback(pa_stream* s, std::size_t, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const std::size_t frameBytes = sizeof(float) * std::size_t(self->m_channels);
    const std::size_t readable = pa_stream_readable_size(s);
    if (readable == 0 || readable == std::size_t(-1))
        return;
    // Every delivery is measured against the stream's clock: silence stands
    // for what the stream fell behind (a stall of the server, lost audio, a
    // slow device), and a fast device's surplus is left out at the head.
    const RecordStreamClock::Correction correction = self->m_clock.measure(
        std::chrono::steady_clock::now(), ageOfOldestReadable(s, readable), readable / frameBytes);
    if (correction.offClock)
        self->refreshTiming();
    // A delivery behind the clock may be held back until the clock tells
    // whether the stream lost audio before it.
    self->deliverSilence(correction.silence, false);
    if (!correction.hold)
        self->releaseHeld();
    std::size_t skipFrames = correction.skip;
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0) {
            if (self->m_onError)
                self->m_onError();
            return;
        }
        if (bytes == 0)
            return; // nothing buffered
        const std::size_t frames = bytes / frameBytes;
        const std::size_t skipped = std::min(skipFrames, frames);
        skipFrames -= skipped;
        if (!data) {
            // A hole: the server lost that much; silence keeps its place.
            if (self->m_onError)
                self->m_onError();
            self->deliverSilence(frames - skipped, correction.hold);
        } else {
            self->handOver(static_cast<const float*>(data) + skipped * std::size_t(self->m_channels), frames - skipped,
                correction.hold);
        }
        pa_stream_drop(s);
    }
}

void PulseRecordStream::handOver(const float* samples, std::size_t frames, bool hold)
{
    if (frames == 0)
        return;
    m_clock.handedOver(frames);
    if (hold)
        m_held.insert(m_held.end(), samples, samples + frames * std::size_t(m_channels));
    else if (m_onRead)
        m_onRead(samples, frames, m_channels);
}

void PulseRecordStream::releaseHeld()
{
    if (m_held.empty())
        return;
    if (m_onRead)
        m_onRead(m_held.data(), m_held.size() / std::size_t(m_channels), m_channels);
    m_held.clear();
}

void PulseRecordStream::refreshTiming()
{
    // The server refreshes the figures on its own only every second or so,
    // and a figure it gave just before a stall counts the stall in: one
    // request at a time asks for them at once.
    if (m_timingUpdate && pa_operation_get_state(m_timingUpdate) == PA_OPERATION_RUNNING)
        return;
    if (m_timingUpdate)
        pa_operation_unref(m_timingUpdate);
    m_timingUpdate = pa_stream_update_timing_info(m_stream, nullptr, nullptr);
}

void PulseRecordStream::deliverSilence(std::size_t frames, bool hold)
{
    constexpr std::size_t block = 4096;
    const std::size_t channels = std::size_t(m_channels);
    if (m_silence.size() < block * channels)
        m_silence.assign(block * channels, 0.0f);
    while (frames > 0) {
        const std::size_t n = std::min(frames, block);
        handOver(m_silence.data(), n, hold);
        frames -= n;
    }
}

void PulseRecordStream::alignStartTo(TimePoint moment)
{
    PulseLock guard(*m_context);
    m_clock.alignTo(moment);
    m_held.clear();
}

QCoro::Task<bool> PulseRecordStream::waitReady()
{
    auto ready = m_ready;
    co_return co_await awaitReply(ready);
}

void PulseRecordStream::cork(bool corked)
{
    if (!m_stream)
        return;
    PulseLock guard(*m_context);
    // A stream uncorked without a new alignStartTo() goes on from where it
    // stopped: its clock begins again at its next delivery.
    if (corked) {
        m_clock.restart();
        m_held.clear(); // like what the server still buffers, flushed with it
    }
    if (pa_operation* op = pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseRecordStream::flush()
{
    if (!m_stream)
        return;
    PulseLock guard(*m_context);
    if (pa_operation* op = pa_stream_flush(m_stream, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseRecordStream::close()
{
    if (!m_stream)
        return;
    {
        // Whatever its state (still being made, recording, corked, failed),
        // the stream leaves the server; none of our callbacks runs again.
        PulseLock guard(*m_context);
        if (m_timingUpdate) {
            pa_operation_unref(m_timingUpdate); // it has no callback of ours
            m_timingUpdate = nullptr;
        }
        PulseAudioContext::closeStream(m_stream);
        m_stream = nullptr;
        m_held.clear();
    }
    m_ready->complete(false);
}

uint32_t PulseRecordStream::sourceOutputIndex() const
{
    if (!m_stream)
        return PA_INVALID_INDEX;
    PulseLock guard(*m_context);
    return pa_stream_get_index(m_stream);
}
