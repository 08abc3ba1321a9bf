/*
 * Translates the audio services' own log levels into those of the application log and forwards the
 * message with its category and the location received.
 */
#include "Services/Audio/AudioLogging.h"

#include "Services/Logging/LoggingService.h"

void audioLog(const QString& category, AudioLogLevel level, const QString& message, std::source_location location)
{
    // Info stands for a value outside the enumerators.
    LoggingService::Level appLevel = LoggingService::Level::info;
    switch (level) {
    case AudioLogLevel::Debug: appLevel = LoggingService::Level::debug; break;
    case AudioLogLevel::Info: appLevel = LoggingService::Level::info; break;
    case AudioLogLevel::Warn: appLevel = LoggingService::Level::warning; break;
    case AudioLogLevel::Error: appLevel = LoggingService::Level::error; break;
    }
    appLog(message, appLevel, category, location);
}
