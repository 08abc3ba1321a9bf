/*
 * Gives the tag model its stored shape and its two ways of being built. Both constructors hand the
 * same shared schema to the base class; the public one then fills all four fields through the
 * setters.
 */
#include "Data/Models/Tag.h"

#include "Async/Clock.h"

const EntitySchema& Tag::schemaMetadata()
{
    // Built once, on first use. The default functions run per call, so each default id is a new
    // UUID.
    static const EntitySchema schema{
        QStringLiteral("Tag"),
        {
            {QStringLiteral("id"), FieldType::Uuid, false, [] { return QVariant::fromValue(QUuid::createUuid()); }, QString(), false},
            {QStringLiteral("name"), FieldType::Text, false, [] { return QVariant(QString()); }, QString(), false},
            {QStringLiteral("isAutoTag"), FieldType::Boolean, false, [] { return QVariant(false); }, QString(), false},
            {QStringLiteral("createdAt"), FieldType::DateTime, false, [] { return QVariant(Clock::shared().wallNow().toUTC()); }, QString(), false},
        },
        {},
        [] { return std::make_shared<Tag>(BackingData{}); },
    };
    return schema;
}

Tag::Tag(BackingData)
    : PersistentModel(schemaMetadata())
{
}

Tag::Tag(const QString& name, bool isAutoTag)
    : PersistentModel(schemaMetadata())
{
    setId(QUuid::createUuid());
    setName(name);
    setIsAutoTag(isAutoTag);
    setCreatedAt(Clock::shared().wallNow());
}
