#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// A stored tag as the tag manager sees it.
class TagItem {
public:
    virtual ~TagItem() = default;
    virtual QString name() const = 0;
    virtual bool isAutoTag() const = 0;
};

// A history record as the tag manager sees it: its source application and the
// tag names it carries.
class TaggedRecord {
public:
    virtual ~TaggedRecord() = default;
    virtual std::optional<QString> sourceApp() const = 0;
    virtual QStringList tagNames() const = 0;
    virtual void addTag(const QString& name) = 0;
    virtual void removeTag(const QString& name) = 0;
};

// The tag manager's seam to the model store (the main context). Fetches and
// save throw a std::exception whose what() describes the failure.
class TagStore {
public:
    virtual ~TagStore() = default;
    virtual std::vector<std::shared_ptr<TagItem>> fetchTags() = 0;
    // A new tag, inserted into the context (stored with the next save).
    virtual std::shared_ptr<TagItem> insertTag(const QString& name, bool isAutoTag) = 0;
    virtual void deleteTag(const std::shared_ptr<TagItem>& tag) = 0;
    // Gives the tag a new name (stored with the next save).
    virtual void renameTag(const std::shared_ptr<TagItem>& tag, const QString& name) = 0;
    // Every history record, of every user, in no order.
    virtual std::vector<std::shared_ptr<TaggedRecord>> fetchAllRecords() = 0;
    virtual void save() = 0;
};
