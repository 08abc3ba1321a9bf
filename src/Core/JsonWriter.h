#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <vector>

// A compact JSON writer that keeps keys in the order they are written (unlike
// QJsonObject, which sorts them). Strings are escaped as JSON requires; numbers
// are written in their shortest round-trip form; a number that is not finite
// is written as null.
class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // The next value belongs to this key (inside an object).
    JsonWriter& key(const QString& name);

    void value(const QString& text);
    void value(const char* text) { value(QString::fromUtf8(text)); }
    void value(qint64 number);
    void value(int number) { value(qint64(number)); }
    void value(double number);
    void value(bool flag);
    void null();

    // Shorthands for one member.
    void member(const QString& name, const QString& text) { key(name).value(text); }
    void member(const QString& name, qint64 number) { key(name).value(number); }
    void member(const QString& name, bool flag) { key(name).value(flag); }

    QByteArray data() const { return m_out; }

    // ISO 8601 in UTC with whole seconds and "Z": 2026-01-31T09:05:00Z.
    static QString isoTimestamp(const QDateTime& time);
    // The shortest text that reads back to the same double.
    static QByteArray formatDouble(double number);
    // Appends text as a JSON string literal, quotes included.
    static void appendEscaped(QByteArray& out, const QString& text);

private:
    void beforeValue();

    QByteArray m_out;
    std::vector<bool> m_first; // per open container: nothing written in it yet
    bool m_afterKey = false;
};
