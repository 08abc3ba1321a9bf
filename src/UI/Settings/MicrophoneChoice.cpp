/*
 * Reads the sound server's inputs in a coroutine and decides whether a saved device id survives
 * that reading. An empty optional means the server could not be asked, and it leaves the saved
 * choice alone.
 */
#include "UI/Settings/MicrophoneChoice.h"

#include "Platform/Audio/PulseAudioContext.h"

namespace MicrophoneChoice {

Reader pulseAudioReader()
{
    return []() -> QCoro::Task<std::optional<MicrophoneReading>> {
        auto context = PulseAudioContext::acquire();
        if (!context || !co_await context->waitReady())
            co_return std::nullopt;
        const auto server = co_await context->serverInfo();
        if (!server)
            co_return std::nullopt;
        const auto sources = co_await context->sources();
        // Asked again after the last wait: a connection lost meanwhile must give nullopt, not a
        // short list that would make repaired drop the saved device.
        if (context->isFailed())
            co_return std::nullopt;
        MicrophoneReading reading;
        for (const auto& source : sources) {
            // A skipped source never becomes defaultDevice, which stays empty when the server's
            // default is one of these.
            if (source.isMonitor || source.description.isEmpty())
                continue;
            AudioDevice device {PulseAudioContext::stableDeviceId(source.name), source.description,
                source.name == server->defaultSourceName};
            if (device.isDefault)
                reading.defaultDevice = device;
            reading.devices.append(device);
        }
        co_return reading;
    };
}

QString repaired(const QString& saved, const std::optional<MicrophoneReading>& reading)
{
    if (saved == systemDefaultId || !reading)
        return saved;
    for (const auto& device : reading->devices) {
        if (device.id == saved)
            return saved;
    }
    return systemDefaultId;
}

} // namespace MicrophoneChoice
