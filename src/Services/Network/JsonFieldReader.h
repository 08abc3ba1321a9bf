#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

// Why a JSON answer could not be read as the wanted record. The description
// names the key and the kind of fault, never the content of the answer.
class JsonReadError : public std::exception {
public:
    explicit JsonReadError(QString description)
        : m_description(std::move(description))
        , m_utf8(m_description.toUtf8())
    {
    }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// Strict reading of one JSON object: every field asked for must be present,
// not null and of its type (integers whole and within 64 bits). Keys that
// nobody asks for are ignored. An optional key conversion is applied to the
// object's keys before fields are looked up by name. Every failure throws
// JsonReadError.
class JsonFieldReader {
public:
    using KeyConversion = std::function<QString(const QString&)>;

    JsonFieldReader(const QJsonValue& value, KeyConversion convert = {});

    QString string(const QString& field) const;
    bool boolean(const QString& field) const;
    qint64 integer(const QString& field) const;
    double number(const QString& field) const;
    QJsonArray array(const QString& field) const;

    // Whether the key is present with a value other than null.
    bool has(const QString& field) const;
    // The same reads for a key that may be missing or null (nullopt then); a value
    // of another type still throws.
    std::optional<QString> optionalString(const QString& field) const;
    std::optional<qint64> optionalInteger(const QString& field) const;
    std::optional<QJsonArray> optionalArray(const QString& field) const;

    // The whole body as JSON, or JsonReadError.
    static QJsonValue parse(const QByteArray& body);
    // A JSON array, or JsonReadError.
    static QJsonArray asArray(const QJsonValue& value);

private:
    QJsonValue required(const QString& field) const;

    QHash<QString, QJsonValue> m_fields;
};
