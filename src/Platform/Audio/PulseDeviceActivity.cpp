#include "Platform/Audio/AudioDeviceActivity.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Platform/Audio/PulseAudioContext.h"

#include <QPointer>

#include <algorithm>

namespace {

// Reads the server's default sink and source and their states whenever the
// server reports a change of sinks, sources, streams or defaults. Readings
// never overlap: a change during a reading asks for one more reading after it.
//
// A device counts as running only for another client's stream on it: the
// server reports the device running for our own playback and captures too,
// and those are no sign of a call. Another client's stream counts when it is
// not corked and sits on the device (for the output, on the sink or on its
// monitor).
//
// When the connection fails (the sound server stopped, crashed or was
// restarted) nothing runs on it any more: a snapshot without devices says so
// at once, and a fresh connection is tried after a pause that grows from 1 s
// to 5 s while the server stays away. Once it answers, the next reading
// reports the devices as they are on the new server.
class PulseDeviceActivity final : public QObject, public AudioDeviceActivity {
public:
    static constexpr Clock::Duration firstRetryDelay {1000};
    static constexpr Clock::Duration longestRetryDelay {5000};

    ~PulseDeviceActivity() override { stop(); }

    void start(std::function<void(const AudioDeviceActivitySnapshot&)> onSnapshot) override
    {
        stop();
        m_onSnapshot = std::move(onSnapshot);
        ++m_generation;
        m_retryDelay = firstRetryDelay;
        attach();
    }

    void stop() override
    {
        ++m_generation;
        m_onSnapshot = nullptr;
        detach();
        cancelRetry();
    }

private:
    void attach()
    {
        m_context = PulseAudioContext::acquire();
        for (auto signal :
            {&PulseAudioContext::sinksChanged, &PulseAudioContext::sourcesChanged, &PulseAudioContext::sourceStateChanged,
                 &PulseAudioContext::serverChanged, &PulseAudioContext::streamsChanged})
            connect(m_context.get(), signal, this, &PulseDeviceActivity::refresh);
        PulseAudioContext* context = m_context.get();
        connect(
            m_context.get(), &PulseAudioContext::connectionLost, this, [this, context] { connectionLost(context); });
        refresh();
    }

    void detach()
    {
        if (m_context)
            disconnect(m_context.get(), nullptr, this, nullptr);
        m_context.reset();
        m_reading.cancel();
        m_reading = TaskHandle();
        m_again = false;
    }

    void cancelRetry()
    {
        if (m_retryTimer && m_retryClock)
            m_retryClock->cancelScheduled(m_retryTimer);
        m_retryTimer = 0;
        m_retryClock = nullptr;
    }

    // The connection `context` is gone; later notices of an older one are
    // ignored.
    void connectionLost(PulseAudioContext* context)
    {
        if (!m_onSnapshot || m_context.get() != context)
            return;
        detach();
        deliver(AudioDeviceActivitySnapshot {});
        if (!m_onSnapshot)
            return; // the owner stopped us
        cancelRetry();
        const quint64 generation = m_generation;
        m_retryClock = &Clock::shared();
        m_retryTimer = m_retryClock->schedule(m_retryDelay, this, [this, generation] {
            m_retryTimer = 0;
            m_retryClock = nullptr;
            if (m_generation != generation || !m_onSnapshot || m_context)
                return;
            attach();
        });
        m_retryDelay = std::min(m_retryDelay * 2, longestRetryDelay);
    }

    void deliver(const AudioDeviceActivitySnapshot& snapshot)
    {
        // A copy: the owner may stop or restart us from inside.
        if (auto onSnapshot = m_onSnapshot)
            onSnapshot(snapshot);
    }

    void refresh()
    {
        if (!m_context)
            return;
        if (m_reading.isValid() && !m_reading.isFinished()) {
            m_again = true;
            return;
        }
        QPointer<PulseDeviceActivity> self(this);
        const quint64 generation = m_generation;
        auto context = m_context;
        m_reading = TaskHandle::start([self, generation, context](CancellationToken token) -> QCoro::Task<void> {
            // A reading that was stopped asks the server nothing more: it ends
            // with the answer it was waiting for.
            AudioDeviceActivitySnapshot snapshot;
            const auto server = co_await context->serverInfo();
            if (token.isCancelled())
                co_return;
            if (server) {
                snapshot.outputDevice = server->defaultSinkName;
                snapshot.inputDevice = server->defaultSourceName;
            }
            std::optional<PulseSinkInfo> sink;
            std::optional<PulseSourceInfo> source;
            if (!snapshot.outputDevice.isEmpty())
                sink = co_await context->sink(snapshot.outputDevice);
            if (!snapshot.inputDevice.isEmpty() && !token.isCancelled())
                source = co_await context->source(snapshot.inputDevice);
            if (token.isCancelled())
                co_return;
            if ((sink && sink->running) || (source && source->running)) {
                const uint32_t ours = context->clientIndex();
                const auto othersOn = [ours](const QList<PulseStreamInfo>& streams, uint32_t device) {
                    return std::any_of(streams.begin(), streams.end(), [&](const PulseStreamInfo& stream) {
                        return stream.device == device && !stream.corked && stream.client != ours;
                    });
                };
                const QList<PulseStreamInfo> outputs = co_await context->sourceOutputs();
                if (sink && sink->running && !token.isCancelled()) {
                    const QList<PulseStreamInfo> inputs = co_await context->sinkInputs();
                    snapshot.outputRunning = othersOn(inputs, sink->index) || othersOn(outputs, sink->monitorSourceIndex);
                }
                snapshot.inputRunning = source && source->running && othersOn(outputs, source->index);
            }
            if (token.isCancelled() || !self || self->m_generation != generation || self->m_context != context)
                co_return;
            if (context->isFailed()) {
                // The connection ended under the reading: what it read is not
                // the server's picture. Its notice may still be queued, or
                // may have gone before the reading began.
                postLater(self, [context](PulseDeviceActivity* activity) { activity->connectionLost(context.get()); });
                co_return;
            }
            self->m_retryDelay = firstRetryDelay;
            self->deliver(snapshot);
            if (self && self->m_generation == generation && self->m_again) {
                self->m_again = false;
                postLater(self, [](PulseDeviceActivity* activity) { activity->refresh(); });
            }
        });
    }

    static void postLater(QPointer<PulseDeviceActivity> self, std::function<void(PulseDeviceActivity*)> fn)
    {
        QMetaObject::invokeMethod(
            self.data(),
            [self, fn] {
                if (self)
                    fn(self.data());
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<PulseAudioContext> m_context;
    std::function<void(const AudioDeviceActivitySnapshot&)> m_onSnapshot;
    TaskHandle m_reading;
    quint64 m_generation = 0;
    bool m_again = false;
    Clock::Duration m_retryDelay = firstRetryDelay;
    Clock* m_retryClock = nullptr;
    quint64 m_retryTimer = 0;
};

} // namespace

std::unique_ptr<AudioDeviceActivity> makePulseDeviceActivity()
{
    return std::make_unique<PulseDeviceActivity>();
}
