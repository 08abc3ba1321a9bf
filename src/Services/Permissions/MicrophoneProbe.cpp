#include "Services/Permissions/MicrophoneProbe.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Platform/Audio/PulseAudioContext.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace MicrophoneProbe {

namespace {

std::mutex holderMutex;
// Keeps the shared connection (and so its source list) alive between checks;
// released when the application object goes away.
std::shared_ptr<PulseAudioContext> holder;

std::shared_ptr<PulseAudioContext> connection()
{
    std::lock_guard guard(holderMutex);
    if (!holder || holder->isFailed()) {
        static const bool cleanupRegistered = [] {
            qAddPostRoutine([] {
                std::lock_guard g(holderMutex);
                holder.reset();
            });
            return true;
        }();
        Q_UNUSED(cleanupRegistered);
        holder = PulseAudioContext::acquire();
    }
    return holder;
}

} // namespace

bool hasUsableSource()
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    const bool mainThread = QThread::currentThread() == app->thread();
    const auto wait = mainThread ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000);
    return connection()->hasUsableSource(wait);
}

std::optional<bool> answer()
{
    if (!QCoreApplication::instance())
        return false;
    // The connection the last check made: one that failed has answered (no
    // microphone) and is not replaced here, or a server that is not there
    // would be asked again and again, each time without an answer yet.
    std::shared_ptr<PulseAudioContext> current;
    {
        std::lock_guard guard(holderMutex);
        current = holder;
    }
    return (current ? current : connection())->usableSourceIfAnswered();
}

QCoro::Task<bool> completeAnswer(std::function<std::optional<bool>()> answered, std::chrono::milliseconds bound)
{
    // The source list arrives on the sound server's thread; it is looked at
    // on a short beat until it is there or the bound has passed.
    static constexpr std::chrono::milliseconds beat {50};
    Clock& clock = Clock::shared();
    const Clock::TimePoint end = clock.now() + bound;
    for (;;) {
        if (const std::optional<bool> known = answered())
            co_return *known;
        if (clock.now() >= end)
            co_return false;
        co_await sleepFor(std::min(beat, std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.now())));
    }
}

} // namespace MicrophoneProbe
