#pragma once

#include "Services/Audio/AudioServiceProtocol.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

// The microphone list as the sound server gave it, read for the settings
// window (not through the capture service that recordings use).
struct MicrophoneReading {
    QList<AudioDevice> devices;
    std::optional<AudioDevice> defaultDevice;
};

namespace MicrophoneChoice {

// The reserved choice: whatever input the desktop uses as its default.
inline const QString systemDefaultId = QStringLiteral("default");

// Reads the inputs; nullopt when the sound server could not be asked (not
// running, connection refused), which is not the same as "no inputs".
using Reader = std::function<QCoro::Task<std::optional<MicrophoneReading>>()>;
Reader pulseAudioReader();

// The choice to keep after a reading: "default" stays; a device that is in the
// list stays; a device missing from a list that was really read falls back to
// "default"; an unreadable list changes nothing.
QString repaired(const QString& saved, const std::optional<MicrophoneReading>& reading);

} // namespace MicrophoneChoice
