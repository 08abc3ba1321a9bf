#pragma once

#include "Data/Persistence/ModelContext.h"
#include "Features/History/HistoryFilter.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QSet>

#include <functional>
#include <optional>
#include <vector>

class TranscriptionCard;

// The history list: date sections, each a header and one card per record, in a
// scroll area that builds the cards in view at once and those within a screen's
// worth around them a few at a time between frames. Card heights vary: a card
// not yet built counts with an estimate that its real height replaces once
// built. The header of the section at the top stays pinned while the list
// scrolls. Keys: Up and Down move focus to the card above or below (building
// and scrolling to it); a card that takes focus from the keyboard is scrolled
// into view (focus from a click is not: the click's release lands where it was
// pressed). Tab walks the cards in reading order, building them as it goes.
class HistoryRecordsList : public QAbstractScrollArea {
    Q_OBJECT
public:
    using CardFactory = std::function<TranscriptionCard*(const ModelContext::Row& row, QWidget* parent)>;

    explicit HistoryRecordsList(CardFactory factory, QWidget* parent = nullptr);

    struct Item {
        bool isHeader = false;
        HistoryFilter::DateGroup group = HistoryFilter::DateGroup::today;
        ModelContext::Row row;
    };
    // Replaces the items. Items that stay (the same record, the same section)
    // keep their cards, heights and focus; the content under the pointer (else
    // at the top of a scrolled list) stays where it is. The focus of a card
    // that goes passes to the card that takes its place.
    void setItems(std::vector<Item> items);
    const std::vector<Item>& items() const { return m_items; }

    // Cards built at the moment, top to bottom.
    QList<TranscriptionCard*> builtCards() const;
    // Focuses the card of a record when it is in view, without moving the list; false otherwise.
    bool focusCardOf(const QUuid& recordId);
    // The list's Tab stops in reading order: the list itself, then each built
    // card followed by its controls.
    QList<QWidget*> tabStops() const;
    // Title of the pinned header (empty when none).
    QString pinnedTitle() const;
    int contentHeight() const { return m_offsets.empty() ? 0 : m_offsets.back() + kTopPadding + kBottomPadding; }

    static constexpr int kTopPadding = 8;
    static constexpr int kBottomPadding = 24;
    static constexpr int kHorizontalPadding = 32;
    static constexpr int kCardVerticalPadding = 6;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // Deletes a built card or header that left the range; the keys it held go to the list.
    void drop(QWidget* built);
    // The first card in view, if any.
    std::optional<size_t> firstCardInView() const;
    // A card and its controls that take the focus now, in Tab order.
    static QList<QWidget*> stopsOf(QWidget* card);
    // The item whose card holds the focus, if any.
    std::optional<size_t> focusedItem() const;
    // Focuses the nearest card from item `from` in direction step (+1 or -1); false when there is none.
    bool focusCardFrom(std::ptrdiff_t from, int step);
    // Builds, scrolls into view and focuses the card of an item; false when it has none.
    bool focusCardAt(size_t item, Qt::FocusReason reason);
    // The item at a height of the content (without the top padding).
    std::optional<size_t> itemAt(int contentY) const;
    // Measures the built cards again, after one of them changed.
    void remeasureBuilt();
    void scrollItemIntoView(size_t i);
    void recomputeOffsets(size_t from = 0);
    void layoutVisible();
    // Builds the next few cards within reach that are not in view.
    void buildAhead();
    int headerHeight() const;
    int estimatedCardHeight() const;

    CardFactory m_factory;
    std::vector<Item> m_items;
    std::vector<int> m_heights;
    std::vector<bool> m_measured;
    std::vector<int> m_offsets; // top of item i; back() is the total
    QHash<size_t, QWidget*> m_built;
    QSet<size_t> m_noCard; // rows whose card could not be built
    class PinnedHeader* m_pinned;
    class QTimer* m_ahead;
    int m_aheadBudget = 0;
    int m_measuredWidth = -1;
    bool m_laying = false;
};
