#include "Platform/Audio/AudioDeviceActivity.h"

#include "Async/TaskHandle.h"
#include "Platform/Audio/PulseAudioContext.h"

#include <QPointer>

namespace {

// Reads the server's default sink and source and their states whenever the
// server reports a change of sinks, sources or defaults. Readings never
// overlap: a change during a reading asks for one more reading after it.
class PulseDeviceActivity final : public QObject, public AudioDeviceActivity {
public:
    ~PulseDeviceActivity() override { stop(); }

    void start(std::function<void(const AudioDeviceActivitySnapshot&)> onSnapshot) override
    {
        stop();
        m_onSnapshot = std::move(onSnapshot);
        ++m_generation;
        m_context = PulseAudioContext::acquire();
        for (auto signal :
            {&PulseAudioContext::sinksChanged, &PulseAudioContext::sourcesChanged, &PulseAudioContext::sourceStateChanged,
                 &PulseAudioContext::serverChanged})
            connect(m_context.get(), signal, this, &PulseDeviceActivity::refresh);
        refresh();
    }

    void stop() override
    {
        ++m_generation;
        m_onSnapshot = nullptr;
        if (m_context)
            disconnect(m_context.get(), nullptr, this, nullptr);
        m_context.reset();
        m_reading.cancel();
        m_reading = TaskHandle();
        m_again = false;
    }

private:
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
            AudioDeviceActivitySnapshot snapshot;
            if (const auto server = co_await context->serverInfo()) {
                snapshot.outputDevice = server->defaultSinkName;
                snapshot.inputDevice = server->defaultSourceName;
            }
            if (!snapshot.outputDevice.isEmpty()) {
                const auto sink = co_await context->sink(snapshot.outputDevice);
                snapshot.outputRunning = sink && sink->running;
            }
            if (!snapshot.inputDevice.isEmpty()) {
                const auto source = co_await context->source(snapshot.inputDevice);
                snapshot.inputRunning = source && source->running;
            }
            if (token.isCancelled() || !self || self->m_generation != generation)
                co_return;
            auto deliver = self->m_onSnapshot;
            if (deliver)
                deliver(snapshot);
            if (self && self->m_generation == generation && self->m_again) {
                self->m_again = false;
                postToMainThreadLater(self);
            }
        });
    }

    static void postToMainThreadLater(QPointer<PulseDeviceActivity> self)
    {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    self->refresh();
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<PulseAudioContext> m_context;
    std::function<void(const AudioDeviceActivitySnapshot&)> m_onSnapshot;
    TaskHandle m_reading;
    quint64 m_generation = 0;
    bool m_again = false;
};

} // namespace

std::unique_ptr<AudioDeviceActivity> makePulseDeviceActivity()
{
    return std::make_unique<PulseDeviceActivity>();
}
