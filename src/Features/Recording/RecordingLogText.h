#pragma once

#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QString>

#include <charconv>
#include <exception>

// Small formatters shared by the recording roads' log lines.
namespace RecordingLogText {

inline QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The shortest decimal text that reads back as the same double; a whole
// number keeps ".0" (3.0, 0.0, 12.5).
inline QString seconds(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n'))
        && !text.contains(QLatin1Char('i')))
        text += QStringLiteral(".0");
    return text;
}

// A socket error by its description, anything else by its message.
inline QString error(const std::exception& error)
{
    if (const auto* socket = dynamic_cast<const WebSocketError*>(&error))
        return socket->errorDescription();
    return QString::fromUtf8(error.what());
}

} // namespace RecordingLogText
