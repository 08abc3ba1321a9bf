// Uploading and playing a one-hour two-channel meeting (two 16 kHz mono PCM
// files of 115.2 MB each). The upload goes to a loopback server that reads and
// discards the body. Prints, for the streamed upload and for the former way
// (both files read whole, mixed, wrapped in a WAV and a multipart body in
// memory), the peak memory above the starting resident size and the longest
// stretch the main thread spent without turning its event loop, which is
// what the user feels as a stall. Playback reports the time play() takes on
// the main thread and the memory it adds.
#include "Async/MainThread.h"
#include "Platform/Audio/AudioPlaybackOutput.h"
#include "Platform/Audio/PcmSource.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Transcription/TranscriptionFileClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr qint64 kFileBytes = 3600LL * 16000 * 2;

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void writePcm(const QString& path, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        std::abort();
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < kFileBytes; written += block.size()) {
        for (qsizetype i = 0; i < block.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            block[i] = char(seed >> 24);
        }
        file.write(block.constData(), std::min<qint64>(block.size(), kFileBytes - written));
    }
}

// Resident and peak resident memory of this process in bytes.
qint64 statusField(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(qsizetype(std::strlen(name))).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Records the longest gap between turns of the main thread's event loop.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.nsecsElapsed());
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start();
    }
    double longestMs() const { return std::max(m_longest, m_clock.nsecsElapsed()) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// A loopback HTTP server on its own thread that reads each request's body,
// drops it, and answers with a diarization result.
class SinkServer {
public:
    SinkServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0)
            std::abort();
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~SinkServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    quint16 port() const { return m_port; }
    qint64 lastBodyBytes() const { return m_bodyBytes; }

private:
    void serve()
    {
        for (;;) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            QByteArray head;
            char buffer[1 << 16];
            qint64 body = 0;
            qint64 contentLength = -1;
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                if (contentLength < 0) {
                    head.append(buffer, n);
                    const qsizetype end = head.indexOf("\r\n\r\n");
                    if (end < 0)
                        continue;
                    const qsizetype at = head.toLower().indexOf("content-length:");
                    contentLength = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                    body = head.size() - (end + 4);
                } else {
                    body += n;
                }
                if (body >= contentLength)
                    break;
            }
            m_bodyBytes = body;
            const QByteArray json = R"({"segments":[{"speaker_id":"s","speaker_label":"S","text":"t","start":1,)"
                                    R"("end":2,"start_formatted":"0","end_formatted":"1"}],"speaker_count":1,)"
                                    R"("processed_text":"p","plain_text":"x","stt_provider":"f","total_words":1})";
            const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                     "Content-Length: "
                + QByteArray::number(json.size()) + "\r\n\r\n" + json;
            ::write(fd, reply.constData(), size_t(reply.size()));
            ::shutdown(fd, SHUT_WR);
            while (::read(fd, buffer, sizeof buffer) > 0) { }
            ::close(fd);
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<qint64> m_bodyBytes {0};
};

// An output that only holds what it was given (no sound server here).
class HeldOutput : public AudioPlaybackOutput {
public:
    bool load(const QByteArray& wav, QString*) override
    {
        held = wav;
        return true;
    }
    bool loadSource(std::shared_ptr<PcmSource> pcm, quint32, quint32, QString*) override
    {
        source = std::move(pcm);
        return true;
    }
    void play() override { }
    void pause() override { }
    void stop() override { }
    bool isPlaying() const override { return true; }
    double currentTime() const override { return 0; }
    void setCurrentTime(double) override { }
    double duration() const override { return 0; }
    void setVolume(float) override { }

    QByteArray held;
    std::shared_ptr<PcmSource> source;
};

void report(const char* what, qint64 baseline, double seconds, double stallMs)
{
    const qint64 extra = statusField("VmHWM:") - baseline;
    std::printf("%-34s %7.2f s, peak extra memory %7.1f MB (%.2f x one file), longest main-thread stretch %.1f ms\n",
        what, seconds, extra / 1e6, double(extra) / double(kFileBytes), stallMs);
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    QCoreApplication app(argc, argv);

    QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
    PendingAudioMetadata meeting;
    meeting.id = newId();
    meeting.systemAudioId = newId();
    meeting.createdAt = QDateTime::currentDateTimeUtc();
    meeting.primaryLanguage = QStringLiteral("en");
    meeting.userId = QStringLiteral("user-1");
    meeting.reason = QStringLiteral("stt_unavailable");
    meeting.systemAudioChunkCount = 36000;
    AudioFileWriter::writeMetadata(meeting);
    writePcm(*AudioFileWriter::filePath(meeting.id, QStringLiteral(".pcm")), 1);
    writePcm(*AudioFileWriter::filePath(*meeting.systemAudioId, QStringLiteral(".pcm")), 2);
    std::printf("one-hour meeting: two files of %.1f MB\n", kFileBytes / 1e6);

    SinkServer server;
    auto tokens = std::make_shared<InMemoryTokenStorage>();
    tokens->setAccessToken(QStringLiteral("token"));
    TranscriptionFileClient client(
        tokens, [&server] { return QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(server.port())); });

    {
        // The process's first request sets up the network stack once; it is
        // timed apart from the uploads (a one-second recording).
        PendingAudioMetadata small = meeting;
        small.id = newId();
        small.systemAudioId.reset();
        AudioFileWriter::writeMetadata(small);
        QFile file(*AudioFileWriter::filePath(small.id, QStringLiteral(".pcm")));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(32000, '\1'));
        file.close();
        StallProbe probe;
        QCoro::waitFor(client.diarizeRecord(small.id, QStringLiteral("en")));
        std::printf("first request of the process (1 s of audio): longest main-thread stretch %.1f ms\n",
            probe.longestMs());
    }
    for (int run = 1; run <= 3; ++run) {
        // Streamed: the body is read from the files while it is sent.
        resetPeak();
        const qint64 baseline = statusField("VmRSS:");
        QElapsedTimer elapsed;
        elapsed.start();
        StallProbe probe;
        const DiarizeResponse response = QCoro::waitFor(client.diarizeRecord(meeting.id, QStringLiteral("en")));
        report(qPrintable(QStringLiteral("upload (streamed), run %1").arg(run)), baseline, elapsed.nsecsElapsed() / 1e9,
            probe.longestMs());
        std::printf("  body received: %.1f MB, speakers %lld\n", server.lastBodyBytes() / 1e6,
            qint64(response.speakerCount));
    }
    {
        // The former way, up to the finished body (not sent): all on the main thread.
        resetPeak();
        const qint64 baseline = statusField("VmRSS:");
        QElapsedTimer elapsed;
        elapsed.start();
        const QByteArray mic = *AudioFileWriter::readPCM(meeting.id);
        const QByteArray system = *AudioFileWriter::readSystemAudioPCMData(meeting);
        const QByteArray mixed = AudioFileWriter::mixPCMStreams(mic, system);
        const QByteArray wav = *PendingAudioPlayer::buildWAV(mixed);
        const QByteArray body = TranscriptionFileClient::buildMultipartBody(
            QStringLiteral("B"), QStringLiteral("en"), QStringLiteral("a.wav"), QStringLiteral("audio/wav"), wav, {}, {});
        const double seconds = elapsed.nsecsElapsed() / 1e9;
        report("upload body in memory (former)", baseline, seconds, seconds * 1000);
        std::printf("  body built: %.1f MB\n", body.size() / 1e6);
    }
    {
        // Playback: play() opens the files; the output reads blocks later.
        HeldOutput* output = nullptr;
        PendingAudioPlayer player([&output] {
            auto made = std::make_unique<HeldOutput>();
            output = made.get();
            return made;
        });
        resetPeak();
        const qint64 baseline = statusField("VmRSS:");
        QElapsedTimer elapsed;
        elapsed.start();
        player.play(meeting.id);
        const double seconds = elapsed.nsecsElapsed() / 1e9;
        report("playback start (play())", baseline, seconds, seconds * 1000);
        std::printf("  source handed to the output: %.1f MB of mixed PCM, %lld bytes held in memory\n",
            output && output->source ? output->source->size() / 1e6 : 0.0,
            qint64(output ? output->held.size() : 0));
        player.stop();
    }
    return 0;
}
