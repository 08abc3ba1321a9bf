/*
 * Appends JSON text straight to one byte buffer, with a stack holding one flag per open container
 * to place commas. Each value, key and opening bracket goes through beforeValue() first. Nesting
 * is not checked: the caller must pair every begin with its end and write a value after each key.
 */
#include "Core/JsonWriter.h"

#include <QLocale>

#include <cmath>

void JsonWriter::beforeValue()
{
    // A value after a key needs no comma, as key() has dealt with it. Writing a=1 then b=2 in an
    // object gives {"a":1,"b":2}: only the second key finds the flag false and adds a comma.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back())
            m_out += ',';
        m_first.back() = false;
    }
}

void JsonWriter::beginObject()
{
    beforeValue();
    m_out += '{';
    m_first.push_back(true);
}

void JsonWriter::endObject()
{
    m_out += '}';
    m_first.pop_back();
}

void JsonWriter::beginArray()
{
    beforeValue();
    m_out += '[';
    m_first.push_back(true);
}

void JsonWriter::endArray()
{
    m_out += ']';
    m_first.pop_back();
}

JsonWriter& JsonWriter::key(const QString& name)
{
    beforeValue();
    appendEscaped(m_out, name);
    m_out += ':';
    m_afterKey = true;
    return *this;
}

void JsonWriter::value(const QString& text)
{
    beforeValue();
    appendEscaped(m_out, text);
}

void JsonWriter::value(qint64 number)
{
    beforeValue();
    m_out += QByteArray::number(number);
}

void JsonWriter::value(double number)
{
    beforeValue();
    // JSON has no notation for infinity or NaN.
    m_out += std::isfinite(number) ? formatDouble(number) : QByteArrayLiteral("null");
}

void JsonWriter::value(bool flag)
{
    beforeValue();
    m_out += flag ? "true" : "false";
}

void JsonWriter::null()
{
    beforeValue();
    m_out += "null";
}

QString JsonWriter::isoTimestamp(const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    // Fractions of a second are cut off, not rounded: 09:05:00.900 becomes 09:05:00Z.
    return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QLatin1Char('Z');
}

QByteArray JsonWriter::formatDouble(double number)
{
    return QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
}

void JsonWriter::appendEscaped(QByteArray& out, const QString& text)
{
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the control
        // character test below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}
