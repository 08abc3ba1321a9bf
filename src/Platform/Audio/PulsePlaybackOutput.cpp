#include "Platform/Audio/PulsePlaybackOutput.h"

#include "Platform/Audio/PulseAudioContext.h"

#include <QCoreApplication>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

namespace {

quint32 le32(const QByteArray& b, int at)
{
    return quint32(uchar(b[at])) | quint32(uchar(b[at + 1])) << 8 | quint32(uchar(b[at + 2])) << 16
        | quint32(uchar(b[at + 3])) << 24;
}

quint16 le16(const QByteArray& b, int at)
{
    return quint16(uchar(b[at]) | uchar(b[at + 1]) << 8);
}

} // namespace

// The sound and the read position, touched by the server's thread only with
// the loop's lock held, like every call that changes them here.
struct PulsePlaybackOutput::Feed {
    QByteArray pcm;
    pa_sample_spec spec {};
    qint64 writePos = 0; // next byte handed to the server
    qint64 startPos = 0; // byte at which the stream's clock began
    pa_stream* stream = nullptr;
    bool draining = false;
    QPointer<PulsePlaybackOutput> owner;

    qint64 bytesPerSecond() const { return qint64(pa_bytes_per_second(&spec)); }

    static void writeCallback(pa_stream* s, size_t length, void* userdata)
    {
        auto* feed = static_cast<Feed*>(userdata);
        const qint64 left = feed->pcm.size() - feed->writePos;
        if (left > 0) {
            const size_t n = size_t(std::min<qint64>(left, qint64(length)));
            pa_stream_write(s, feed->pcm.constData() + feed->writePos, n, nullptr, 0, PA_SEEK_RELATIVE);
            feed->writePos += qint64(n);
        }
        if (feed->writePos >= feed->pcm.size() && !feed->draining) {
            feed->draining = true;
            if (pa_operation* op = pa_stream_drain(s, &Feed::drainCallback, feed))
                pa_operation_unref(op);
        }
    }

    static void drainCallback(pa_stream*, int success, void* userdata)
    {
        auto* feed = static_cast<Feed*>(userdata);
        if (!success)
            return; // a flush (seek) cancelled the drain
        QPointer<PulsePlaybackOutput> owner = feed->owner;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [owner] {
                if (!owner || !owner->m_playing)
                    return;
                owner->m_playing = false;
                emit owner->finished();
            },
            Qt::QueuedConnection);
    }
};

PulsePlaybackOutput::PulsePlaybackOutput(QObject* parent)
    : AudioPlaybackOutput(parent)
    , m_context(PulseAudioContext::acquire())
{
}

PulsePlaybackOutput::~PulsePlaybackOutput()
{
    closeStream();
}

bool PulsePlaybackOutput::load(const QByteArray& wav, QString* error)
{
    closeStream();
    const auto fail = [error](const char* why) {
        if (error)
            *error = QString::fromLatin1(why);
        return false;
    };
    if (wav.size() < 44 || wav.left(4) != "RIFF" || wav.mid(8, 8) != "WAVEfmt " || wav.mid(36, 4) != "data")
        return fail("The sound is not a WAV container.");
    if (le16(wav, 20) != 1 || le16(wav, 34) != 16)
        return fail("Only 16-bit integer PCM can be played.");
    auto feed = std::make_shared<Feed>();
    feed->spec.format = PA_SAMPLE_S16LE;
    feed->spec.rate = le32(wav, 24);
    feed->spec.channels = uint8_t(le16(wav, 22));
    if (!pa_sample_spec_valid(&feed->spec))
        return fail("The sound's format cannot be played.");
    feed->pcm = wav.mid(44, qsizetype(std::min<quint32>(le32(wav, 40), quint32(wav.size() - 44))));
    feed->owner = this;
    m_feed = feed;
    return true;
}

void PulsePlaybackOutput::openStream()
{
    if (!m_feed || m_feed->stream || !m_context)
        return;
    PulseLock guard(*m_context);
    pa_context* ctx = m_context->rawContext();
    if (!ctx || pa_context_get_state(ctx) != PA_CONTEXT_READY)
        return;
    pa_stream* stream = pa_stream_new(ctx, "Murmelo playback", &m_feed->spec, nullptr);
    if (!stream)
        return;
    pa_stream_set_write_callback(stream, &Feed::writeCallback, m_feed.get());
    const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    pa_cvolume volume;
    pa_cvolume_set(&volume, m_feed->spec.channels, pa_sw_volume_from_linear(m_volume));
    if (pa_stream_connect_playback(stream, nullptr, nullptr, flags, &volume, nullptr) < 0) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    m_feed->stream = stream;
}

void PulsePlaybackOutput::closeStream()
{
    if (!m_feed || !m_feed->stream || !m_context)
        return;
    PulseLock guard(*m_context);
    pa_stream_set_write_callback(m_feed->stream, nullptr, nullptr);
    pa_stream_disconnect(m_feed->stream);
    pa_stream_unref(m_feed->stream);
    m_feed->stream = nullptr;
    m_feed->draining = false;
}

void PulsePlaybackOutput::play()
{
    if (!m_feed || m_playing)
        return;
    m_playing = true;
    if (m_feed->stream) {
        PulseLock guard(*m_context);
        if (pa_operation* op = pa_stream_cork(m_feed->stream, 0, nullptr, nullptr))
            pa_operation_unref(op);
        return;
    }
    // The server connection may still be opening: the stream starts once it is ready.
    QPointer<PulsePlaybackOutput> self(this);
    auto context = m_context;
    [](QPointer<PulsePlaybackOutput> self, std::shared_ptr<PulseAudioContext> context) -> QCoro::Task<void> {
        bool ready = false;
        if (context)
            ready = co_await context->waitReady();
        if (!self || !self->m_playing)
            co_return;
        if (ready)
            self->openStream();
        if (!self->m_feed || !self->m_feed->stream) {
            self->m_playing = false;
            emit self->finished();
        }
    }(self, context);
}

void PulsePlaybackOutput::pause()
{
    if (!m_playing)
        return;
    m_playing = false;
    if (m_feed && m_feed->stream) {
        PulseLock guard(*m_context);
        if (pa_operation* op = pa_stream_cork(m_feed->stream, 1, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

void PulsePlaybackOutput::stop()
{
    m_playing = false;
    closeStream();
    if (m_feed) {
        m_feed->writePos = 0;
        m_feed->startPos = 0;
    }
}

double PulsePlaybackOutput::currentTime() const
{
    if (!m_feed || m_feed->bytesPerSecond() <= 0)
        return 0;
    double seconds = double(m_feed->startPos) / double(m_feed->bytesPerSecond());
    if (m_feed->stream) {
        PulseLock guard(*m_context);
        pa_usec_t usec = 0;
        if (pa_stream_get_time(m_feed->stream, &usec) == 0)
            seconds += double(usec) / 1e6;
    }
    return std::min(seconds, duration());
}

void PulsePlaybackOutput::setCurrentTime(double seconds)
{
    if (!m_feed)
        return;
    const qint64 frame = qint64(pa_frame_size(&m_feed->spec));
    qint64 pos = qint64(std::max(0.0, seconds) * double(m_feed->bytesPerSecond()));
    pos = std::clamp<qint64>(pos - pos % std::max<qint64>(1, frame), 0, m_feed->pcm.size());
    if (!m_feed->stream) {
        m_feed->writePos = pos;
        m_feed->startPos = pos;
        return;
    }
    // Start over from the new position: a fresh stream restarts the stream's clock.
    const bool wasPlaying = m_playing;
    closeStream();
    m_feed->writePos = pos;
    m_feed->startPos = pos;
    m_playing = false;
    if (wasPlaying)
        play();
}

double PulsePlaybackOutput::duration() const
{
    if (!m_feed || m_feed->bytesPerSecond() <= 0)
        return 0;
    return double(m_feed->pcm.size()) / double(m_feed->bytesPerSecond());
}

void PulsePlaybackOutput::setVolume(float volume)
{
    m_volume = std::clamp(volume, 0.0f, 1.0f);
    applyVolume();
}

void PulsePlaybackOutput::applyVolume()
{
    if (!m_feed || !m_feed->stream || !m_context)
        return;
    PulseLock guard(*m_context);
    const uint32_t index = pa_stream_get_index(m_feed->stream);
    if (index == PA_INVALID_INDEX)
        return;
    pa_cvolume volume;
    pa_cvolume_set(&volume, m_feed->spec.channels, pa_sw_volume_from_linear(m_volume));
    if (pa_operation* op = pa_context_set_sink_input_volume(m_context->rawContext(), index, &volume, nullptr, nullptr))
        pa_operation_unref(op);
}
