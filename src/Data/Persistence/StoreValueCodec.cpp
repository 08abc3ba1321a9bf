/*
 * Converts field values between their in-memory form and what an SQLite column holds, choosing by
 * field type and keeping no state. The three functions must agree on each type: the column
 * declared for it, the value written and the value read back. An absent value is written as NULL,
 * whereas an empty text, byte array or list is written as a real value, so the column keeps the
 * two apart.
 */
#include "Data/Persistence/StoreValueCodec.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <cmath>

namespace {

// Seconds between 1970-01-01 and 2001-01-01 (UTC).
constexpr qint64 kReferenceDateOffsetMs = 978307200000LL;

// Qt binds a null QString as SQL NULL; a present empty text must stay ''.
QString nonNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

namespace StoreValueCodec {

QString columnType(FieldType type)
{
    switch (type) {
    case FieldType::Uuid:
    case FieldType::Bytes:
        return QStringLiteral("BLOB");
    case FieldType::Text:
    case FieldType::TextList:
        return QStringLiteral("VARCHAR");
    case FieldType::Integer:
    case FieldType::Boolean:
        return QStringLiteral("INTEGER");
    case FieldType::Double:
    case FieldType::DateTime:
        return QStringLiteral("REAL");
    }
    return QStringLiteral("BLOB");
}

QVariant toStore(FieldType type, const QVariant& value)
{
    if (!value.isValid()) {
        switch (type) {
        case FieldType::Integer:
        case FieldType::Boolean:
            return QVariant(QMetaType::fromType<qint64>());
        case FieldType::Double:
        case FieldType::DateTime:
            return QVariant(QMetaType::fromType<double>());
        case FieldType::Uuid:
        case FieldType::Bytes:
            return QVariant(QMetaType::fromType<QByteArray>());
        default:
            return QVariant(QMetaType::fromType<QString>());
        }
    }
    switch (type) {
    case FieldType::Uuid:
        return QVariant(value.toUuid().toRfc4122());
    case FieldType::Text:
        return QVariant(nonNull(value.toString()));
    case FieldType::Integer:
        return QVariant(qint64(value.toLongLong()));
    case FieldType::Boolean:
        return QVariant(qint64(value.toBool() ? 1 : 0));
    case FieldType::Double:
        return QVariant(value.toDouble());
    case FieldType::DateTime: {
        const QDateTime dt = value.toDateTime();
        // Dates before 2001 come out negative, and milliseconds become the fraction: 978307201500
        // ms since 1970 gives 1500 / 1000.0 = 1.5.
        return QVariant(double(dt.toMSecsSinceEpoch() - kReferenceDateOffsetMs) / 1000.0);
    }
    case FieldType::Bytes: {
        const QByteArray bytes = value.toByteArray();
        // A null byte array would be bound as NULL and read back as absent, so it is replaced by
        // an empty one that is not null.
        return QVariant(bytes.isNull() ? QByteArray("", 0) : bytes);
    }
    case FieldType::TextList:
        // An empty list is written as [], which keeps it distinct from an absent one.
        return QVariant(QString::fromUtf8(
            QJsonDocument(QJsonArray::fromStringList(value.toStringList())).toJson(QJsonDocument::Compact)));
    }
    return value;
}

QVariant fromStore(FieldType type, const QVariant& stored)
{
    if (stored.isNull())
        return QVariant();
    switch (type) {
    case FieldType::Uuid: {
        const QByteArray bytes = stored.toByteArray();
        // The length tells the two forms apart: a blob has 16 bytes, a UUID written out as text
        // has more. Text that does not parse gives a null UUID.
        if (bytes.size() == 16)
            return QVariant::fromValue(QUuid::fromRfc4122(bytes));
        return QVariant::fromValue(QUuid::fromString(stored.toString()));
    }
    case FieldType::Text:
        return QVariant(stored.toString());
    case FieldType::Integer:
        return QVariant(qint64(stored.toLongLong()));
    case FieldType::Boolean:
        return QVariant(stored.toLongLong() != 0);
    case FieldType::Double:
        return QVariant(stored.toDouble());
    case FieldType::DateTime: {
        const double seconds = stored.toDouble();
        // Infinity and NaN have no millisecond value to round to; they read as absent, like NULL.
        if (!std::isfinite(seconds))
            return QVariant();
        // Rounds because the product can land just below a whole millisecond, where truncation
        // would lose one. For 1.5 this gives 1500 + 978307200000.
        return QVariant(QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)) + kReferenceDateOffsetMs,
                                                       Qt::UTC));
    }
    case FieldType::Bytes:
        return QVariant(stored.toByteArray());
    case FieldType::TextList: {
        const QJsonDocument doc = QJsonDocument::fromJson(stored.toByteArray());
        QStringList list;
        // Content that is not a JSON array gives an empty list; an element that is not a string
        // becomes an empty text, so the others keep their positions.
        for (const QJsonValue& v : doc.array())
            list << v.toString();
        return QVariant(list);
    }
    }
    return stored;
}

} // namespace StoreValueCodec
