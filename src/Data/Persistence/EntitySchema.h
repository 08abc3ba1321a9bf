#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

class PersistentModel;

// Storage type of a persisted field. In memory a field holds a QVariant of the
// matching Qt type (QUuid, QString, qint64, bool, double, QDateTime (UTC),
// QByteArray, QStringList); an optional field that is absent holds an invalid QVariant.
enum class FieldType {
    Uuid,
    Text,
    Integer,
    Boolean,
    Double,
    DateTime,
    Bytes,
    TextList,
};

// One persisted field of an entity: its name, type, default and, where the field was
// stored under another name by an earlier version, that earlier name.
struct PropertyDescription {
    QString name;
    FieldType type = FieldType::Text;
    bool optional = false;
    // The value a new object starts with, and the value a stored row without a value for
    // the field reads. Not set for optional fields (they start absent).
    std::function<QVariant()> defaultValue;
    // Earlier stored field name; a store that still holds this column is upgraded so
    // that its values show under `name`.
    QString originalName;
    // Marked for the desktop search index; here it only asks the store for an index.
    bool searchIndexed = false;
    // Text kept in the store's trigram index, so that contains() on it reads only the
    // rows that can match (FetchDescriptor.h, SearchIndex).
    bool textIndexed = false;

    QString columnName() const { return columnNameFor(name); }
    QVariant makeDefault() const { return defaultValue ? defaultValue() : QVariant(); }

    // Column of a field name in the store file: "Z" and the name in upper case.
    static QString columnNameFor(const QString& fieldName) { return QStringLiteral("Z") + fieldName.toUpper(); }
};

// The schema description of one model type.
struct EntitySchema {
    QString entityName;
    std::vector<PropertyDescription> properties;
    // Indexes the store keeps to answer the usual fetches quickly: each is a list of
    // field names; a name may end in " DESC".
    std::vector<QStringList> indexes;
    // Builds an empty object of the type, as the store does before it fills in a row.
    std::function<std::shared_ptr<PersistentModel>()> makeEmpty;

    QString tableName() const { return QStringLiteral("Z") + entityName.toUpper(); }
    int indexOf(const QString& fieldName) const
    {
        for (size_t i = 0; i < properties.size(); ++i) {
            if (properties[i].name == fieldName)
                return int(i);
        }
        return -1;
    }
};

// The store's schema: its model types, in order, and a version.
struct Schema {
    std::vector<const EntitySchema*> entities;
    QString version;
};
