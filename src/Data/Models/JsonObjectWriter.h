#pragma once

#include <QByteArray>
#include <QString>

// Writes one compact JSON object with its members in the order they are added (the
// order the stored formats define), which QJsonObject cannot keep.
class JsonObjectWriter {
public:
    void addString(const QString& key, const QString& value);
    // Returns false (and writes nothing) for a value JSON cannot hold: NaN or infinity.
    bool addNumber(const QString& key, double value);
    void addInteger(const QString& key, qint64 value);

    QByteArray toJson() const { return '{' + m_body + '}'; }

    // A JSON string literal of text, quotes included.
    static QByteArray quote(const QString& text);
    // A double in its shortest form that reads back as the same value.
    static QByteArray number(double value);

private:
    void addKey(const QString& key);
    QByteArray m_body;
};
