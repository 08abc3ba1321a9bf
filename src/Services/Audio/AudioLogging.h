#pragma once

// Log lines of the audio capture services, written through appLog under the
// category of each service. Never call these from a real-time audio callback.

#include <QString>

#include <source_location>

inline QString lcAUHALAudioService() { return QStringLiteral("AUHALAudioService"); }
inline QString lcAudioService() { return QStringLiteral("AudioService"); }
inline QString lcSystemAudioService() { return QStringLiteral("SystemAudioService"); }
inline QString lcSystemAudioVAD() { return QStringLiteral("SystemAudioVAD"); }

enum class AudioLogLevel { Debug, Info, Warn, Error };

void audioLog(const QString& category, AudioLogLevel level, const QString& message,
              std::source_location location = std::source_location::current());
