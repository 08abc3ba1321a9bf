#pragma once

#include <QString>

// Writes one line to standard error and to the system log (syslog), bypassing
// the log file. For the few components whose lines must not reach the file.
void systemLog(const QString& text);

// Writes one line to standard output only.
void printLine(const QString& text);
