#pragma once

#include <QJsonValue>
#include <QVariant>

class JsonWriter;

// One value of the free-form data of telemetry events and breadcrumbs. Holds
// what the caller handed over; conversion happens only when written.
//
// Written as itself: text, signed integers of the platform's ordinary widths
// (int, long, qint64), double and float numbers (floats widened), truth
// values, timestamps (ISO 8601, UTC, whole seconds, "Z"), maps and lists of
// such values to any depth. A number that is not finite and every other kind
// (an empty value, unsigned or narrow integers, bytes, objects) is written as
// null, its key kept.
class AnyCodable {
public:
    AnyCodable() = default;
    explicit AnyCodable(QVariant value)
        : m_value(std::move(value))
    {
    }

    const QVariant& value() const { return m_value; }

    void write(JsonWriter& writer) const;
    static void write(JsonWriter& writer, const QVariant& value);
    // Writes a map as a JSON object.
    static void writeMap(JsonWriter& writer, const QVariantMap& map);

    // Reads one JSON value: text, a 64-bit integer (for whole numbers), a
    // double, a truth value, a map or list of plain values; anything else is
    // the null value. Never fails.
    static AnyCodable read(const QJsonValue& json);

private:
    QVariant m_value;
};
