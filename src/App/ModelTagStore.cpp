#include "App/ModelTagStore.h"

#include "Data/Models/Tag.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"

namespace {

class StoredTag : public TagItem {
public:
    explicit StoredTag(std::shared_ptr<Tag> tag)
        : m_tag(std::move(tag))
    {
    }
    QString name() const override { return m_tag->name(); }
    bool isAutoTag() const override { return m_tag->isAutoTag(); }
    const std::shared_ptr<Tag>& tag() const { return m_tag; }

private:
    std::shared_ptr<Tag> m_tag;
};

class StoredRecord : public TaggedRecord {
public:
    explicit StoredRecord(std::shared_ptr<TranscriptionRecord> record)
        : m_record(std::move(record))
    {
    }
    std::optional<QString> sourceApp() const override { return m_record->sourceApp(); }
    QStringList tagNames() const override { return m_record->tagNames(); }
    void addTag(const QString& name) override { m_record->addTag(name); }
    void removeTag(const QString& name) override { m_record->removeTag(name); }

private:
    std::shared_ptr<TranscriptionRecord> m_record;
};

} // namespace

ModelTagStore::ModelTagStore(ModelContext& context)
    : m_context(context)
{
}

std::vector<std::shared_ptr<TagItem>> ModelTagStore::fetchTags()
{
    std::vector<std::shared_ptr<TagItem>> tags;
    for (auto& tag : m_context.fetch<Tag>())
        tags.push_back(std::make_shared<StoredTag>(tag));
    return tags;
}

std::shared_ptr<TagItem> ModelTagStore::insertTag(const QString& name, bool isAutoTag)
{
    auto tag = Tag::make(name, isAutoTag);
    m_context.insert(tag);
    return std::make_shared<StoredTag>(tag);
}

void ModelTagStore::deleteTag(const std::shared_ptr<TagItem>& tag)
{
    if (auto stored = std::dynamic_pointer_cast<StoredTag>(tag))
        m_context.remove(stored->tag());
}

std::vector<std::shared_ptr<TaggedRecord>> ModelTagStore::fetchAllRecords()
{
    std::vector<std::shared_ptr<TaggedRecord>> records;
    for (auto& record : m_context.fetch<TranscriptionRecord>())
        records.push_back(std::make_shared<StoredRecord>(record));
    return records;
}

void ModelTagStore::save()
{
    m_context.save();
}
