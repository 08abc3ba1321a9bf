#pragma once

#include "Data/Persistence/PersistentModel.h"

#include <memory>

// A named tag: the vocabulary the user files history records under. Records keep tag
// names, not references to tags; uniqueness of names is the tag manager's rule, not
// the store's.
class Tag : public PersistentModel {
    Q_OBJECT

public:
    enum Field { IdField, NameField, IsAutoTagField, CreatedAtField };

    // A new tag, not yet in a context: a fresh id, the name unchanged (not trimmed), and
    // the current time.
    Tag(const QString& name, bool isAutoTag);
    explicit Tag(BackingData);

    static std::shared_ptr<Tag> make(const QString& name, bool isAutoTag)
    {
        return std::make_shared<Tag>(name, isAutoTag);
    }

    static const EntitySchema& schemaMetadata();

    QUuid id() const { return uuidValue(IdField); }
    void setId(const QUuid& v) { setValue(IdField, QVariant::fromValue(v)); }
    QString name() const { return textValue(NameField); }
    void setName(const QString& v) { setValue(NameField, QVariant(v)); }
    bool isAutoTag() const { return booleanValue(IsAutoTagField); }
    void setIsAutoTag(bool v) { setValue(IsAutoTagField, QVariant(v)); }
    QDateTime createdAt() const { return dateTimeValue(CreatedAtField); }
    void setCreatedAt(const QDateTime& v) { setValue(CreatedAtField, QVariant(v)); }
};
