#include "Services/Audio/AudioLogging.h"

Q_LOGGING_CATEGORY(lcAUHALAudioService, "AUHALAudioService")
Q_LOGGING_CATEGORY(lcAudioService, "AudioService")
Q_LOGGING_CATEGORY(lcSystemAudioService, "SystemAudioService")
Q_LOGGING_CATEGORY(lcSystemAudioVAD, "SystemAudioVAD")

void audioLog(const QLoggingCategory& category, AudioLogLevel level, const QString& message)
{
    switch (level) {
    case AudioLogLevel::Debug: qCDebug(category).noquote() << message; break;
    case AudioLogLevel::Info: qCInfo(category).noquote() << message; break;
    case AudioLogLevel::Warn: qCWarning(category).noquote() << message; break;
    case AudioLogLevel::Error: qCCritical(category).noquote() << message; break;
    }
}
