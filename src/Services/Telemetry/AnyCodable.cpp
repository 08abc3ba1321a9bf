/*
 * Turns free-form variant data into JSON and back. Writing picks the form by the variant's type id
 * and recurses through maps and lists; reading mirrors it and builds plain variants from the
 * innermost values outwards. A round trip does not keep every type: a timestamp comes back as
 * text, a whole double as a 64-bit integer.
 */
#include "Services/Telemetry/AnyCodable.h"

#include "Core/JsonWriter.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

void AnyCodable::write(JsonWriter& writer) const
{
    write(writer, m_value);
}

void AnyCodable::writeMap(JsonWriter& writer, const QVariantMap& map)
{
    writer.beginObject();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        writer.key(it.key());
        write(writer, it.value());
    }
    writer.endObject();
}

void AnyCodable::write(JsonWriter& writer, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        writer.value(value.toString());
        return;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        writer.value(value.toLongLong());
        return;
    case QMetaType::Double:
        writer.value(value.toDouble());
        return;
    case QMetaType::Float:
        writer.value(double(value.value<float>()));
        return;
    case QMetaType::Bool:
        writer.value(value.toBool());
        return;
    case QMetaType::QDateTime:
        writer.value(JsonWriter::isoTimestamp(value.toDateTime()));
        return;
    case QMetaType::QVariantMap:
        writeMap(writer, value.toMap());
        return;
    case QMetaType::QVariantHash: {
        // A hash has no stable order. Copying it into a map sorts the keys, so equal data gives
        // equal JSON.
        const QVariantHash hash = value.toHash();
        QVariantMap map;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            map.insert(it.key(), it.value());
        writeMap(writer, map);
        return;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        writer.beginArray();
        for (const QVariant& element : value.toList())
            write(writer, element);
        writer.endArray();
        return;
    }
    // writeMap() has already written the key, so some value must follow or the object would be
    // malformed.
    default:
        writer.null();
        return;
    }
}

AnyCodable AnyCodable::read(const QJsonValue& json)
{
    switch (json.type()) {
    case QJsonValue::String:
        return AnyCodable(json.toString());
    case QJsonValue::Double: {
        const double number = json.toDouble();
        // 3.0 becomes the integer 3, while 3.5 and 1e19 stay doubles. The bound lies just below
        // 2^63 (about 9.22e18), which keeps the cast to qint64 in range. toInteger() returns a
        // stored integer exactly, where the double would round 9007199254740993.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18)
            return AnyCodable(QVariant::fromValue<qint64>(json.toInteger(qint64(number))));
        return AnyCodable(number);
    }
    case QJsonValue::Bool:
        return AnyCodable(json.toBool());
    case QJsonValue::Object: {
        QVariantMap map;
        const QJsonObject object = json.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), read(it.value()).value());
        return AnyCodable(map);
    }
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& element : json.toArray())
            list.append(read(element).value());
        return AnyCodable(list);
    }
    default:
        return AnyCodable();
    }
}
