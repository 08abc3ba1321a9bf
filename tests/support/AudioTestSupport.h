#pragma once

// Helpers for tests that capture from the test sound server: feeding the pipe
// source, draining a chunk channel, waiting for a condition with a deadline; and a
// microphone that delivers nothing, for tests that need none.

#include "Async/TaskHandle.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Services/Audio/AudioServiceProtocol.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <QFile>

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace AudioTestSupport {

// Runs the event loop until `condition` holds or `timeoutMs` have passed.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    return condition();
}

// Waits until the process's sound server connection has answered every
// question asked of it so far, and what awaited those answers has run on:
// the server answers in order, and the answers resume their askers in order
// on the main thread, so one question more is answered last.
inline bool waitForPulseAnswers(int timeoutMs = 5000)
{
    auto answered = std::make_shared<bool>(false);
    TaskHandle::start([answered](CancellationToken) -> QCoro::Task<void> {
        co_await PulseAudioContext::acquire()->serverInfo();
        *answered = true;
    });
    return waitUntil([answered] { return *answered; }, timeoutMs);
}

// Starts a capture and returns its channel or the error it threw (a start
// that throws before its first wait must not reach QCoro::waitFor directly).
template<typename Service>
QCoro::Task<std::variant<Channel<AudioChunk>, AudioServiceError>> tryStart(Service& service)
{
    try {
        co_return co_await service.startCapture();
    } catch (const AudioServiceError& error) {
        co_return error;
    }
}

template<typename Service>
std::optional<AudioServiceError> startError(Service& service)
{
    auto result = QCoro::waitFor(tryStart(service));
    if (auto* error = std::get_if<AudioServiceError>(&result))
        return *error;
    return std::nullopt;
}

struct Drain {
    std::vector<AudioChunk> chunks;
    bool ended = false;
};

// Takes every chunk from the channel into `drain` until the channel ends.
inline QCoro::Task<void> drainInto(Channel<AudioChunk>* channel, std::shared_ptr<Drain> drain)
{
    while (auto chunk = co_await channel->next())
        drain->chunks.push_back(std::move(*chunk));
    drain->ended = true;
}

// s16le samples of a sine.
inline QByteArray toneS16(double frequency, int rate, int frames, double amplitude = 0.5)
{
    QByteArray bytes(frames * 2, Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        const auto v = int16_t(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * i / rate)));
        bytes[2 * i] = char(uint16_t(v) & 0xff);
        bytes[2 * i + 1] = char(uint16_t(v) >> 8);
    }
    return bytes;
}

// Speech-like sound from sample `first` on, `count` samples of 48 kHz mono
// s16le: voiced harmonics of `pitch` Hz under an envelope of `syllables` a second.
inline QByteArray speechLikeS16(qint64 first, qint64 count, double pitch = 140, double syllables = 4)
{
    QByteArray block;
    block.reserve(int(count * 2));
    for (qint64 n = first; n < first + count; ++n) {
        const double t = double(n) / 48000;
        const double envelope = 0.5 * (1 - std::cos(2 * M_PI * syllables * t));
        const double harmonics = std::sin(2 * M_PI * pitch * t) + 0.5 * std::sin(2 * M_PI * 2 * pitch * t)
            + 0.3 * std::sin(2 * M_PI * 1100 * t);
        const qint16 sample = qint16(6000 * envelope * harmonics);
        block.append(reinterpret_cast<const char*>(&sample), 2);
    }
    return block;
}

// Reads out and drops what is left in the test microphone's pipe `fifo`. The
// sound server reads the pipe only while a recording is open, so audio that
// a test wrote and nobody read would open the next test's recording.
inline void drainFifo(const QByteArray& fifo)
{
    const int fd = fifo.isEmpty() ? -1 : ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return;
    char buffer[16384];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

// Speech-like sound into the test microphone's pipe `fifo` for `ms`
// milliseconds, paced in real time; `spin(ms)` serves the caller's event loop
// between writes. A pipe nobody reads holds it at most a second longer.
// False when the pipe cannot be opened.
inline bool speakInto(const QByteArray& fifo, int ms, const std::function<void(int)>& spin)
{
    const int fd = fifo.isEmpty() ? -1 : ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    constexpr int rate = 48000;
    QElapsedTimer timer;
    timer.start();
    qint64 written = 0;
    while (written < qint64(rate) * ms / 1000) {
        const qint64 due = timer.elapsed() * rate / 1000 + rate / 10;
        const QByteArray block = speechLikeS16(written, due - written);
        written = due;
        qint64 offset = 0;
        while (offset < block.size() && timer.elapsed() < ms + 1000) {
            const ssize_t n = ::write(fd, block.constData() + offset, size_t(block.size() - offset));
            if (n > 0)
                offset += n;
            else
                spin(5);
        }
        spin(20);
    }
    // The recording still open reads the rest; what it has not read within
    // half a second is nobody's.
    for (int waited = 0, pending = 1; waited < 500 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0; waited += 10)
        spin(10);
    ::close(fd);
    drainFifo(fifo);
    return true;
}

// Writes s16le 48 kHz mono into the test microphone's FIFO at about real
// time, on its own thread, until stopped.
class MicFeeder {
public:
    explicit MicFeeder(QByteArray audio) : m_audio(std::move(audio))
    {
        m_path = qgetenv("MURMELO_TEST_MIC_FIFO");
        drainFifo(m_path);
        m_fd = m_path.isEmpty() ? -1 : ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        // Writes stay non-blocking: a pipe nobody reads any more (the sound
        // server went away) must not hold the thread, and so the destructor.
        m_thread = std::thread([this] {
            const int piece = 4800 * 2 / 5; // 20 ms
            qsizetype offset = 0;
            while (!m_stop && offset < m_audio.size()) {
                const qsizetype n = std::min<qsizetype>(piece, m_audio.size() - offset);
                const ssize_t written = ::write(m_fd, m_audio.constData() + offset, size_t(n));
                if (written < 0 && errno != EAGAIN)
                    break;
                if (written > 0)
                    offset += written;
                QThread::msleep(written == n ? 20 : 5);
            }
        });
    }
    ~MicFeeder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        // What the test did not let the sound server read goes with it.
        drainFifo(m_path);
    }
    bool isOpen() const { return m_fd >= 0; }

private:
    QByteArray m_audio;
    QByteArray m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline QString pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The test sound server's daemon, for tests that stop, kill and restart it.
// Whatever a test does, the destructor leaves a running server behind for the
// tests that follow.
class TestPulseDaemon {
public:
    ~TestPulseDaemon()
    {
        const pid_t p = pid();
        if (p > 0 && isAlive(p)) {
            ::kill(p, SIGCONT);
            return;
        }
        start();
    }

    static pid_t pid()
    {
        QFile file(QString::fromLocal8Bit(qgetenv("MURMELO_TEST_SERVERS_DIR")) + QStringLiteral("/pulse.pid"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        return pid_t(file.readAll().trimmed().toLong());
    }

    // Freezes the daemon: requests reach it and stay unanswered.
    static bool pause()
    {
        const pid_t p = pid();
        return p > 0 && ::kill(p, SIGSTOP) == 0;
    }

    // Kills the daemon at once and waits until it is gone.
    static bool kill()
    {
        const pid_t p = pid();
        if (p <= 0 || ::kill(p, SIGKILL) != 0)
            return false;
        return waitUntil([p] { return !isAlive(p); }, 10000);
    }

    // Starts it again on the same socket, with the same sink and sources.
    static bool start()
    {
        QProcess process;
        process.start(QString::fromLocal8Bit(qgetenv("MURMELO_TEST_SERVERS_SCRIPT")),
            {QStringLiteral("start-pulse"), QString::fromLocal8Bit(qgetenv("MURMELO_TEST_SERVERS_DIR"))});
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

private:
    // Running, sleeping or stopped; a zombie counts as gone.
    static bool isAlive(pid_t p)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close >= 0 && close + 2 < line.size() && line[close + 2] != 'Z';
    }
};

} // namespace AudioTestSupport

// A microphone that delivers nothing and has no devices; it counts its stops.
class NoCapture : public AudioServiceProtocol {
public:
    float currentLevel() const override { return 0; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override { co_return Channel<AudioChunk> {}; }
    QCoro::Task<void> stopCapture() override
    {
        ++stops;
        co_return;
    }
    float getLevel() const override { return 0; }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override { co_return QList<AudioDevice> {}; }
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override { co_return std::nullopt; }
    QCoro::Task<bool> setDefaultInputDevice(QString) override { co_return false; }

    int stops = 0;
};
