#include "UI/MainWindow/HistoryRecordsList.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <map>
#include <tuple>

namespace {

const QFont& headerFont()
{
    static const QFont font = [] {
        QFont f = DSFont::inter(11, DSFont::Weight::bold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
        return f;
    }();
    return font;
}

} // namespace

// The title of a date section in upper case and a rule to the right, on the
// canvas: drawn for each section and once more, pinned, over the top.
class PinnedHeader : public QWidget {
public:
    explicit PinnedHeader(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        DSPaint::repaintOnStyleChanges(this);
    }
    void setTitle(const QString& title)
    {
        if (title == m_title)
            return;
        m_title = title;
        update();
    }
    const QString& title() const { return m_title; }
    static int preferredHeight() { return 16 + qCeil(QFontMetricsF(headerFont()).height()) + 8; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), DSColor::opacity(DSColor::canvas(), 0.95).resolved());
        const int left = HistoryRecordsList::kHorizontalPadding;
        const QRectF textRect(left, 16, width() - 2 * left, height() - 24);
        p.setFont(headerFont());
        p.setPen(DSColor::textTertiary().resolved());
        const QString text = m_title.toUpper();
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text);
        const qreal ruleX = left + QFontMetricsF(headerFont()).horizontalAdvance(text) + 8;
        p.fillRect(QRectF(ruleX, textRect.center().y(), width() - left - ruleX, 1),
            DSColor::opacity(DSColor::divider(), 0.3).resolved());
    }

private:
    QString m_title;
};

HistoryRecordsList::HistoryRecordsList(CardFactory factory, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_factory(std::move(factory))
    , m_pinned(new PinnedHeader(viewport()))
    , m_ahead(new QTimer(this))
{
    // One turn of the event loop later: after the frame that needed the cards in view.
    m_ahead->setSingleShot(true);
    m_ahead->setInterval(0);
    connect(m_ahead, &QTimer::timeout, this, &HistoryRecordsList::buildAhead);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    // The viewport paints all of itself (the canvas), so scrolling can move its pixels.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(24);
    DSPaint::slimScrollIndicator(verticalScrollBar());
    m_pinned->hide();
    // A card reached with Tab may lie in the half screen built beyond the view.
    DSKeyboardFocus::onKeyboardFocusWithin(viewport(), [this](QWidget*) {
        if (m_laying)
            return;
        if (const auto i = focusedItem())
            scrollItemIntoView(*i);
    });
}

int HistoryRecordsList::headerHeight() const
{
    return PinnedHeader::preferredHeight();
}

int HistoryRecordsList::estimatedCardHeight() const
{
    // Header row, three lines of preview and the footer, with the card's padding.
    return 170;
}

std::optional<size_t> HistoryRecordsList::itemAt(int contentY) const
{
    if (m_items.empty() || contentY < 0 || contentY >= m_offsets.back())
        return std::nullopt;
    const auto it = std::upper_bound(m_offsets.begin(), m_offsets.end() - 1, contentY);
    return it == m_offsets.begin() ? 0 : size_t(it - m_offsets.begin()) - 1;
}

void HistoryRecordsList::setItems(std::vector<Item> items)
{
    // What stays the same item: a record's row (its key, or its object while
    // unsaved), a section's header.
    using Key = std::tuple<bool, int, qint64, const void*>;
    const auto keyOf = [](const Item& item) {
        return item.isHeader ? Key {true, int(item.group), 0, nullptr}
                             : Key {false, 0, item.row.key, item.row.key ? nullptr : item.row.unsaved.get()};
    };
    std::map<Key, size_t> newIndex;
    for (size_t i = 0; i < items.size(); ++i)
        newIndex.emplace(keyOf(items[i]), i);
    std::vector<std::optional<size_t>> moved(m_items.size());
    for (size_t j = 0; j < m_items.size(); ++j) {
        if (const auto it = newIndex.find(keyOf(m_items[j])); it != newIndex.end())
            moved[j] = it->second;
    }
    // The first old item from j on (in direction step) that stays, and where it goes.
    const auto stayingFrom = [&](size_t j, int step) -> std::optional<std::pair<size_t, size_t>> {
        for (std::ptrdiff_t k = std::ptrdiff_t(j); k >= 0 && k < std::ptrdiff_t(m_items.size()); k += step) {
            if (moved[size_t(k)])
                return std::pair(size_t(k), *moved[size_t(k)]);
        }
        return std::nullopt;
    };

    // The content under the pointer stays where it is; without the pointer over
    // the list, the content at the top of a scrolled list does.
    QScrollBar* bar = verticalScrollBar();
    const int scroll = bar->value();
    const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
    std::optional<size_t> anchor;
    if (viewport()->underMouse() && viewport()->rect().contains(pointer))
        anchor = itemAt(pointer.y() + scroll - kTopPadding);
    else if (scroll > 0)
        anchor = itemAt(scroll - kTopPadding);
    std::optional<std::pair<size_t, int>> anchorAt; // new index, its top in the view
    if (anchor) {
        // An item that goes gives its place to the next one that stays.
        auto staying = stayingFrom(*anchor, 1);
        if (!staying)
            staying = stayingFrom(*anchor, -1);
        if (staying)
            anchorAt = std::pair(staying->second, m_offsets[staying->first] + kTopPadding - scroll);
    }

    // A card that goes with the focus hands it to the card that takes its place.
    std::optional<size_t> focusTo;
    bool focusLost = false;
    QWidget* focus = window()->focusWidget();
    for (auto it = m_built.begin(); focus && it != m_built.end(); ++it) {
        if (moved[it.key()] || (it.value() != focus && !it.value()->isAncestorOf(focus)))
            continue;
        focusLost = true;
        for (int step : {1, -1}) {
            for (auto k = std::ptrdiff_t(it.key()) + step; !focusTo && k >= 0 && k < std::ptrdiff_t(m_items.size());
                 k += step) {
                if (moved[size_t(k)] && !m_items[size_t(k)].isHeader)
                    focusTo = *moved[size_t(k)];
            }
        }
        // Parked on the list meanwhile, so that hiding the card hands it to no other control.
        setFocus(Qt::OtherFocusReason);
    }

    std::vector<int> heights(items.size());
    std::vector<bool> measured(items.size(), false);
    for (size_t i = 0; i < items.size(); ++i)
        heights[i] = items[i].isHeader ? headerHeight() : estimatedCardHeight();
    for (size_t j = 0; j < m_items.size(); ++j) {
        if (moved[j] && m_measured[j]) {
            heights[*moved[j]] = m_heights[j];
            measured[*moved[j]] = true;
        }
    }
    QHash<size_t, QWidget*> built;
    for (auto it = m_built.begin(); it != m_built.end(); ++it) {
        if (const auto i = moved[it.key()])
            built.insert(*i, it.value());
        else
            drop(it.value());
    }
    m_built = std::move(built);
    m_noCard.clear();
    m_items = std::move(items);
    m_heights = std::move(heights);
    m_measured = std::move(measured);
    recomputeOffsets();
    if (anchorAt) {
        // Placed by layoutVisible() below, with everything else that moved.
        m_laying = true;
        bar->setValue(m_offsets[anchorAt->first] + kTopPadding - anchorAt->second);
        m_laying = false;
    }
    layoutVisible();
    viewport()->update();
    if (focusLost && !(focusTo && focusCardAt(*focusTo, Qt::OtherFocusReason)))
        setFocus(Qt::OtherFocusReason);
}

void HistoryRecordsList::remeasureBuilt()
{
    // A card whose content changed may have another height; one above the
    // view that does moves the view with it, so what is in view stays.
    const int top = verticalScrollBar()->value() - kTopPadding;
    const int cardWidth = std::max(100, viewport()->width() - 2 * kHorizontalPadding);
    int shift = 0;
    bool changed = false;
    for (auto it = m_built.begin(); it != m_built.end(); ++it) {
        const size_t i = it.key();
        if (m_items[i].isHeader)
            continue;
        const int h = it.value()->heightForWidth(cardWidth) + 2 * kCardVerticalPadding;
        if (h == m_heights[i])
            continue;
        if (m_offsets[i] + m_heights[i] <= top)
            shift += h - m_heights[i];
        m_heights[i] = h;
        m_measured[i] = true;
        changed = true;
    }
    if (!changed)
        return;
    recomputeOffsets();
    if (shift != 0) {
        m_laying = true;
        verticalScrollBar()->setValue(verticalScrollBar()->value() + shift);
        m_laying = false;
    }
    layoutVisible();
    viewport()->update();
}

void HistoryRecordsList::recomputeOffsets(size_t from)
{
    m_offsets.resize(m_items.size() + 1);
    if (from == 0)
        m_offsets[0] = 0;
    for (size_t i = std::max<size_t>(from, 1); i <= m_items.size(); ++i)
        m_offsets[i] = m_offsets[i - 1] + m_heights[i - 1];
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, contentHeight() - viewport()->height()));
}

QList<TranscriptionCard*> HistoryRecordsList::builtCards() const
{
    std::vector<std::pair<size_t, TranscriptionCard*>> cards;
    for (auto it = m_built.begin(); it != m_built.end(); ++it) {
        if (auto* card = qobject_cast<TranscriptionCard*>(it.value()))
            cards.emplace_back(it.key(), card);
    }
    std::sort(cards.begin(), cards.end());
    QList<TranscriptionCard*> out;
    for (const auto& c : cards)
        out << c.second;
    return out;
}

QString HistoryRecordsList::pinnedTitle() const
{
    return m_pinned->isVisible() ? m_pinned->title() : QString();
}

void HistoryRecordsList::layoutVisible()
{
    if (m_laying)
        return;
    m_laying = true;
    const int width = viewport()->width();
    const int cardWidth = std::max(100, width - 2 * kHorizontalPadding);
    if (width != m_measuredWidth) {
        // Heights depend on the width: measure again as cards are built.
        m_measuredWidth = width;
        std::fill(m_measured.begin(), m_measured.end(), false);
    }
    const int viewHeight = viewport()->height();
    const auto measure = [&](size_t i, QWidget* w) {
        const int h = w->heightForWidth(cardWidth) + 2 * kCardVerticalPadding;
        m_measured[i] = true;
        const int delta = h - m_heights[i];
        m_heights[i] = h;
        return delta;
    };
    // Cards within reach but not in view, nearest first: built a few at a time
    // between frames (buildAhead), so that a frame only builds what it shows.
    std::vector<std::pair<int, size_t>> ahead;
    // Passes until the heights of the cards in view are all measured.
    for (int pass = 0; pass < 4; ++pass) {
        const int top = verticalScrollBar()->value() - kTopPadding;
        // Half a screen above and below stays built, so a wheel step rarely builds a card.
        const int from = top - viewHeight / 2;
        const int to = top + viewHeight + viewHeight / 2;
        auto first = std::upper_bound(m_offsets.begin(), m_offsets.end(), std::max(0, from));
        size_t begin = first == m_offsets.begin() ? 0 : size_t(first - m_offsets.begin()) - 1;
        bool changed = false;
        QSet<size_t> wanted;
        ahead.clear();
        for (size_t i = begin; i < m_items.size() && m_offsets[i] < to; ++i) {
            wanted.insert(i);
            if (m_items[i].isHeader)
                continue;
            QWidget* w = m_built.value(i);
            if (!w) {
                const int below = m_offsets[i] - (top + viewHeight);
                const int above = top - (m_offsets[i] + m_heights[i]);
                if (below >= 0 || above >= 0) {
                    if (!m_noCard.contains(i))
                        ahead.emplace_back(std::max(below, above), i);
                    continue;
                }
                w = m_factory ? m_factory(m_items[i].row, viewport()) : nullptr;
                if (!w)
                    continue;
                m_built.insert(i, w);
            }
            if (!m_measured[i] && measure(i, w) != 0)
                changed = true;
        }
        // Headers are painted as widgets of their own too.
        for (auto it = m_built.begin(); it != m_built.end();) {
            if (!wanted.contains(it.key())) {
                drop(it.value());
                it = m_built.erase(it);
            } else {
                ++it;
            }
        }
        for (size_t i : wanted) {
            if (m_items[i].isHeader && !m_built.contains(i)) {
                auto* header = new PinnedHeader(viewport());
                header->setTitle(LocalizationManager::shared().t(HistoryFilter::groupTitleKey(m_items[i].group)));
                m_built.insert(i, header);
            }
        }
        if (!changed)
            break;
        recomputeOffsets();
    }

    if (m_aheadBudget > 0 && !ahead.empty()) {
        std::sort(ahead.begin(), ahead.end());
        const int top = verticalScrollBar()->value() - kTopPadding;
        int shift = 0; // height gained above the view
        size_t done = 0;
        for (; done < ahead.size() && m_aheadBudget > 0; ++done, --m_aheadBudget) {
            const size_t i = ahead[done].second;
            QWidget* w = m_factory ? m_factory(m_items[i].row, viewport()) : nullptr;
            if (!w) {
                m_noCard.insert(i); // its record is gone: not tried again between frames
                continue;
            }
            m_built.insert(i, w);
            const bool isAbove = m_offsets[i] < top;
            const int delta = measure(i, w);
            if (isAbove)
                shift += delta;
        }
        ahead.erase(ahead.begin(), ahead.begin() + qsizetype(done));
        recomputeOffsets();
        // What is in view stays where it is when a card above it turns out taller or shorter.
        if (shift != 0)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + shift);
    }
    if (!ahead.empty())
        m_ahead->start();

    const int scroll = verticalScrollBar()->value();
    for (auto it = m_built.begin(); it != m_built.end(); ++it) {
        const size_t i = it.key();
        const int y = m_offsets[i] + kTopPadding - scroll;
        if (m_items[i].isHeader)
            it.value()->setGeometry(0, y, width, m_heights[i]);
        else
            it.value()->setGeometry(
                kHorizontalPadding, y + kCardVerticalPadding, cardWidth, m_heights[i] - 2 * kCardVerticalPadding);
        if (!it.value()->isVisible()) {
            it.value()->show();
            if (auto* card = qobject_cast<TranscriptionCard*>(it.value()))
                card->setHovered(card->rect().contains(card->mapFromGlobal(QCursor::pos())) && card->underMouse());
        }
    }

    // The pinned header: the section that holds the first item in view.
    const int top = scroll - kTopPadding;
    QString title;
    if (!m_items.empty() && top > 0) {
        auto it = std::upper_bound(m_offsets.begin(), m_offsets.end() - 1, top);
        size_t i = it == m_offsets.begin() ? 0 : size_t(it - m_offsets.begin()) - 1;
        while (i > 0 && !m_items[i].isHeader)
            --i;
        if (m_items[i].isHeader)
            title = LocalizationManager::shared().t(HistoryFilter::groupTitleKey(m_items[i].group));
    }
    m_pinned->setVisible(!title.isEmpty());
    if (!title.isEmpty()) {
        m_pinned->setTitle(title);
        m_pinned->setGeometry(0, 0, width, headerHeight());
        m_pinned->raise();
    }
    m_laying = false;
}

void HistoryRecordsList::drop(QWidget* built)
{
    // A card that goes with the keys hands them to the list, so that the next
    // Tab goes on from the list and not from the window's first control.
    QWidget* focus = window()->focusWidget();
    if (focus && (focus == built || built->isAncestorOf(focus)))
        setFocus(Qt::OtherFocusReason);
    built->hide();
    built->deleteLater();
}

void HistoryRecordsList::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    recomputeOffsets();
    layoutVisible();
}

void HistoryRecordsList::buildAhead()
{
    m_aheadBudget = 1;
    layoutVisible();
    m_aheadBudget = 0;
}

void HistoryRecordsList::scrollContentsBy(int, int dy)
{
    // Moves made while laying out (a range that shrank, a card above the view that
    // changed height) are placed by layoutVisible() itself.
    if (m_laying)
        return;
    // What stays in view moves as pixels, cards included; only the strip that comes
    // into view and whatever layoutVisible() then moves are painted again.
    viewport()->scroll(0, dy);
    layoutVisible();
}

bool HistoryRecordsList::viewportEvent(QEvent* event)
{
    // A card built anew asks for its geometry again.
    if (event->type() == QEvent::LayoutRequest && !m_laying)
        remeasureBuilt();
    if (event->type() == QEvent::Paint) {
        QPainter p(viewport());
        p.fillRect(viewport()->rect(), DSColor::canvas().resolved());
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

std::optional<size_t> HistoryRecordsList::focusedItem() const
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return std::nullopt;
    for (auto it = m_built.begin(); it != m_built.end(); ++it) {
        if (it.value() == focus || it.value()->isAncestorOf(focus))
            return it.key();
    }
    return std::nullopt;
}

void HistoryRecordsList::scrollItemIntoView(size_t i)
{
    if (i >= m_items.size())
        return;
    // Below the pinned header, which covers the top of the view once scrolled.
    const int top = m_offsets[i] + kTopPadding - (i > 0 ? headerHeight() : 0);
    const int bottom = m_offsets[i] + kTopPadding + m_heights[i];
    QScrollBar* bar = verticalScrollBar();
    int value = bar->value();
    if (top < value)
        value = top;
    else if (bottom > value + viewport()->height())
        value = std::min(top, bottom - viewport()->height());
    bar->setValue(value);
}

bool HistoryRecordsList::focusCardAt(size_t item, Qt::FocusReason reason)
{
    if (item >= m_items.size() || m_items[item].isHeader || m_noCard.contains(item))
        return false;
    scrollItemIntoView(item);
    layoutVisible();
    auto* card = qobject_cast<TranscriptionCard*>(m_built.value(item));
    if (!card)
        return false;
    // The card's height is known once built: place it whole in view.
    scrollItemIntoView(item);
    card->setFocus(reason);
    return true;
}

bool HistoryRecordsList::focusCardFrom(std::ptrdiff_t from, int step)
{
    for (std::ptrdiff_t i = from + step; i >= 0 && i < std::ptrdiff_t(m_items.size()); i += step) {
        if (focusCardAt(size_t(i), Qt::TabFocusReason))
            return true;
    }
    return false;
}

bool HistoryRecordsList::focusCardOf(const QUuid& recordId)
{
    // The list stays where it is: a card out of view is not focused.
    for (auto it = m_built.begin(); it != m_built.end(); ++it) {
        auto* card = qobject_cast<TranscriptionCard*>(it.value());
        if (card && card->record() && card->record()->id() == recordId) {
            if (!viewport()->rect().intersects(card->geometry()))
                return false;
            card->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    return false;
}

std::optional<size_t> HistoryRecordsList::firstCardInView() const
{
    // The first card whose top shows (below the pinned header once scrolled),
    // else the first of which anything shows.
    const int scroll = verticalScrollBar()->value();
    const int top = scroll + (scroll > 0 ? headerHeight() : 0);
    const int bottom = scroll + viewport()->height();
    std::optional<size_t> partly;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].isHeader)
            continue;
        const int cardTop = m_offsets[i] + kTopPadding;
        const int cardBottom = cardTop + m_heights[i];
        if (cardTop >= bottom)
            break;
        if (cardTop >= top)
            return i;
        if (!partly && cardBottom > scroll)
            partly = i;
    }
    return partly;
}

QList<QWidget*> HistoryRecordsList::stopsOf(QWidget* card)
{
    QList<QWidget*> stops {card};
    for (QWidget* w : DSFocusKeeper::tabStops(card, DSFocusKeeper::Order::road)) {
        if (w->isVisibleTo(card) && w->isEnabled())
            stops << w;
    }
    return stops;
}

QList<QWidget*> HistoryRecordsList::tabStops() const
{
    QList<QWidget*> stops {const_cast<HistoryRecordsList*>(this)};
    for (TranscriptionCard* card : builtCards()) {
        if (!card->isHidden())
            stops << stopsOf(card);
    }
    return stops;
}

bool HistoryRecordsList::focusNextPrevChild(bool next)
{
    // Tab walks the cards in reading order, building each as it comes: from
    // the list itself to the first card in view, from the last control of a
    // card to the next card, and Shift+Tab from a card to the last control of
    // the card above. Into the list and out of it, the window's road decides.
    const int step = next ? 1 : -1;
    if (hasFocus() && next) {
        if (const auto first = firstCardInView(); first && focusCardAt(*first, Qt::TabFocusReason))
            return true;
        return QAbstractScrollArea::focusNextPrevChild(next);
    }
    const auto current = focusedItem();
    auto* card = current ? qobject_cast<TranscriptionCard*>(m_built.value(*current)) : nullptr;
    if (!card)
        return QAbstractScrollArea::focusNextPrevChild(next);
    const QList<QWidget*> stops = stopsOf(card);
    QWidget* focus = QApplication::focusWidget();
    if (focus != (next ? stops.last() : stops.first()))
        return QAbstractScrollArea::focusNextPrevChild(next);
    for (auto i = std::ptrdiff_t(*current) + step; i >= 0 && i < std::ptrdiff_t(m_items.size()); i += step) {
        if (!focusCardAt(size_t(i), next ? Qt::TabFocusReason : Qt::BacktabFocusReason))
            continue;
        if (!next) {
            auto* above = qobject_cast<TranscriptionCard*>(m_built.value(size_t(i)));
            if (QWidget* last = above ? stopsOf(above).last() : nullptr; last && last != above)
                last->setFocus(Qt::BacktabFocusReason);
        }
        return true;
    }
    return QAbstractScrollArea::focusNextPrevChild(next);
}

void HistoryRecordsList::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if ((key == Qt::Key_Up || key == Qt::Key_Down) && event->modifiers() == Qt::NoModifier) {
        const int step = key == Qt::Key_Down ? 1 : -1;
        const auto current = focusedItem();
        // From the list itself, Down starts at the first card in view.
        std::ptrdiff_t from = current ? std::ptrdiff_t(*current) : -1;
        if (!current && step > 0) {
            if (const auto first = firstCardInView())
                from = std::ptrdiff_t(*first) - 1;
        }
        if (current || step > 0) {
            focusCardFrom(from, step);
            event->accept();
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}
