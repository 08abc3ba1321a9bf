/*
 * Arranges items in wrapping lines. One function, computeLayout, does the arithmetic for the
 * height query, the size hint and the final placement, so the height reported for a width matches
 * what setGeometry does with it. All three take their sizes from visibleSizes, which leaves out
 * hidden items so that they make no gaps.
 */
#include "UI/RecordDetail/FlowLayout.h"

#include <QWidget>
#include <QtMath>

#include <algorithm>

FlowLayout::FlowLayout(qreal spacing, QWidget* parent)
    : QLayout(parent)
    , m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; takeAt hands each one over for deletion.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

FlowLayout::LayoutResult FlowLayout::computeLayout(const std::vector<QSizeF>& sizes, qreal spacing, qreal maxWidth)
{
    // Sizes 40x10, 50x10 and 30x10 with spacing 8 and width 100: the second starts at 48 and ends
    // at 98; the third would end at 136, so it goes to (0, 18), and the total height is 28.
    LayoutResult result;
    result.positions.reserve(sizes.size());
    qreal x = 0;
    qreal y = 0;
    qreal lineHeight = 0;
    for (const QSizeF& size : sizes) {
        if (x > 0 && x + size.width() > maxWidth) {
            y += lineHeight + spacing;
            x = 0;
            lineHeight = 0;
        }
        result.positions.emplace_back(x, y);
        x += size.width() + spacing;
        lineHeight = std::max(lineHeight, size.height());
    }
    result.size = QSizeF(maxWidth, y + lineHeight);
    return result;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
    invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

std::vector<QSizeF> FlowLayout::visibleSizes(QList<QLayoutItem*>* visible) const
{
    std::vector<QSizeF> sizes;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        sizes.emplace_back(item->sizeHint());
        if (visible)
            visible->append(item);
    }
    return sizes;
}

int FlowLayout::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    // Margins wider than the given width leave 0 to lay out in, not a negative width.
    const auto result = computeLayout(visibleSizes(nullptr), m_spacing, std::max(0, width - m.left() - m.right()));
    return qCeil(result.size.height()) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const
{
    // Everything on one line.
    const QMargins m = contentsMargins();
    const auto sizes = visibleSizes(nullptr);
    // Used for the height alone: without a limit the result's width is infinite, so the real width
    // is summed below.
    const auto result = computeLayout(sizes, m_spacing);
    qreal width = 0;
    for (const QSizeF& s : sizes)
        width += s.width();
    if (sizes.size() > 1)
        width += m_spacing * qreal(sizes.size() - 1);
    return QSize(qCeil(width) + m.left() + m.right(), qCeil(result.size.height()) + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const
{
    // The widest single item; wrapping takes care of the rest.
    const QMargins m = contentsMargins();
    qreal width = 0;
    for (const QSizeF& s : visibleSizes(nullptr))
        width = std::max(width, s.width());
    // The height is left at 0 because it depends on the width granted.
    return QSize(qCeil(width) + m.left() + m.right(), 0);
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    QList<QLayoutItem*> visible;
    const auto sizes = visibleSizes(&visible);
    const auto result = computeLayout(sizes, m_spacing, inner.width());
    // Positions and sizes leave out hidden items, so their indexes match visible and not m_items.
    for (int i = 0; i < visible.size() && i < int(result.positions.size()); ++i) {
        const QPointF& p = result.positions[size_t(i)];
        visible[i]->setGeometry(
            QRect(QPoint(inner.x() + qRound(p.x()), inner.y() + qRound(p.y())), sizes[size_t(i)].toSize()));
    }
}
