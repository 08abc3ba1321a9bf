#pragma once

#include <QLayout>
#include <QList>
#include <QPointF>
#include <QSizeF>

#include <limits>
#include <vector>

// Lays its items out left to right from the top-left corner and wraps them
// onto further lines like words in a paragraph. Every item keeps its ideal
// size (sizeHint); `spacing` separates neighbours on a line and consecutive
// lines; a line is as tall as its tallest item and items sit at its top. An
// item that is not first on its line and whose right edge would pass the width
// starts a new line; an item alone on a line never wraps, even when wider.
// The layout reports the width it was given and the height of its lines
// (height-for-width). Nothing is cached between passes.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    struct LayoutResult {
        QSizeF size;
        std::vector<QPointF> positions; // top-left corner of each item, in item order
    };

    explicit FlowLayout(qreal spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    // The placement of items of the given ideal sizes in maxWidth (infinite
    // when there is no width to keep to).
    static LayoutResult computeLayout(
        const std::vector<QSizeF>& sizes, qreal spacing, qreal maxWidth = std::numeric_limits<qreal>::infinity());

    qreal flowSpacing() const { return m_spacing; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSizeF> visibleSizes(QList<QLayoutItem*>* visible) const;

    QList<QLayoutItem*> m_items;
    qreal m_spacing;
};
