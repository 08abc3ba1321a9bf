#include "Data/Models/JsonObjectWriter.h"

#include <QLocale>

#include <cmath>

void JsonObjectWriter::addKey(const QString& key)
{
    if (!m_body.isEmpty())
        m_body += ',';
    m_body += quote(key);
    m_body += ':';
}

void JsonObjectWriter::addString(const QString& key, const QString& value)
{
    addKey(key);
    m_body += quote(value);
}

bool JsonObjectWriter::addNumber(const QString& key, double value)
{
    if (!std::isfinite(value))
        return false;
    addKey(key);
    m_body += number(value);
    return true;
}

void JsonObjectWriter::addInteger(const QString& key, qint64 value)
{
    addKey(key);
    m_body += QByteArray::number(value);
}

QByteArray JsonObjectWriter::number(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

QByteArray JsonObjectWriter::quote(const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}
