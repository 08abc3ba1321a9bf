#pragma once

#include "Data/Models/TagName.h"
#include "Services/Tags/TagStore.h"

#include <QList>
#include <QObject>
#include <QSet>

class TranscriptionRecord;

// The process-wide service over the stored tags: the list for the views,
// find-or-create, deletion with removal from every record, tagging records by
// hand and automatically, and filtering by tags. There is one tag per name
// (TagName: ignoring letter case and a leading "#"); a record carries a tag
// under the catalogue's name for it, and names already on records are found
// by the same rule. Main thread only.
class TagManager : public QObject {
    Q_OBJECT
public:
    static TagManager& shared();

    explicit TagManager(QObject* parent = nullptr);

    // Every stored tag, ordered by name under the current locale's collation.
    const QList<std::shared_ptr<TagItem>>& allTags() const { return m_allTags; }
    void setAllTags(QList<std::shared_ptr<TagItem>> tags);

    // Keeps the store and loads the tags.
    void configure(std::shared_ptr<TagStore> store);
    // Lets go of the store (and its tags) when it is still the one kept: the
    // owner of the data under it is going away.
    void release(const TagStore* store);
    bool isConfigured() const { return m_store != nullptr; }

    // Reads the catalogue; tags of the same name stored twice by an older
    // version are merged into the first.
    void loadTags();
    // The catalogue's tag of that name, if any.
    std::shared_ptr<TagItem> findTag(const QString& name) const;
    // The name a record carries for the tag `name`: the catalogue's, else the
    // cleaned name.
    QString nameOnRecords(const QString& name) const;
    // The tag of that name, or a new one stored under the cleaned name;
    // nullptr for a blank name, before configure(), or when saving fails.
    std::shared_ptr<TagItem> createTag(const QString& name, bool isAutoTag);
    // Deletes the tag and takes it off every record, in whichever letter case
    // a record carries it.
    void deleteTag(const std::shared_ptr<TagItem>& tag);
    enum class RenameResult { renamed, unchanged, nameTaken, failed };
    // Renames the tag to the cleaned name and, on every record that carries the
    // tag, replaces it by the new name (the records are stamped for sync).
    // A blank or identical name changes nothing; a name another tag holds, in any
    // letter case, is refused. A failed save is taken back in the tag and logged.
    RenameResult renameTag(const std::shared_ptr<TagItem>& tag, const QString& newName);
    // Puts the tag on the record (under the catalogue's name) unless it has it.
    void assignTag(const QString& name, TaggedRecord& record);
    // Takes the tag off the record, in whichever letter case it carries it.
    void removeTag(const QString& name, TaggedRecord& record);
    // Tags the record with its source application (not "external"/"unknown").
    void applyAutoTag(TaggedRecord& record);
    // Tags the record with the meeting application.
    void applyMeetingAutoTag(TaggedRecord& record, const QString& meetingAppName);

    // The same operations on a history record of the model store.
    void assignTag(const QString& name, TranscriptionRecord& record);
    void removeTag(const QString& name, TranscriptionRecord& record);
    void applyAutoTag(TranscriptionRecord& record);
    void applyMeetingAutoTag(TranscriptionRecord& record, const QString& meetingAppName);

    // The records that carry every tag of tags, in order; all of them when
    // tags is empty. R is a pointer-like handle with tagNames().
    template <class R>
    static QList<R> filterRecords(const QList<R>& records, const QSet<QString>& tags)
    {
        if (tags.isEmpty())
            return records;
        QList<R> out;
        for (const R& record : records) {
            const QStringList names = record->tagNames();
            bool all = true;
            for (const QString& tag : tags) {
                if (!TagName::contains(names, tag)) {
                    all = false;
                    break;
                }
            }
            if (all)
                out.append(record);
        }
        return out;
    }

signals:
    void allTagsChanged();

private:
    void removeTagFromAllRecords(const QString& tagName);
    void saveContext();

    QList<std::shared_ptr<TagItem>> m_allTags;
    std::shared_ptr<TagStore> m_store;
};
