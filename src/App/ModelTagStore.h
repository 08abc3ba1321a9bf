#pragma once

#include "Services/Tags/TagStore.h"

class ModelContext;

// The tag manager's store over the model store's main context: tags are Tag
// entities, records are history records.
class ModelTagStore : public TagStore {
public:
    explicit ModelTagStore(ModelContext& context);

    std::vector<std::shared_ptr<TagItem>> fetchTags() override;
    std::shared_ptr<TagItem> insertTag(const QString& name, bool isAutoTag) override;
    void deleteTag(const std::shared_ptr<TagItem>& tag) override;
    void renameTag(const std::shared_ptr<TagItem>& tag, const QString& name) override;
    std::vector<std::shared_ptr<TaggedRecord>> fetchAllRecords() override;
    void save() override;

private:
    ModelContext& m_context;
};
