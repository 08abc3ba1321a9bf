#pragma once

#include "Data/Persistence/EntitySchema.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <optional>
#include <vector>

class ModelContext;

// Base of every persisted model type. An object holds one value per field of its
// entity schema; it starts with the schema's defaults. It is attached to at most one
// ModelContext, which writes it to the store on save and hands out exactly one object
// per stored row, so two handles on the same record are the same object.
//
// Observation: every read of a field is reported to ObservationTracking, every
// assignment emits fieldChanged(field), also when the value does not change.
class PersistentModel : public QObject {
    Q_OBJECT

public:
    // Tag of the constructor the store uses before it fills in a stored row.
    struct BackingData {};

    ~PersistentModel() override;

    const EntitySchema& entitySchema() const { return *m_schema; }

    // Row key in the store; 0 until the object has been saved once.
    qint64 persistentId() const { return m_persistentId; }
    ModelContext* modelContext() const { return m_context; }
    bool isDeleted() const { return m_deleted; }
    // True while the object holds assignments not yet written to the store.
    bool hasChanges() const { return m_changedFields != 0; }

    // Generic field access by position or by name (views bind to fields this way).
    QVariant value(int field) const;
    void setValue(int field, const QVariant& value);
    QVariant value(const QString& fieldName) const;
    // Returns false when the entity has no such field.
    bool setValue(const QString& fieldName, const QVariant& value);

    // Calls fn after every assignment of the field, while context lives.
    QMetaObject::Connection observe(int field, QObject* context, std::function<void()> fn);

signals:
    // Emitted after every assignment of a field.
    void fieldChanged(int field);

protected:
    explicit PersistentModel(const EntitySchema& schema);

    QString textValue(int field) const { return value(field).toString(); }
    std::optional<QString> optionalText(int field) const;
    qint64 integerValue(int field) const { return value(field).toLongLong(); }
    bool booleanValue(int field) const { return value(field).toBool(); }
    QDateTime dateTimeValue(int field) const { return value(field).toDateTime(); }
    std::optional<QDateTime> optionalDateTime(int field) const;
    std::optional<QByteArray> optionalBytes(int field) const;
    std::optional<double> optionalDouble(int field) const;
    QUuid uuidValue(int field) const { return value(field).toUuid(); }
    QStringList textListValue(int field) const { return value(field).toStringList(); }

    template <class T>
    void setOptional(int field, const std::optional<T>& v)
    {
        setValue(field, v ? QVariant::fromValue(*v) : QVariant());
    }

private:
    friend class ModelContext;

    // Converts an assigned value to the field's in-memory type.
    QVariant normalized(int field, const QVariant& value) const;

    const EntitySchema* m_schema;
    std::vector<QVariant> m_values;
    quint64 m_changedFields = 0;
    qint64 m_persistentId = 0;
    ModelContext* m_context = nullptr;
    bool m_deleted = false;
};
