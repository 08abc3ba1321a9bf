/*
 * Keeps one record's field values in schema order, so a field's index addresses its value, its
 * property and its change bit alike. Reads go through value(int), which reports them to
 * ObservationTracking; writes go through setValue(int), which converts the value, marks the field,
 * tells the context and then signals. The name-based and optional forms build on these two.
 */
#include "Data/Persistence/PersistentModel.h"

#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/ObservationTracking.h"

PersistentModel::PersistentModel(const EntitySchema& schema)
    : m_schema(&schema)
{
    // Each field takes one bit of a 64-bit change mask, so the highest usable index is 63.
    Q_ASSERT(schema.properties.size() <= 64);
    m_values.reserve(schema.properties.size());
    for (const auto& property : schema.properties)
        m_values.push_back(property.makeDefault());
}

PersistentModel::~PersistentModel() = default;

QVariant PersistentModel::value(int field) const
{
    ObservationTracking::recordAccess(this, field);
    return m_values.at(size_t(field));
}

void PersistentModel::setValue(int field, const QVariant& value)
{
    // There is no comparison with the old value: assigning an equal one still marks the field and
    // signals. Field 3, for example, sets bit value 8.
    m_values.at(size_t(field)) = normalized(field, value);
    m_changedFields |= (quint64(1) << field);
    if (m_context)
        m_context->noteChanged(this);
    // Comes last, so a handler that reads the field sees the new value.
    emit fieldChanged(field);
}

QVariant PersistentModel::value(const QString& fieldName) const
{
    const int field = m_schema->indexOf(fieldName);
    // An unknown name gives the same invalid QVariant as an absent optional field, and records no
    // read.
    return field < 0 ? QVariant() : value(field);
}

bool PersistentModel::setValue(const QString& fieldName, const QVariant& v)
{
    const int field = m_schema->indexOf(fieldName);
    if (field < 0)
        return false;
    setValue(field, v);
    return true;
}

QMetaObject::Connection PersistentModel::observe(int field, QObject* context, std::function<void()> fn)
{
    return connect(this, &PersistentModel::fieldChanged, context, [field, fn = std::move(fn)](int changed) {
        if (changed == field)
            fn();
    });
}

std::optional<QString> PersistentModel::optionalText(int field) const
{
    // Only an invalid QVariant counts as absent; an empty string is returned as a present value.
    const QVariant v = value(field);
    return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<QDateTime> PersistentModel::optionalDateTime(int field) const
{
    const QVariant v = value(field);
    return v.isValid() ? std::optional<QDateTime>(v.toDateTime()) : std::nullopt;
}

std::optional<QByteArray> PersistentModel::optionalBytes(int field) const
{
    const QVariant v = value(field);
    return v.isValid() ? std::optional<QByteArray>(v.toByteArray()) : std::nullopt;
}

std::optional<double> PersistentModel::optionalDouble(int field) const
{
    const QVariant v = value(field);
    return v.isValid() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

// Converts a value to the type its field declares, so an integer field given the text "42" stores
// the qint64 42, and text that is no number becomes 0.
QVariant PersistentModel::normalized(int field, const QVariant& v) const
{
    const PropertyDescription& property = m_schema->properties.at(size_t(field));
    if (!v.isValid()) {
        // Only optional fields can be absent; a required one falls back to its default.
        return property.optional ? QVariant() : property.makeDefault();
    }
    switch (property.type) {
    case FieldType::Uuid:
        return QVariant::fromValue(v.toUuid());
    case FieldType::Text:
        return QVariant(v.toString());
    case FieldType::Integer:
        return QVariant(qint64(v.toLongLong()));
    case FieldType::Boolean:
        return QVariant(v.toBool());
    case FieldType::Double:
        return QVariant(v.toDouble());
    case FieldType::DateTime:
        // Keeps the instant and changes only its expression: 14:00 at UTC+2 is stored as 12:00
        // UTC.
        return QVariant(v.toDateTime().toUTC());
    case FieldType::Bytes:
        return QVariant(v.toByteArray());
    case FieldType::TextList:
        return QVariant(v.toStringList());
    }
    return v;
}
