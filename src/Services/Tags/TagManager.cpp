#include "Services/Tags/TagManager.h"

#include "Services/Logging/LoggingService.h"
#include "Services/Tags/TaggedTranscriptionRecord.h"

#include <QCollator>
#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <exception>

namespace {

const QString kCategory = QStringLiteral("Tags");

void logFailure(const char* text, const std::exception& e)
{
    appLog(QString::fromUtf8(text) + QString::fromUtf8(e.what()), LoggingService::Level::error, kCategory);
}

} // namespace

TagManager& TagManager::shared()
{
    static TagManager* instance = [] {
        auto* m = new TagManager;
        if (auto* app = QCoreApplication::instance())
            m->moveToThread(app->thread());
        return m;
    }();
    return *instance;
}

TagManager::TagManager(QObject* parent)
    : QObject(parent)
{
}

void TagManager::setAllTags(QList<std::shared_ptr<TagItem>> tags)
{
    m_allTags = std::move(tags);
    emit allTagsChanged();
}

void TagManager::configure(std::shared_ptr<TagStore> store)
{
    m_store = std::move(store);
    loadTags();
}

void TagManager::release(const TagStore* store)
{
    if (!store || m_store.get() != store)
        return;
    m_store.reset();
    setAllTags({});
}

void TagManager::loadTags()
{
    if (!m_store)
        return;
    std::vector<std::shared_ptr<TagItem>> fetched;
    try {
        fetched = m_store->fetchTags();
    } catch (const std::exception& e) {
        logFailure("[TagManager] Failed to fetch tags: ", e);
        return;
    }
    QCollator collator{QLocale()};
    std::stable_sort(fetched.begin(), fetched.end(), [&](const auto& a, const auto& b) {
        return collator.compare(a->name(), b->name()) < 0;
    });
    setAllTags(QList<std::shared_ptr<TagItem>>(fetched.begin(), fetched.end()));
}

std::shared_ptr<TagItem> TagManager::createTag(const QString& name, bool isAutoTag)
{
    if (!m_store)
        return nullptr;
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return nullptr;
    const QString lower = trimmed.toLower();
    for (const auto& tag : m_allTags) {
        if (tag->name().toLower() == lower)
            return tag;
    }
    std::shared_ptr<TagItem> tag;
    try {
        tag = m_store->insertTag(trimmed, isAutoTag);
        m_store->save();
    } catch (const std::exception& e) {
        logFailure("[TagManager] Failed to create tag: ", e);
        return nullptr;
    }
    loadTags();
    return tag;
}

void TagManager::deleteTag(const std::shared_ptr<TagItem>& tag)
{
    if (!m_store || !tag)
        return;
    const QString name = tag->name();
    try {
        m_store->deleteTag(tag);
        m_store->save();
    } catch (const std::exception& e) {
        logFailure("[TagManager] Failed to delete tag: ", e);
        return;
    }
    removeTagFromAllRecords(name);
    loadTags();
}

TagManager::RenameResult TagManager::renameTag(const std::shared_ptr<TagItem>& tag, const QString& newName)
{
    if (!m_store || !tag)
        return RenameResult::failed;
    const QString oldName = tag->name();
    const QString trimmed = newName.trimmed();
    if (trimmed.isEmpty() || trimmed == oldName)
        return RenameResult::unchanged;
    const QString lower = trimmed.toLower();
    // The list holds its own handles on the tags: the tag itself is the entry with its
    // exact name.
    for (const auto& other : m_allTags) {
        if (other != tag && other->name() != oldName && other->name().toLower() == lower)
            return RenameResult::nameTaken;
    }
    try {
        m_store->renameTag(tag, trimmed);
        m_store->save();
    } catch (const std::exception& e) {
        m_store->renameTag(tag, oldName);
        logFailure("[TagManager] Failed to rename tag: ", e);
        return RenameResult::failed;
    }
    std::vector<std::shared_ptr<TaggedRecord>> records;
    try {
        records = m_store->fetchAllRecords();
    } catch (const std::exception& e) {
        logFailure("[TagManager] Failed to fetch records for a rename: ", e);
    }
    bool changed = false;
    for (const auto& record : records) {
        if (!record->tagNames().contains(oldName))
            continue;
        record->removeTag(oldName);
        record->addTag(trimmed);
        changed = true;
    }
    if (changed)
        saveContext();
    loadTags();
    return RenameResult::renamed;
}

void TagManager::removeTagFromAllRecords(const QString& tagName)
{
    if (!m_store)
        return;
    std::vector<std::shared_ptr<TaggedRecord>> records;
    try {
        records = m_store->fetchAllRecords();
    } catch (const std::exception&) {
        return;
    }
    for (const auto& record : records) {
        if (record->tagNames().contains(tagName))
            record->removeTag(tagName);
    }
    try {
        m_store->save();
    } catch (const std::exception&) {
    }
}

void TagManager::assignTag(const QString& name, TaggedRecord& record)
{
    record.addTag(name);
    saveContext();
}

void TagManager::removeTag(const QString& name, TaggedRecord& record)
{
    record.removeTag(name);
    saveContext();
}

void TagManager::applyAutoTag(TaggedRecord& record)
{
    const auto app = record.sourceApp();
    if (!app || app->isEmpty())
        return;
    const QString lower = app->toLower();
    if (lower == QLatin1String("external") || lower == QLatin1String("unknown"))
        return;
    if (record.tagNames().contains(*app))
        return;
    createTag(*app, true);
    record.addTag(*app);
    saveContext();
}

void TagManager::applyMeetingAutoTag(TaggedRecord& record, const QString& meetingAppName)
{
    const QString name = meetingAppName.trimmed();
    if (name.isEmpty())
        return;
    if (record.tagNames().contains(name))
        return;
    createTag(name, true);
    record.addTag(name);
    saveContext();
}

void TagManager::assignTag(const QString& name, TranscriptionRecord& record)
{
    TaggedTranscriptionRecord tagged(record);
    assignTag(name, tagged);
}

void TagManager::removeTag(const QString& name, TranscriptionRecord& record)
{
    TaggedTranscriptionRecord tagged(record);
    removeTag(name, tagged);
}

void TagManager::applyAutoTag(TranscriptionRecord& record)
{
    TaggedTranscriptionRecord tagged(record);
    applyAutoTag(tagged);
}

void TagManager::applyMeetingAutoTag(TranscriptionRecord& record, const QString& meetingAppName)
{
    TaggedTranscriptionRecord tagged(record);
    applyMeetingAutoTag(tagged, meetingAppName);
}

void TagManager::saveContext()
{
    if (!m_store)
        return;
    try {
        m_store->save();
    } catch (const std::exception& e) {
        logFailure("[TagManager] Failed to save context: ", e);
    }
}
