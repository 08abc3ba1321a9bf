/*
 * Turns the body of an answer into checked values. parse() produces the JSON, the constructor
 * copies an object's entries into a hash under their converted names, and the typed reads go
 * through required(), which settles presence and null before the type is looked at. The optional
 * reads ask has() first and then use the same strict read. Faults leave as JsonReadError, and the
 * hash does not change once the reader is built.
 */
#include "Services/Network/JsonFieldReader.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace {

QString kindName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a Boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

// The three texts go into a single arg() call, so a "%1" inside a field name is not taken for a
// placeholder. Because this never returns, the typed reads need no else after their check.
[[noreturn]] void mismatch(const QString& field, const QString& wanted, const QJsonValue& found)
{
    throw JsonReadError(QStringLiteral("Expected %1 for key \"%2\" but found %3.").arg(wanted, field, kindName(found)));
}

} // namespace

JsonFieldReader::JsonFieldReader(const QJsonValue& value, KeyConversion convert)
{
    if (!value.isObject())
        throw JsonReadError(QStringLiteral("Expected an object but found %1.").arg(kindName(value)));
    const QJsonObject object = value.toObject();
    // An empty conversion keeps the keys as they are. If a conversion maps two keys to one name,
    // insert() replaces the earlier value and the entry visited last is the one the reads see.
    for (auto it = object.begin(); it != object.end(); ++it)
        m_fields.insert(convert ? convert(it.key()) : it.key(), it.value());
}

// Absence and null get separate messages. A null is stopped here, so the typed reads never report
// it as a value of the wrong type.
QJsonValue JsonFieldReader::required(const QString& field) const
{
    const auto it = m_fields.constFind(field);
    if (it == m_fields.constEnd())
        throw JsonReadError(QStringLiteral("No value for key \"%1\".").arg(field));
    if (it->isNull())
        throw JsonReadError(QStringLiteral("Value for key \"%1\" is null.").arg(field));
    return *it;
}

QString JsonFieldReader::string(const QString& field) const
{
    const QJsonValue value = required(field);
    if (!value.isString())
        mismatch(field, QStringLiteral("a string"), value);
    return value.toString();
}

bool JsonFieldReader::boolean(const QString& field) const
{
    const QJsonValue value = required(field);
    if (!value.isBool())
        mismatch(field, QStringLiteral("a Boolean"), value);
    return value.toBool();
}

qint64 JsonFieldReader::integer(const QString& field) const
{
    const QJsonValue value = required(field);
    if (!value.isDouble())
        mismatch(field, QStringLiteral("a whole number"), value);
    // toInteger answers its default when the number is not whole or does not
    // fit in 64 bits; two different defaults tell that apart from a real 0 or 1.
    const qint64 first = value.toInteger(0);
    // 2.5 gives 0 and then 1, so it throws. A real 0 gives 0 both times and is returned; a real 1
    // gives 1 at once and the second call is skipped.
    if (first == 0 && value.toInteger(1) == 1)
        throw JsonReadError(QStringLiteral("Value for key \"%1\" is not a whole 64-bit number.").arg(field));
    return first;
}

double JsonFieldReader::number(const QString& field) const
{
    const QJsonValue value = required(field);
    // Whole numbers pass too, since QJsonValue has one type for all numbers. Infinity and NaN also
    // have that type, hence the extra check.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        mismatch(field, QStringLiteral("a number"), value);
    return value.toDouble();
}

QJsonArray JsonFieldReader::array(const QString& field) const
{
    const QJsonValue value = required(field);
    if (!value.isArray())
        mismatch(field, QStringLiteral("an array"), value);
    return value.toArray();
}

bool JsonFieldReader::has(const QString& field) const
{
    const auto it = m_fields.constFind(field);
    return it != m_fields.constEnd() && !it->isNull();
}

std::optional<QString> JsonFieldReader::optionalString(const QString& field) const
{
    // string() runs only after has() said yes, so its errors for a missing or null key cannot
    // arise here.
    return has(field) ? std::optional(string(field)) : std::nullopt;
}

std::optional<qint64> JsonFieldReader::optionalInteger(const QString& field) const
{
    return has(field) ? std::optional(integer(field)) : std::nullopt;
}

std::optional<QJsonArray> JsonFieldReader::optionalArray(const QString& field) const
{
    return has(field) ? std::optional(array(field)) : std::nullopt;
}

QJsonValue JsonFieldReader::parse(const QByteArray& body)
{
    // Caught before parsing, so that a body of nothing but spaces or line breaks gets its own
    // message instead of a parser error.
    if (body.trimmed().isEmpty())
        throw JsonReadError(QStringLiteral("The answer is empty."));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw JsonReadError(QStringLiteral("The answer is not valid JSON (%1 at offset %2).")
                                .arg(error.errorString())
                                .arg(error.offset));
    // The shape is checked by whoever takes the result: asArray() throws on an object, the
    // constructor on an array.
    if (document.isArray())
        return document.array();
    return document.object();
}

QJsonArray JsonFieldReader::asArray(const QJsonValue& value)
{
    if (!value.isArray())
        throw JsonReadError(QStringLiteral("Expected an array but found %1.").arg(kindName(value)));
    return value.toArray();
}
