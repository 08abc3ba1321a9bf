/*
 * Finds tags and records for a query and keeps one highlight index that runs over both lists as if
 * they were one, tags first. search() replaces both lists and puts the index back to 0; the move
 * and set methods keep it within itemCount(), and currentSelection() turns it back into a tag or a
 * record. snippet() uses none of this state.
 */
#include "Features/History/GlobalSearch.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Features/History/HistoryFilter.h"

#include <QTextBoundaryFinder>

#include <algorithm>

void GlobalSearch::clear()
{
    m_tags.clear();
    m_results.clear();
    m_selected = 0;
}

void GlobalSearch::search(const QString& query, const QStringList& allTagNames, ModelContext* context,
    const std::optional<QString>& currentUserId)
{
    // Comes before the early returns, so a blank query or a missing context cannot leave results
    // of the previous search or an index beyond the new lists.
    clear();
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return;
    const QString lower = trimmed.toLower();
    for (const QString& name : allTagNames) {
        if (name.toLower().contains(lower))
            m_tags << name;
    }
    if (!context)
        return;
    FetchDescriptor descriptor;
    descriptor.predicate
        = HistoryFilter::ownerPredicate(currentUserId) && Predicate::contains(QStringLiteral("text"), trimmed);
    descriptor.sortBy = {{QStringLiteral("createdAt"), false}};
    descriptor.fetchLimit = resultLimit;
    try {
        m_results = context->fetch<TranscriptionRecord>(descriptor);
    } catch (const PersistenceError&) {
        m_results.clear();
    }
}

int GlobalSearch::shownRecordCount() const
{
    // Up to 20 records are fetched but at most 15 count as items, so the rest of results() cannot
    // be highlighted.
    return std::min(int(m_results.size()), shownRecordLimit);
}

void GlobalSearch::setSelectedIndex(int index)
{
    // An index out of range is ignored and the highlight stays where it was.
    if (index >= 0 && index < itemCount())
        m_selected = index;
}

void GlobalSearch::moveUp()
{
    if (itemCount() > 0 && m_selected > 0)
        --m_selected;
}

void GlobalSearch::moveDown()
{
    if (itemCount() > 0 && m_selected < itemCount() - 1)
        ++m_selected;
}

GlobalSearch::Selection GlobalSearch::currentSelection() const
{
    Selection selection;
    const int tags = int(m_tags.size());
    // Covers the empty list, where the index 0 is not below the count 0.
    if (m_selected >= itemCount())
        return selection;
    // With 2 tags, indexes 0 and 1 are tags and index 4 is record 2.
    if (m_selected >= tags)
        selection.record = m_results[size_t(m_selected - tags)];
    else
        selection.tag = m_tags[m_selected];
    return selection;
}

namespace {

// Code-unit offsets of the grapheme cluster boundaries of text, 0 and size included.
std::vector<qsizetype> graphemeBoundaries(const QString& text)
{
    // Starting with 0 keeps the list from ever being empty, so back() is valid and an empty text
    // counts as 0 clusters.
    std::vector<qsizetype> out {0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        out.push_back(finder.position());
    if (out.back() != text.size())
        out.push_back(text.size());
    return out;
}

} // namespace

QString GlobalSearch::snippet(const QString& text, const QString& query)
{
    const std::vector<qsizetype> bounds = graphemeBoundaries(text);
    const int graphemes = int(bounds.size()) - 1;
    const qsizetype at = query.isEmpty() ? -1 : text.indexOf(query, 0, Qt::CaseInsensitive);
    if (at < 0)
        return text.left(bounds[size_t(std::min(graphemes, 80))]);

    // Grapheme index of the match's first character and of the one after its end.
    const auto indexAt = [&](qsizetype offset) {
        // Finds the last boundary at or before the offset. With boundaries 0, 1, 3, 4 and offset
        // 2, the first greater one is at index 2, so the result is 1, the cluster that contains
        // the offset.
        return int(std::upper_bound(bounds.begin(), bounds.end(), offset) - bounds.begin()) - 1;
    };
    const int first = indexAt(at);
    const qsizetype endOffset = at + query.size();
    int afterEnd = indexAt(endOffset);
    if (bounds[size_t(afterEnd)] < endOffset)
        ++afterEnd; // the match ends inside a cluster: count that cluster in
    // In a text of 200 clusters, a match over clusters 50 to 54 has afterEnd 55, so the excerpt
    // runs from 30 up to 95 and gets dots on both sides.
    const int from = std::max(0, first - 20);
    const int to = std::min(graphemes, afterEnd + 40);
    QString out = text.mid(bounds[size_t(from)], bounds[size_t(to)] - bounds[size_t(from)]);
    if (from > 0)
        out.prepend(QStringLiteral("..."));
    if (to < graphemes)
        out.append(QStringLiteral("..."));
    return out;
}
