#pragma once

// One PulseAudio threaded main loop and one context for the whole process,
// shared (reference-counted) by microphone capture, monitor capture, device
// lists and playback. Every libpulse call is made with the loop's lock held and
// callbacks stay short. The main thread never waits for the server: queries are
// coroutines that the server's answer resumes on the main thread through the
// event queue.

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

struct PulseServerInfo {
    QString defaultSinkName;
    QString defaultSourceName;
};

struct PulseSourceInfo {
    uint32_t index = 0;
    QString name;
    QString description;
    uint32_t rate = 0;
    int channels = 0;
    int bytesPerSample = 0;
    bool isMonitor = false;  // the monitor of a sink
    bool running = false;    // someone records from it
    QString bus;             // device.bus property
    QString formFactor;      // device.form_factor property
};

struct PulseSinkInfo {
    uint32_t index = 0;
    QString name;
    QString description;
    uint32_t rate = 0;
    int channels = 0;
    QString monitorSourceName;
    uint32_t monitorSourceIndex = 0;
    bool running = false;
    int activePortType = -1; // pa_device_port_type of the active port; -1 = no port
    QString bus;             // device.bus property
    QString formFactor;      // device.form_factor property
};

// A stream on a device: a sink input (playing into a sink) or a source
// output (recording from a source).
struct PulseStreamInfo {
    uint32_t index = 0;
    uint32_t client = 0;  // the client that made it; PA_INVALID_INDEX for a module's own
    uint32_t device = 0;  // the sink or source it is on
    bool corked = false;
};

class PulseAudioContext : public QObject {
    Q_OBJECT
public:
    // The process-wide connection; made on first use, kept while anyone holds
    // it. A connection that failed is replaced by a fresh one.
    static std::shared_ptr<PulseAudioContext> acquire();
    ~PulseAudioContext() override;

    // A stable device identifier for a sound-server object name: decimal text
    // of a 32-bit hash, never 0, the same whenever the device comes back.
    static QString stableDeviceId(const QString& name);

    // Resolves once the context is ready (true) or has failed (false).
    QCoro::Task<bool> waitReady();
    bool isFailed() const;
    // The last libpulse error number of the context.
    int lastError() const;

    // Whether the server offers a source that is not the monitor of an
    // output, answered from the source list that this connection keeps up to
    // date. Waits up to `wait` for the first list after connecting; false while
    // no list has arrived or once the connection has failed. Any thread.
    bool hasUsableSource(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
    // The same, without waiting, once the server has answered: nothing while
    // the first complete source list after connecting is still on its way;
    // false once the connection has failed. Any thread.
    std::optional<bool> usableSourceIfAnswered() const;

    QCoro::Task<std::optional<PulseServerInfo>> serverInfo();
    QCoro::Task<QList<PulseSourceInfo>> sources();
    QCoro::Task<std::optional<PulseSourceInfo>> source(QString name);
    QCoro::Task<QList<PulseSinkInfo>> sinks();
    QCoro::Task<std::optional<PulseSinkInfo>> sink(QString name);
    QCoro::Task<bool> setDefaultSource(QString name);
    // Moves a recording stream (a source output) to another source.
    QCoro::Task<bool> moveSourceOutput(uint32_t sourceOutputIndex, QString sourceName);
    // The streams of every client on the server.
    QCoro::Task<QList<PulseStreamInfo>> sinkInputs();
    QCoro::Task<QList<PulseStreamInfo>> sourceOutputs();
    // This connection's client on the server (what PulseStreamInfo::client
    // names); PA_INVALID_INDEX until it is ready. Any thread.
    uint32_t clientIndex() const;

    // Ends a stream its owner no longer wants, in whatever state it is, and
    // takes over the owner's reference; call with the lock held. Its
    // callbacks are cleared first, so none of the owner's runs again. The
    // server may still be making the stream: libpulse cannot disconnect it
    // then, so it is kept until it is made and disconnected at once; it is
    // let go when it ends, or when the connection fails or is closed.
    static void closeStream(pa_stream* stream);

    // Raw access for the stream classes; use only with the lock held.
    pa_context* rawContext() const { return m_context; }
    pa_threaded_mainloop* rawMainloop() const { return m_mainloop; }
    void lock();
    void unlock();

    // A one-shot result that a server callback fills and a main-thread
    // coroutine awaits.
    template<typename T>
    struct Reply {
        std::mutex mutex;
        std::optional<T> value;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;

        void complete(T result);
        bool await_ready()
        {
            std::lock_guard g(mutex);
            return done;
        }
        bool await_suspend(std::coroutine_handle<> h)
        {
            std::lock_guard g(mutex);
            if (done)
                return false;
            waiters.push_back(h);
            return true;
        }
        T await_resume() { return *value; }
    };

signals:
    // Delivered on the main thread. Sources: one appeared or went away.
    void sourcesChanged();
    // A source's state changed (running, volume, mute); the list is the same.
    void sourceStateChanged();
    void sinksChanged();
    void serverChanged();
    // A stream of some client appeared, went away or changed (corked, moved).
    void streamsChanged();
    // The connection failed or the server went away (once per context). It
    // stays failed: acquire() then makes a fresh connection.
    void connectionLost();

private:
    PulseAudioContext();
    void connectToServer();
    static void stateCallback(pa_context* c, void* userdata);
    static void subscribeCallback(pa_context* c, int type, uint32_t index, void* userdata);
    // Asks for the source list again; on the loop's thread.
    void refreshSources();
    // A list arrived (`usable` sources that are not monitors) or, without a
    // count, the connection ended.
    void settleSources(std::optional<int> usable);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    std::shared_ptr<Reply<bool>> m_ready;
    std::atomic<bool> m_lost {false};

    mutable std::mutex m_sourceMutex;
    mutable std::condition_variable m_sourceSettled;
    bool m_sourcesKnown = false; // guarded by m_sourceMutex
    bool m_sourcesGone = false; // guarded by m_sourceMutex
    int m_usableSources = 0; // guarded by m_sourceMutex
};

// Holds the main loop's lock for a scope.
class PulseLock {
public:
    explicit PulseLock(PulseAudioContext& context) : m_context(context) { m_context.lock(); }
    ~PulseLock() { m_context.unlock(); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    PulseAudioContext& m_context;
};

void resumeOnMainThread(std::coroutine_handle<> handle);

// co_await awaitReply(reply): the reply's value, resumed on the main thread.
template<typename T>
struct ReplyAwaiter {
    std::shared_ptr<PulseAudioContext::Reply<T>> reply;
    bool await_ready() { return reply->await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return reply->await_suspend(h); }
    T await_resume() { return reply->await_resume(); }
};

template<typename T>
ReplyAwaiter<T> awaitReply(std::shared_ptr<PulseAudioContext::Reply<T>> reply)
{
    return ReplyAwaiter<T>{std::move(reply)};
}

template<typename T>
void PulseAudioContext::Reply<T>::complete(T result)
{
    std::vector<std::coroutine_handle<>> handles;
    {
        std::lock_guard g(mutex);
        if (done)
            return;
        value = std::move(result);
        done = true;
        handles.swap(waiters);
    }
    for (auto h : handles)
        resumeOnMainThread(h);
}
