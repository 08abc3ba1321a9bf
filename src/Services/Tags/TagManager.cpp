/*
 * Keeps the catalogue of tags in step with the tag names that records carry. The store is the
 * source: changes to the catalogue are written and saved there first, and then loadTags() reads
 * everything again, sorts it, merges duplicates and publishes the list through allTagsChanged.
 * Records refer to tags by name, not by handle, so renaming or deleting a tag also rewrites the
 * records. Names are matched through TagName's rule rather than letter by letter. configure() has
 * to supply a store before tags can be created, renamed or deleted.
 */
#include "Services/Tags/TagManager.h"

#include "Data/Models/TagName.h"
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

// Created at the first call and kept until the process ends. If that call comes from another
// thread, the object is moved to the application's thread, so that its queued events are handled
// there; the move has to be made from the thread that created it.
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

// The manager's list is replaced here, so each replacement is signalled, even by an equal list.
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

// Acts only if the given store is still the current one. After configure(A) and configure(B), a
// late release(A) changes nothing and B stays in use.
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
        // The former list stays in place and no signal is sent.
        return;
    }
    QCollator collator{QLocale()};
    // Sorted by the rules of the user's locale. The sort is stable, so names that compare equal
    // keep the store's order, which also decides which of them survives the merge below.
    std::stable_sort(fetched.begin(), fetched.end(), [&](const auto& a, const auto& b) {
        return collator.compare(a->name(), b->name()) < 0;
    });
    // A store written before tags were one per name may hold the same tag
    // twice (work and Work, #work): the first in the list's order stays, the
    // others go, and the records keep their names, which find it by the same rule.
    QList<std::shared_ptr<TagItem>> tags;
    QSet<QString> keys;
    std::vector<std::shared_ptr<TagItem>> duplicates;
    for (const auto& tag : fetched) {
        const QString key = TagName::key(tag->name());
        if (keys.contains(key)) {
            duplicates.push_back(tag);
            continue;
        }
        keys.insert(key);
        tags.append(tag);
    }
    if (!duplicates.empty()) {
        try {
            for (const auto& tag : duplicates)
                m_store->deleteTag(tag);
            m_store->save();
            appLog(QStringLiteral("[TagManager] Merged %1 tags into the tag of the same name").arg(duplicates.size()),
                LoggingService::Level::info, kCategory);
        } catch (const std::exception& e) {
            logFailure("[TagManager] Failed to delete tag: ", e);
        }
    }
    // Published without the duplicates even if deleting them has failed.
    setAllTags(std::move(tags));
}

std::shared_ptr<TagItem> TagManager::findTag(const QString& name) const
{
    const QString key = TagName::key(name);
    for (const auto& tag : m_allTags) {
        if (TagName::key(tag->name()) == key)
            return tag;
    }
    return nullptr;
}

// Gives the catalogue's spelling if a tag matches, so with a tag Work the input #work yields Work;
// otherwise the cleaned input.
QString TagManager::nameOnRecords(const QString& name) const
{
    if (const auto tag = findTag(name))
        return tag->name();
    return TagName::cleaned(name);
}

// Returns the matching tag if there is one and leaves its automatic flag as it was. Null means no
// store, a name that is empty once cleaned, or a failure in the store.
std::shared_ptr<TagItem> TagManager::createTag(const QString& name, bool isAutoTag)
{
    if (!m_store)
        return nullptr;
    const QString trimmed = TagName::cleaned(name);
    if (trimmed.isEmpty())
        return nullptr;
    if (auto existing = findTag(trimmed))
        return existing;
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
    // Copied now because the records are searched for it after the tag has been deleted.
    const QString name = tag->name();
    try {
        m_store->deleteTag(tag);
        m_store->save();
    } catch (const std::exception& e) {
        logFailure("[TagManager] Failed to delete tag: ", e);
        return;
    }
    // Comes after the saved deletion: if that fails, the records keep their names.
    removeTagFromAllRecords(name);
    loadTags();
}

TagManager::RenameResult TagManager::renameTag(const std::shared_ptr<TagItem>& tag, const QString& newName)
{
    if (!m_store || !tag)
        return RenameResult::failed;
    const QString oldName = tag->name();
    const QString trimmed = TagName::cleaned(newName);
    // An exact comparison, so changing just the case, work to Work, counts as a rename.
    if (trimmed.isEmpty() || trimmed == oldName)
        return RenameResult::unchanged;
    // The list holds its own handles on the tags: the tag itself is the entry with its
    // exact name.
    for (const auto& other : m_allTags) {
        // With the tags Work and Home, renaming Work to home is refused, as Home matches it. The
        // entry for the tag itself is skipped, or a change of case would collide with its own old
        // name.
        if (other != tag && other->name() != oldName && TagName::same(other->name(), trimmed))
            return RenameResult::nameTaken;
    }
    try {
        m_store->renameTag(tag, trimmed);
        m_store->save();
    } catch (const std::exception& e) {
        // Puts the old name back on the handle, which would otherwise keep a name that was not
        // saved.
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
        // A record may carry several spellings of the old name. All are removed and the new name
        // is added once: work and Work both give way to a single Job.
        const QStringList carried = TagName::matching(record->tagNames(), oldName);
        if (carried.isEmpty())
            continue;
        for (const QString& name : carried)
            record->removeTag(name);
        record->addTag(trimmed);
        changed = true;
    }
    if (changed)
        saveContext();
    loadTags();
    return RenameResult::renamed;
}

// Removes every matching spelling and saves once after the last record, not per record.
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
        for (const QString& name : TagName::matching(record->tagNames(), tagName))
            record->removeTag(name);
    }
    try {
        m_store->save();
    } catch (const std::exception&) {
    }
}

// Leaves the catalogue alone: a name without a tag is put on the record in its cleaned form, and
// no tag is created for it.
void TagManager::assignTag(const QString& name, TaggedRecord& record)
{
    if (TagName::cleaned(name).isEmpty() || TagName::contains(record.tagNames(), name))
        return;
    record.addTag(nameOnRecords(name));
    saveContext();
}

void TagManager::removeTag(const QString& name, TaggedRecord& record)
{
    for (const QString& carried : TagName::matching(record.tagNames(), name))
        record.removeTag(carried);
    saveContext();
}

void TagManager::applyAutoTag(TaggedRecord& record)
{
    const auto app = record.sourceApp();
    if (!app || app->isEmpty())
        return;
    const QString lower = app->toLower();
    // These two source names, in any case, stand for no particular application and get no tag.
    if (lower == QLatin1String("external") || lower == QLatin1String("unknown"))
        return;
    if (TagName::cleaned(*app).isEmpty() || TagName::contains(record.tagNames(), *app))
        return;
    // Has to come before nameOnRecords(), which looks in the list that createTag() reloads. The
    // result is not needed: if no tag could be created, the record gets the cleaned name.
    createTag(*app, true);
    // The record carries the name of the tag it files it under, so that the
    // catalogue and the records' names agree.
    record.addTag(nameOnRecords(*app));
    saveContext();
}

// Like applyAutoTag(), but with the name passed in, and without leaving out external and unknown.
void TagManager::applyMeetingAutoTag(TaggedRecord& record, const QString& meetingAppName)
{
    const QString name = TagName::cleaned(meetingAppName);
    if (name.isEmpty() || TagName::contains(record.tagNames(), name))
        return;
    createTag(name, true);
    record.addTag(nameOnRecords(name));
    saveContext();
}

// The overloads for TranscriptionRecord wrap the record in a named adapter, which the reference
// parameter needs, and the adapter's type selects the overload that does the work.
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

// A failed save is logged and not reported to the caller; the change already made to the record
// object is not undone. Without a store nothing is saved.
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
