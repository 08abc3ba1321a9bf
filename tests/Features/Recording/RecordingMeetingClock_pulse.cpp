// A meeting recorded from the test sound server: the microphone (the pipe
// source) and the computer's audio (the null sink's monitor) each hear a
// marker at a known time after the press, and each marker lies at that time
// in the microphone file, in the computer-audio file and in their mix as it
// is uploaded, whether the run was a meeting from the press or became one
// during the run; and in the live stream by chunk sequence for a meeting from
// the press. The same holds for markers heard after the sound server stalled
// (stopped before the press, once both channels deliver, or in the middle),
// and for a microphone whose device runs faster or slower than the computer's
// audio.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Services/Audio/SystemAudioService.h"
#include "Services/PendingQueue/MixedPcmSource.h"
#include "support/AudioTestSupport.h"

#include <pulse/pulseaudio.h>

#include <gtest/gtest.h>

namespace {

using namespace AudioTestSupport;
using SteadyClock = std::chrono::steady_clock;

constexpr int feedRate = 48000;
constexpr int blockFrames = feedRate / 100; // 10 ms
constexpr int markerFrames = feedRate / 5;  // 200 ms
constexpr qint64 fileRate = 16000;

// A sound line that plays silence in real time, 10 ms at a time (a line that
// is `quietUntilMarked` only from the call of begin() or markAt() on), and a
// tone burst once the moment set by markAt() has come; heardAt() tells when
// the burst's first sample was heard.
class SoundLine {
public:
    explicit SoundLine(bool quietUntilMarked) : m_quietUntilMarked(quietUntilMarked) { }
    virtual ~SoundLine() { stopFeeding(); }
    void begin() { m_begun = true; }
    void markAt(SteadyClock::time_point due)
    {
        m_due = due.time_since_epoch().count();
        m_begun = true;
    }
    SteadyClock::time_point heardAt() const
    {
        return SteadyClock::time_point(SteadyClock::duration(m_heard.load()));
    }
    bool marked() const { return m_heard.load() != 0; }

protected:
    void startFeeding()
    {
        m_thread = std::thread([this] {
            const QByteArray silence(blockFrames * 2, '\0');
            const QByteArray marker = toneS16(1000.0, feedRate, markerFrames);
            while (!m_stop) {
                const qint64 due = m_due.load();
                if (!m_begun && m_quietUntilMarked) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                if (due != 0 && m_heard.load() == 0 && SteadyClock::now().time_since_epoch().count() >= due) {
                    const SteadyClock::time_point heard = play(marker, true);
                    m_heard = heard.time_since_epoch().count();
                } else {
                    play(silence, false);
                }
            }
        });
    }
    void stopFeeding()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Plays `block` at its real-time place; when the first sample of a marker
    // is heard.
    virtual SteadyClock::time_point play(const QByteArray& block, bool marker) = 0;

private:
    const bool m_quietUntilMarked;
    std::atomic<qint64> m_due {0};
    std::atomic<bool> m_begun {false};
    std::atomic<qint64> m_heard {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// The microphone: the test source's pipe, written on a steady schedule, so
// that a block is heard when it is written. The server reads the pipe only
// while a recording is open, so the line writes nothing before the press:
// what a full pipe held from long before would open the recording. At a
// speed other than 1 the device's clock runs that much faster (or slower)
// than the steady clock: its 10 ms blocks come that much more often.
class MicrophoneLine : public SoundLine {
public:
    explicit MicrophoneLine(double speed = 1.0)
        : SoundLine(true)
        , m_block(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(0.01 / speed)))
    {
        m_path = qgetenv("MURMELO_TEST_MIC_FIFO");
        drainFifo(m_path);
        m_fd = m_path.isEmpty() ? -1 : ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd >= 0)
            startFeeding();
    }
    ~MicrophoneLine() override
    {
        stopFeeding();
        if (m_fd >= 0)
            ::close(m_fd);
        drainFifo(m_path);
    }
    bool isOpen() const { return m_fd >= 0; }

private:
    SteadyClock::time_point play(const QByteArray& block, bool) override
    {
        SteadyClock::time_point first {};
        if (m_next == SteadyClock::time_point {})
            m_next = SteadyClock::now();
        for (qsizetype offset = 0; offset < block.size(); offset += blockFrames * 2) {
            std::this_thread::sleep_until(m_next);
            const SteadyClock::time_point now = SteadyClock::now();
            if (offset == 0)
                first = now;
            // A pipe nobody reads (no recording open) takes what fits; the rest is dropped.
            const ssize_t written = ::write(m_fd, block.constData() + offset, size_t(blockFrames * 2));
            Q_UNUSED(written);
            m_next += m_block;
            if (m_next < now - std::chrono::milliseconds(50))
                m_next = now; // fallen behind under load: a new schedule
        }
        return first;
    }

    const SteadyClock::duration m_block;
    QByteArray m_path;
    int m_fd = -1;
    SteadyClock::time_point m_next;
};

// The computer's audio: a playback stream into the test sink with a short
// buffer, paced by the sink. The marker's first 10 ms are written alone and
// the server is asked for its timing at once: the latency it then tells
// places the first sample. (Figures the client library carries forward from
// its last report can be a stall out of date.)
class SinkLine : public SoundLine {
public:
    SinkLine() : SoundLine(false)
    {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            return;
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "murmelo-tests");
        pa_context_set_state_callback(m_context, &SinkLine::signal, m_loop);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            while (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))
                && pa_context_get_state(m_context) != PA_CONTEXT_READY)
                pa_threaded_mainloop_wait(m_loop);
        }
        if (pa_context_get_state(m_context) == PA_CONTEXT_READY)
            connectStream();
        pa_threaded_mainloop_unlock(m_loop);
        if (m_ready)
            startFeeding();
    }
    ~SinkLine() override
    {
        if (m_loop) {
            pa_threaded_mainloop_lock(m_loop);
            m_closing = true; // a write waiting for room gives up
            pa_threaded_mainloop_signal(m_loop, 0);
            pa_threaded_mainloop_unlock(m_loop);
        }
        stopFeeding();
        if (!m_loop)
            return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }
    bool isOpen() const { return m_ready; }

private:
    static void signal(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
    static void streamSignal(pa_stream*, void* loop) { signal(nullptr, loop); }
    static void writableSignal(pa_stream*, size_t, void* loop) { signal(nullptr, loop); }

    // Under the loop's lock.
    void connectStream()
    {
        const pa_sample_spec spec {PA_SAMPLE_S16LE, uint32_t(feedRate), 1};
        m_stream = pa_stream_new(m_context, "meeting marker", &spec, nullptr);
        if (!m_stream)
            return;
        pa_stream_set_state_callback(m_stream, &SinkLine::streamSignal, m_loop);
        pa_stream_set_write_callback(m_stream, &SinkLine::writableSignal, m_loop);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const QByteArray sink = qgetenv("MURMELO_TEST_SINK");
        if (pa_stream_connect_playback(m_stream, sink.isEmpty() ? nullptr : sink.constData(), &attr,
                PA_STREAM_ADJUST_LATENCY, nullptr, nullptr)
            < 0)
            return;
        while (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) && pa_stream_get_state(m_stream) != PA_STREAM_READY)
            pa_threaded_mainloop_wait(m_loop);
        m_ready = pa_stream_get_state(m_stream) == PA_STREAM_READY;
    }

    // Writes `bytes` as the stream takes them (as a blocking write does);
    // false when the stream failed or the line closes. Under the loop's lock.
    bool write(const char* data, size_t bytes)
    {
        while (bytes > 0) {
            size_t writable = 0;
            while (!m_closing && pa_stream_get_state(m_stream) == PA_STREAM_READY
                && (writable = pa_stream_writable_size(m_stream)) == 0)
                pa_threaded_mainloop_wait(m_loop);
            if (m_closing || pa_stream_get_state(m_stream) != PA_STREAM_READY || writable == size_t(-1))
                return false;
            const size_t n = std::min(bytes, writable);
            if (pa_stream_write(m_stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) != 0)
                return false;
            data += n;
            bytes -= n;
        }
        return true;
    }

    SteadyClock::time_point play(const QByteArray& block, bool marker) override
    {
        pa_threaded_mainloop_lock(m_loop);
        SteadyClock::time_point heard {};
        const size_t head = marker ? size_t(blockFrames * 2) : size_t(block.size());
        bool written = write(block.constData(), head);
        if (written && marker) {
            // The timing of the moment the head was queued: what plays before
            // its first sample is the latency less the head itself.
            struct Asked {
                pa_threaded_mainloop* loop;
                int success = -1;
            } asked {m_loop};
            if (pa_operation* op = pa_stream_update_timing_info(
                    m_stream,
                    [](pa_stream*, int success, void* userdata) {
                        auto* a = static_cast<Asked*>(userdata);
                        a->success = success;
                        pa_threaded_mainloop_signal(a->loop, 0);
                    },
                    &asked)) {
                while (asked.success < 0 && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                    pa_threaded_mainloop_wait(m_loop);
                pa_operation_unref(op);
            }
            pa_usec_t latency = 0;
            int negative = 0;
            if (asked.success > 0 && pa_stream_get_latency(m_stream, &latency, &negative) == 0 && !negative)
                heard = SteadyClock::now() + std::chrono::microseconds(latency) - std::chrono::milliseconds(10);
            written = write(block.constData() + head, size_t(block.size()) - head);
        }
        pa_threaded_mainloop_unlock(m_loop);
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return heard;
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_ready = false;
    bool m_closing = false; // under the loop's lock
};

// Samples of 16 kHz s16le PCM.
std::vector<qint16> samplesOf(const QByteArray& pcm)
{
    std::vector<qint16> samples(size_t(pcm.size() / 2));
    std::memcpy(samples.data(), pcm.constData(), samples.size() * 2);
    return samples;
}

// The first sample at or after `from` loud enough to be a marker's; -1 when none.
qint64 onset(const std::vector<qint16>& samples, qint64 from = 0)
{
    for (qint64 i = std::max<qint64>(from, 0); i < qint64(samples.size()); ++i)
        if (std::abs(int(samples[size_t(i)])) > 4000)
            return i;
    return -1;
}

// Milliseconds from the press at 16 kHz.
double msAt(qint64 sample) { return double(sample) * 1000.0 / double(fileRate); }

class RecordingMeetingClockTest : public RecordingRunFixture {
protected:
    void SetUp() override
    {
        RecordingRunFixture::SetUp();
        // The handler records both channels from the sound server.
        recordFromTheSoundServer([this] {
            handler->systemAudioServiceFactory = [] { return std::make_shared<SystemAudioService>(); };
            handler->meetingSignalsProvider = [] { return RecordingSideEffects::MeetingSignals {}; };
        });
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
    }

    // Waits until both markers were heard, both channels run and both files
    // hold a second more than the later marker; then expects each marker at
    // its time from the press in the microphone file, in the computer-audio
    // file and in their mix as it is uploaded (the microphone's marker comes
    // first), and with `live` in the live stream of both sources too.
    void expectMarkersInPlace(
        SteadyClock::time_point press, const SoundLine& micLine, const SoundLine& sinkLine, bool live)
    {
        ASSERT_TRUE(pump([&] { return micLine.marked() && sinkLine.marked(); }, 15000));
        ASSERT_TRUE(pump([&] { return handler->isDualChannelActive && handler->systemAudioStreamTask; }, 10000))
            << logText().right(3000).toStdString();
        ASSERT_TRUE(handler->audioFileWriter && handler->systemAudioFileWriter);
        const auto expected = [&](SteadyClock::time_point heard) {
            return double(std::chrono::duration_cast<std::chrono::microseconds>(heard - press).count()) / 1000.0;
        };
        const double micMarker = expected(micLine.heardAt());
        const double systemMarker = expected(sinkLine.heardAt());
        constexpr double tolerance = 50.0;

        const QString micId = handler->audioFileWriter->recordingId();
        const QString systemId = handler->systemAudioFileWriter->recordingId();
        const QString micPath = *AudioFileWriter::filePath(micId, QStringLiteral(".pcm"));
        const QString systemPath = *AudioFileWriter::filePath(systemId, QStringLiteral(".pcm"));
        const qint64 wanted = 2 * fileRate * qint64(std::max(micMarker, systemMarker) + 1000.0) / 1000;
        ASSERT_TRUE(
            pump([&] { return QFileInfo(micPath).size() >= wanted && QFileInfo(systemPath).size() >= wanted; }, 15000))
            << QFileInfo(micPath).size() << " " << QFileInfo(systemPath).size() << " of " << wanted;

        QFile mic(micPath);
        QFile system(systemPath);
        ASSERT_TRUE(mic.open(QIODevice::ReadOnly) && system.open(QIODevice::ReadOnly));
        const auto micSamples = samplesOf(mic.readAll());
        const auto systemSamples = samplesOf(system.readAll());
        EXPECT_NEAR(msAt(onset(micSamples)), micMarker, tolerance) << "microphone file";
        EXPECT_NEAR(msAt(onset(systemSamples)), systemMarker, tolerance) << "computer-audio file";

        // The mix as it is uploaded and played: the microphone's marker first,
        // the computer's after it.
        const auto mixed = MixedPcmSource::openRecording(micId);
        ASSERT_TRUE(mixed && mixed->isMixed());
        const auto mixSamples = samplesOf(mixed->readAt(0, mixed->size()));
        const qint64 firstInMix = onset(mixSamples);
        EXPECT_NEAR(msAt(firstInMix), micMarker, tolerance) << "mix, microphone marker";
        EXPECT_NEAR(msAt(onset(mixSamples, firstInMix + fileRate / 2)), systemMarker, tolerance)
            << "mix, computer-audio marker";

        // The live stream, by chunk sequence. A channel that joins during the
        // run is placed by the switch's time stamp the service is told instead.
        ASSERT_TRUE(pump([&] { return liveStream(QStringLiteral("microphone")).size() >= wanted; }, 10000));
        EXPECT_NEAR(msAt(onset(samplesOf(liveStream(QStringLiteral("microphone"))))), micMarker, tolerance)
            << "live microphone";
        if (live) {
            ASSERT_TRUE(pump([&] { return liveStream(QStringLiteral("system")).size() >= wanted; }, 10000));
            EXPECT_NEAR(msAt(onset(samplesOf(liveStream(QStringLiteral("system"))))), systemMarker, tolerance)
                << "live computer audio";
        }
    }

    // The live stream of one source as one PCM stream, each chunk at its
    // sequence's place (100 ms of 16 kHz a chunk), silence where none came.
    QByteArray liveStream(const QString& source) const
    {
        QByteArray pcm;
        for (const QJsonObject& m : sent(QStringLiteral("audio_chunk"))) {
            const QJsonObject data = m.value(QLatin1String("data")).toObject();
            if (data.value(QLatin1String("source")).toString() != source)
                continue;
            const qsizetype at = qsizetype(data.value(QLatin1String("sequence")).toInteger()) * 3200;
            const QByteArray audio = QByteArray::fromBase64(data.value(QLatin1String("audio")).toString().toLatin1());
            if (pcm.size() < at + audio.size())
                pcm.append(QByteArray(at + audio.size() - pcm.size(), '\0'));
            pcm.replace(at, audio.size(), audio);
        }
        return pcm;
    }
};

// How the recording becomes a meeting.
enum class Road {
    atThePress,    // a meeting confirmed ahead: both channels open at the press
    switchedAfter, // a dictation switched to a meeting by hand
    promotedAfter, // a dictation whose at-start listening to the computer's audio is accepted
};

class RecordingMeetingClockRoadTest : public RecordingMeetingClockTest, public ::testing::WithParamInterface<Road> { };

TEST_P(RecordingMeetingClockRoadTest, MarkersHeardAfterThePressLieAtTheirTimeInBothChannelsTheMixAndTheLiveStream)
{
    const Road road = GetParam();
    const bool listening = road == Road::promotedAfter;
    handler->meetingSignalsProvider = [listening] {
        RecordingSideEffects::MeetingSignals given;
        given.outputRunning = listening;
        return given;
    };
    MicrophoneLine micLine;
    SinkLine sinkLine;
    ASSERT_TRUE(micLine.isOpen());
    ASSERT_TRUE(sinkLine.isOpen());

    if (road == Road::atThePress)
        store->send(A::setMeetingPreConfirmed(true));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return handler->recordingRunId.has_value(); }, 5000, 0ms));
    const SteadyClock::time_point press = handler->runStartedMoment;
    micLine.markAt(press + std::chrono::milliseconds(1200));
    sinkLine.markAt(press + std::chrono::milliseconds(2200));
    ASSERT_TRUE(pump([&] { return handler->currentSessionId.has_value(); }, 10000));
    if (road != Road::atThePress) {
        // Switched, or promoted, 0.8 s after the press.
        ASSERT_EQ(handler->isSpeculativeCapture, listening);
        ASSERT_TRUE(pump([&] { return SteadyClock::now() >= press + std::chrono::milliseconds(800); }, 5000));
        NotificationCenter::shared().post(NotificationNames::meetingSwitchAccepted);
    }

    expectMarkersInPlace(press, micLine, sinkLine, road == Road::atThePress);
}

INSTANTIATE_TEST_SUITE_P(Roads, RecordingMeetingClockRoadTest,
    ::testing::Values(Road::atThePress, Road::switchedAfter, Road::promotedAfter),
    [](const ::testing::TestParamInfo<Road>& info) {
        switch (info.param) {
        case Road::atThePress:
            return std::string("AMeetingFromThePress");
        case Road::switchedAfter:
            return std::string("ADictationSwitchedByHand");
        case Road::promotedAfter:
            return std::string("AListeningDictationPromoted");
        }
        return std::string();
    });

// When the sound server stops.
enum class StallAt {
    beforeThePress, // the press waits for the server
    onceBothDeliver, // the streams opened and each channel delivered its first chunk
    inTheMiddle, // 2.5 s into the meeting
};

struct Stall {
    StallAt at;
    int ms;
};

void PrintTo(const Stall& stall, std::ostream* out)
{
    *out << int(stall.at) << "/" << stall.ms << "ms";
}

class RecordingMeetingClockStallTest : public RecordingMeetingClockTest,
                                       public ::testing::WithParamInterface<Stall> { };

// A meeting from the press whose sound server is stopped (SIGSTOP) for a
// while: markers heard 1 s and 2 s after it goes on lie at their time in
// both files, the mix and the live stream.
TEST_P(RecordingMeetingClockStallTest, MarkersHeardAfterTheServerStalledLieAtTheirTime)
{
    const Stall stall = GetParam();
    MicrophoneLine micLine;
    SinkLine sinkLine;
    ASSERT_TRUE(micLine.isOpen());
    ASSERT_TRUE(sinkLine.isOpen());
    TestPulseDaemon daemon; // goes on whatever becomes of the test
    const pid_t server = TestPulseDaemon::pid();
    ASSERT_GT(server, 0);

    store->send(A::setMeetingPreConfirmed(true));
    if (stall.at == StallAt::beforeThePress) {
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
    }
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return handler->recordingRunId.has_value(); }, 5000, 0ms));
    const SteadyClock::time_point press = handler->runStartedMoment;
    // A microphone hears nothing for a recording that is not open yet: while
    // the press waits for the server, its pipe stays empty (a pipe filled
    // then would hand the recording sound from before it opened).
    if (stall.at != StallAt::beforeThePress)
        micLine.begin();
    if (stall.at != StallAt::beforeThePress) {
        const auto bothDeliver = [&] {
            return handler->audioFirstChunkReceivedAt.has_value() && handler->systemAudioService
                && handler->systemAudioService->chunkSequence() > 0;
        };
        ASSERT_TRUE(pump(bothDeliver, 10000)) << logText().right(3000).toStdString();
        if (stall.at == StallAt::inTheMiddle) {
            ASSERT_TRUE(pump([&] { return SteadyClock::now() >= press + std::chrono::milliseconds(2500); }, 5000));
        }
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
    }
    const SteadyClock::time_point stopped = SteadyClock::now();
    pump([&] { return SteadyClock::now() >= stopped + std::chrono::milliseconds(stall.ms); }, stall.ms + 1000);
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    const SteadyClock::time_point resumed = SteadyClock::now();
    micLine.begin();
    micLine.markAt(resumed + std::chrono::milliseconds(1000));
    sinkLine.markAt(resumed + std::chrono::milliseconds(2000));
    ASSERT_TRUE(pump([&] { return handler->currentSessionId.has_value(); }, 10000));

    expectMarkersInPlace(press, micLine, sinkLine, true);
}

INSTANTIATE_TEST_SUITE_P(Stalls, RecordingMeetingClockStallTest,
    ::testing::Values(Stall {StallAt::beforeThePress, 1000}, Stall {StallAt::beforeThePress, 3000},
        Stall {StallAt::onceBothDeliver, 1000}, Stall {StallAt::onceBothDeliver, 3000},
        Stall {StallAt::inTheMiddle, 1000}, Stall {StallAt::inTheMiddle, 3000}),
    [](const ::testing::TestParamInfo<Stall>& info) {
        const std::string seconds = std::to_string(info.param.ms / 1000) + "s";
        switch (info.param.at) {
        case StallAt::beforeThePress: return "BeforeThePressFor" + seconds;
        case StallAt::onceBothDeliver: return "OnceBothChannelsDeliverFor" + seconds;
        case StallAt::inTheMiddle: return "InTheMiddleFor" + seconds;
        }
        return std::string();
    });

class RecordingMeetingClockDriftTest : public RecordingMeetingClockTest,
                                       public ::testing::WithParamInterface<double> { };

// A meeting from the press whose microphone runs 2 % faster or slower than
// the computer's audio (as two devices' clocks drift over an hour, in
// seconds): markers heard 5 s and 6 s after the press lie at their time,
// where the microphone's would lie 100 ms off by its samples alone.
TEST_P(RecordingMeetingClockDriftTest, MarkersLieAtTheirTimeWhenTheDevicesRunAtDifferentRates)
{
    MicrophoneLine micLine(GetParam());
    SinkLine sinkLine;
    ASSERT_TRUE(micLine.isOpen());
    ASSERT_TRUE(sinkLine.isOpen());
    store->send(A::setMeetingPreConfirmed(true));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return handler->recordingRunId.has_value(); }, 5000, 0ms));
    const SteadyClock::time_point press = handler->runStartedMoment;
    micLine.markAt(press + std::chrono::milliseconds(5000));
    sinkLine.markAt(press + std::chrono::milliseconds(6000));
    ASSERT_TRUE(pump([&] { return handler->currentSessionId.has_value(); }, 10000));

    expectMarkersInPlace(press, micLine, sinkLine, true);
}

INSTANTIATE_TEST_SUITE_P(Devices, RecordingMeetingClockDriftTest, ::testing::Values(1.02, 0.98),
    [](const ::testing::TestParamInfo<double>& info) {
        return std::string(info.param > 1 ? "AMicrophone2PercentFast" : "AMicrophone2PercentSlow");
    });

} // namespace
