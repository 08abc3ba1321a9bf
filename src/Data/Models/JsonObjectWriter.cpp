/*
 * Collects members as text without the outer braces, which toJson() adds, so the object can be
 * read after any complete member.
 */
#include "Data/Models/JsonObjectWriter.h"

#include "Core/JsonWriter.h"

#include <QLocale>

#include <cmath>

void JsonObjectWriter::addKey(const QString& key)
{
    // An empty body means this is the first member. Each caller must append a value next.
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
    // Tested before addKey(), so a refused value leaves no key behind.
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
    QByteArray out;
    JsonWriter::appendEscaped(out, text);
    return out;
}
