/*
 * Prints a line as UTF-8 and flushes it at once, to standard error plus syslog or to standard
 * output.
 */
#include "Core/SystemLog.h"

#include <cstdio>
#include <syslog.h>

void systemLog(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The "%s" keeps percent signs in the text from being read as a format.
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
    ::syslog(LOG_NOTICE, "%s", bytes.constData());
}

void printLine(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stdout, "%s\n", bytes.constData());
    std::fflush(stdout);
}
