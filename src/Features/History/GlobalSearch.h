#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class ModelContext;
class TranscriptionRecord;

// The global search over tags and history records (Ctrl+K): what a query finds,
// the excerpt of a record's text, and the highlight that the arrow keys move
// through the tags and then the first records. Main thread only.
class GlobalSearch {
public:
    static constexpr int resultLimit = 20;
    static constexpr int shownRecordLimit = 15;

    // Runs the search for a query as typed: blanks around it are ignored; a blank
    // query clears both lists. Tags whose name contains the text (ignoring case);
    // the newest `resultLimit` records visible to the user whose text contains it.
    // A failed fetch leaves the records empty and the tags listed.
    void search(const QString& query, const QStringList& allTagNames, ModelContext* context,
        const std::optional<QString>& currentUserId);
    void clear();

    const QStringList& matchingTags() const { return m_tags; }
    const std::vector<std::shared_ptr<TranscriptionRecord>>& results() const { return m_results; }
    int shownRecordCount() const;
    // Tags, then the shown records.
    int itemCount() const { return int(m_tags.size()) + shownRecordCount(); }

    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int index);
    // Up and down within the list, no wrapping; nothing with an empty list.
    void moveUp();
    void moveDown();

    // What Return opens: a tag name or a record (neither when nothing is highlighted).
    struct Selection {
        std::optional<QString> tag;
        std::shared_ptr<TranscriptionRecord> record;
    };
    Selection currentSelection() const;

    // The excerpt of a record's text around the first match of the query (ignoring
    // case): 20 characters before, 40 after, "..." where it is cut; without a match
    // the first 80 characters. Characters are grapheme clusters.
    static QString snippet(const QString& text, const QString& query);

private:
    QStringList m_tags;
    std::vector<std::shared_ptr<TranscriptionRecord>> m_results;
    int m_selected = 0;
};
