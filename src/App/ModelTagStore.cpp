/*
 * Presents the model context's tags and transcription records to the tag manager through the
 * manager's own interfaces. Fetching wraps each entity in a small adapter, and deleting or
 * renaming unwraps it again to reach the entity. Changes are made on the context or the entity and
 * are written by a separate call of save.
 */
#include "App/ModelTagStore.h"

#include "Data/Models/Tag.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Tags/TaggedTranscriptionRecord.h"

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

// Keeps the fetched record alive for as long as the tag manager holds it.
struct OwnedRecord {
    std::shared_ptr<TranscriptionRecord> record;
};

// The order of the bases matters: the owning base is initialised first, so the record is in place
// when the second base is constructed from it, and it is released last. Swapping the two would
// dereference a pointer that does not exist yet.
class StoredRecord : private OwnedRecord, public TaggedTranscriptionRecord {
public:
    explicit StoredRecord(std::shared_ptr<TranscriptionRecord> r)
        : OwnedRecord {std::move(r)}
        , TaggedTranscriptionRecord(*record)
    {
    }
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
    // Only tags wrapped by this store carry an entity. A null pointer or another kind of tag item
    // is passed over without an error, here and in renameTag.
    if (auto stored = std::dynamic_pointer_cast<StoredTag>(tag))
        m_context.remove(stored->tag());
}

void ModelTagStore::renameTag(const std::shared_ptr<TagItem>& tag, const QString& name)
{
    if (auto stored = std::dynamic_pointer_cast<StoredTag>(tag))
        stored->tag()->setName(name);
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
