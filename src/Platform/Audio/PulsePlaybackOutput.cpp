#include "Platform/Audio/PulsePlaybackOutput.h"

#include "Platform/Audio/PcmSource.h"
#include "Platform/Audio/PulseAudioContext.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <deque>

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

// The sound's source, the read position and the blocks read ahead, touched
// only with the loop's lock held: by the server's thread in its callbacks, by
// the workers that read the blocks, and by the main thread.
struct PulsePlaybackOutput::Feed : std::enable_shared_from_this<PulsePlaybackOutput::Feed> {
    static constexpr qint64 blockBytes = 64 * 1024;
    static constexpr qint64 readAheadBytes = 4 * blockBytes;

    std::shared_ptr<PcmSource> source;
    std::weak_ptr<PulseAudioContext> context;
    qint64 end = 0; // bytes to play: the source's size, less when a read fails
    pa_sample_spec spec {};
    qint64 writePos = 0; // next byte handed to the server
    qint64 startPos = 0; // byte at which the stream's clock began
    pa_stream* stream = nullptr;
    bool draining = false;
    pa_operation* drain = nullptr; // the drain asked for at the end, until it answers
    QPointer<PulsePlaybackOutput> owner;
    // Blocks read from writePos on; the first may be partly written.
    std::deque<QByteArray> blocks;
    qint64 frontOffset = 0;
    qint64 buffered = 0; // bytes in blocks not yet written
    qint64 nextRead = 0; // source position of the next block to read
    bool reading = false;
    quint64 generation = 0; // a seek makes a read in flight stale

    qint64 bytesPerSecond() const { return qint64(pa_bytes_per_second(&spec)); }

    // Starts over at pos: what was read ahead is dropped.
    void restartAt(qint64 pos)
    {
        ++generation;
        blocks.clear();
        frontOffset = 0;
        buffered = 0;
        reading = false;
        writePos = pos;
        startPos = pos;
        nextRead = pos;
    }

    // Hands the server up to length bytes of what has been read, drains at the
    // end and keeps the reads ahead going.
    static void pump(std::shared_ptr<Feed> feed, pa_stream* s, size_t length)
    {
        while (length > 0 && !feed->blocks.empty()) {
            const QByteArray& front = feed->blocks.front();
            const size_t n = size_t(std::min<qint64>(front.size() - feed->frontOffset, qint64(length)));
            pa_stream_write(s, front.constData() + feed->frontOffset, n, nullptr, 0, PA_SEEK_RELATIVE);
            feed->frontOffset += qint64(n);
            feed->buffered -= qint64(n);
            feed->writePos += qint64(n);
            length -= n;
            if (feed->frontOffset == front.size()) {
                feed->blocks.pop_front();
                feed->frontOffset = 0;
            }
        }
        if (feed->writePos >= feed->end && !feed->draining) {
            feed->draining = true;
            feed->drain = pa_stream_drain(s, &Feed::drainCallback, feed.get());
        }
        readAhead(std::move(feed));
    }

    static void readAhead(std::shared_ptr<Feed> feed)
    {
        if (feed->reading || feed->nextRead >= feed->end || feed->buffered >= readAheadBytes)
            return;
        feed->reading = true;
        const qint64 position = feed->nextRead;
        const qint64 length = std::min(blockBytes, feed->end - position);
        const quint64 generation = feed->generation;
        QThreadPool::globalInstance()->start([feed, position, length, generation] {
            const QByteArray block = feed->source->readAt(position, length);
            const std::shared_ptr<PulseAudioContext> context = feed->context.lock();
            if (!context)
                return;
            PulseLock guard(*context);
            if (feed->generation != generation)
                return;
            feed->reading = false;
            if (block.isEmpty()) {
                feed->end = position; // unreadable from here: the sound ends
            } else {
                feed->blocks.push_back(block);
                feed->buffered += block.size();
                feed->nextRead += block.size();
            }
            if (!feed->stream || pa_stream_get_state(feed->stream) != PA_STREAM_READY)
                return;
            const size_t writable = pa_stream_writable_size(feed->stream);
            pump(feed, feed->stream, writable == size_t(-1) ? 0 : writable);
        });
    }

    static void writeCallback(pa_stream* s, size_t length, void* userdata)
    {
        auto* feed = static_cast<Feed*>(userdata);
        pump(feed->shared_from_this(), s, length);
    }
    // Closing the stream cancels the drain, so this never runs for a stream
    // that was closed.
    static void drainCallback(pa_stream*, int success, void* userdata)
    {
        auto* feed = static_cast<Feed*>(userdata);
        if (feed->drain) {
            pa_operation_unref(feed->drain);
            feed->drain = nullptr;
        }
        if (!success)
            return; // a flush (seek) cancelled the drain
        QPointer<PulsePlaybackOutput> owner = feed->owner;
        std::weak_ptr<Feed> played = feed->weak_from_this();
        const quint64 generation = feed->generation;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [owner, played, generation] {
                if (owner)
                    owner->drained(played.lock(), generation);
            },
            Qt::QueuedConnection);
    }

    // Drops the pending drain so that its answer reaches nobody.
    void cancelDrain()
    {
        if (drain) {
            pa_operation_cancel(drain);
            pa_operation_unref(drain);
            drain = nullptr;
        }
        draining = false;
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
    const QByteArray pcm = wav.mid(44, qsizetype(std::min<quint32>(le32(wav, 40), quint32(wav.size() - 44))));
    return loadSource(std::make_shared<MemoryPcmSource>(pcm), le32(wav, 24), le16(wav, 22), error);
}

bool PulsePlaybackOutput::loadSource(
    std::shared_ptr<PcmSource> source, quint32 sampleRate, quint32 channels, QString* error)
{
    closeStream();
    auto feed = std::make_shared<Feed>();
    feed->spec.format = PA_SAMPLE_S16LE;
    feed->spec.rate = sampleRate;
    feed->spec.channels = uint8_t(std::min<quint32>(channels, 255));
    if (!source || channels > 255 || !pa_sample_spec_valid(&feed->spec)) {
        if (error)
            *error = QStringLiteral("The sound's format cannot be played.");
        return false;
    }
    feed->end = source->size();
    feed->source = std::move(source);
    feed->context = m_context;
    feed->owner = this;
    m_feed = feed;
    m_atEnd = false;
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
        PulseAudioContext::closeStream(stream);
        return;
    }
    m_feed->stream = stream;
}

void PulsePlaybackOutput::closeStream()
{
    if (!m_feed || !m_feed->stream || !m_context)
        return;
    // Whatever its state (still being made, playing, corked, draining,
    // failed), the stream leaves the server; no callback of it reaches the
    // feed again.
    PulseLock guard(*m_context);
    m_feed->cancelDrain();
    PulseAudioContext::closeStream(m_feed->stream);
    m_feed->stream = nullptr;
}

void PulsePlaybackOutput::drained(const std::shared_ptr<Feed>& feed, quint64 generation)
{
    // A stream that was closed, sought or replaced since is not this one.
    if (!feed || feed != m_feed || feed->generation != generation || !feed->stream)
        return;
    // Played to its end: the stream goes, the position stays at the end.
    closeStream();
    withFeedLocked([](Feed& f) { f.restartAt(f.end); });
    m_atEnd = true;
    if (!m_playing)
        return;
    m_playing = false;
    emit finished();
}

void PulsePlaybackOutput::play()
{
    if (!m_feed || m_playing)
        return;
    m_playing = true;
    // Played to its end: it starts over.
    if (m_atEnd)
        withFeedLocked([](Feed& feed) { feed.restartAt(0); });
    m_atEnd = false;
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
    m_atEnd = false;
    closeStream();
    withFeedLocked([](Feed& feed) { feed.restartAt(0); });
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
    pos = std::clamp<qint64>(pos - pos % std::max<qint64>(1, frame), 0, m_feed->source->size());
    m_atEnd = false;
    if (!m_feed->stream) {
        withFeedLocked([pos](Feed& feed) { feed.restartAt(pos); });
        return;
    }
    // Start over from the new position: a fresh stream restarts the stream's clock.
    const bool wasPlaying = m_playing;
    closeStream();
    withFeedLocked([pos](Feed& feed) { feed.restartAt(pos); });
    m_playing = false;
    if (wasPlaying)
        play();
}

void PulsePlaybackOutput::withFeedLocked(const std::function<void(Feed&)>& change)
{
    if (!m_feed)
        return;
    if (!m_context) {
        change(*m_feed);
        return;
    }
    PulseLock guard(*m_context);
    change(*m_feed);
}

double PulsePlaybackOutput::duration() const
{
    if (!m_feed || m_feed->bytesPerSecond() <= 0)
        return 0;
    return double(m_feed->source->size()) / double(m_feed->bytesPerSecond());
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
