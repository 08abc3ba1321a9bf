// The fuzz target links only the code under test, not the logging service:
// its log calls go nowhere here.
#include <QDateTime> // LoggingService.h relies on it being there

#include "Core/SystemLog.h"
#include "Services/Logging/LoggingService.h"

void systemLog(const QString&) { }
void printLine(const QString&) { }
void appLog(const QString&, LoggingService::Level, const QString&, std::source_location) { }
void logDebug(const QString&, const QString&, std::source_location) { }
void logInfo(const QString&, const QString&, std::source_location) { }
void logWarning(const QString&, const QString&, std::source_location) { }
void logError(const QString&, const QString&, std::source_location) { }
