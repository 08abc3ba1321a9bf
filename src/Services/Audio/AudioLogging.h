#pragma once

// Log lines of the audio capture services. Each category below is the name the
// log file shows for its service.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcAUHALAudioService)
Q_DECLARE_LOGGING_CATEGORY(lcAudioService)
Q_DECLARE_LOGGING_CATEGORY(lcSystemAudioService)
Q_DECLARE_LOGGING_CATEGORY(lcSystemAudioVAD)

enum class AudioLogLevel { Debug, Info, Warn, Error };

// Writes one line; never call it from a real-time audio callback.
void audioLog(const QLoggingCategory& category, AudioLogLevel level, const QString& message);
