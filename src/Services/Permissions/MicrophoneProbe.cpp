#include "Services/Permissions/MicrophoneProbe.h"

#include "Platform/Audio/PulseAudioContext.h"

#include <QCoreApplication>
#include <QThread>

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

} // namespace MicrophoneProbe
