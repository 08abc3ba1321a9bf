/*
 * Draws two small fixed-size widgets: a capsule badge with an optional symbol, and a row of
 * keyboard key caps. Each computes its size hint from the same font and insets that its painting
 * uses, so a change to one side has to be made in the other. Colours are picked by variant or
 * style and resolved during painting, which is why both widgets ask to be repainted on style
 * changes.
 */
#include "UI/DesignSystem/Components/DSBadge.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

constexpr qreal badgeHorizontalInset = 10;
constexpr qreal badgeVerticalInset = 5;
constexpr qreal badgeGap = 4;
constexpr qreal badgeSymbolSize = 10;
// Taller than the symbol itself: sizeHint() uses it as the least content height and paintEvent()
// as the height of the symbol's rectangle.
constexpr qreal badgeSymbolFrame = 13;

const QFont& badgeFont()
{
    static const QFont font = DSFont::inter(11, DSFont::Weight::bold);
    return font;
}

} // namespace

namespace DSBadgeVariants {

// A new variant needs a case here, in foreground() and in borderColor(); without one it falls
// through to a default-constructed colour.
AdaptiveColor background(DSBadgeVariant variant)
{
    switch (variant) {
    case DSBadgeVariant::neutral: return DSColor::surfaceSubtle();
    case DSBadgeVariant::accent: return DSColor::Accent::subtle();
    case DSBadgeVariant::brand: return DSColor::Brand::subtle();
    case DSBadgeVariant::success: return DSColor::Semantic::successSubtle();
    case DSBadgeVariant::warning: return DSColor::Semantic::warningSubtle();
    case DSBadgeVariant::error: return DSColor::Semantic::errorSubtle();
    }
    return {};
}

AdaptiveColor foreground(DSBadgeVariant variant)
{
    switch (variant) {
    case DSBadgeVariant::neutral: return DSColor::textSecondary();
    case DSBadgeVariant::accent: return DSColor::Accent::text();
    case DSBadgeVariant::brand: return DSColor::Brand::text();
    case DSBadgeVariant::success: return DSColor::Semantic::success();
    case DSBadgeVariant::warning: return DSColor::Semantic::warning();
    case DSBadgeVariant::error: return DSColor::Semantic::error();
    }
    return {};
}

// Each tinted variant takes its border from its own hue at 0.2, while neutral has no hue and uses
// the general border colour at 0.3.
AdaptiveColor borderColor(DSBadgeVariant variant)
{
    switch (variant) {
    case DSBadgeVariant::neutral: return DSColor::opacity(DSColor::border(), 0.3);
    case DSBadgeVariant::accent: return DSColor::opacity(DSColor::Accent::base(), 0.2);
    case DSBadgeVariant::brand: return DSColor::opacity(DSColor::Brand::base(), 0.2);
    case DSBadgeVariant::success: return DSColor::opacity(DSColor::Semantic::success(), 0.2);
    case DSBadgeVariant::warning: return DSColor::opacity(DSColor::Semantic::warning(), 0.2);
    case DSBadgeVariant::error: return DSColor::opacity(DSColor::Semantic::error(), 0.2);
    }
    return {};
}

} // namespace DSBadgeVariants

DSBadge::DSBadge(const QString& text, DSBadgeVariant variant, const std::optional<QString>& icon, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_variant(variant)
    , m_icon(icon)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
}

QSize DSBadge::sizeHint() const
{
    const QFontMetricsF metrics(badgeFont());
    qreal width = std::ceil(metrics.horizontalAdvance(m_text));
    qreal height = std::ceil(metrics.height());
    // Text 40.2 wide and 13.3 high counts as 41 by 14 and gives a badge of 61 by 24. A symbol adds
    // 10 + 4 to the width, making 75 by 24; the height stays, as 14 already exceeds the symbol's
    // frame of 13.
    if (m_icon) {
        width += badgeSymbolSize + badgeGap;
        height = qMax(height, badgeSymbolFrame);
    }
    return QSize(qCeil(width + 2 * badgeHorizontalInset), qCeil(height + 2 * badgeVerticalInset));
}

void DSBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF shape = rect();
    DSPaint::fill(painter, DSPaint::capsule(shape), DSBadgeVariants::background(m_variant).resolved());
    DSPaint::strokeInside(painter, shape, DSRadius::full, DSBadgeVariants::borderColor(m_variant).resolved(), 1);
    const QColor fg = DSBadgeVariants::foreground(m_variant).resolved();
    const QRectF content
        = shape.adjusted(badgeHorizontalInset, badgeVerticalInset, -badgeHorizontalInset, -badgeVerticalInset);
    // The running left edge: the text starts here without a symbol, and 14 further right with one.
    qreal x = content.left();
    if (m_icon) {
        Symbols::paint(painter,
            QRectF(x, content.center().y() - badgeSymbolFrame / 2, badgeSymbolSize, badgeSymbolFrame), *m_icon,
            badgeSymbolSize, fg);
        x += badgeSymbolSize + badgeGap;
    }
    painter.setFont(badgeFont());
    painter.setPen(fg);
    // The width runs from x to the right inset plus one pixel of slack. The text is aligned left,
    // so the slack does not shift it.
    painter.drawText(dsLabelCentered(QRectF(x, content.top(), content.right() - x + 1, content.height())),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_text);
}

// The colours are passed as functions and called at each paint, so one stored style follows the
// current appearance. The outline needs a lambda because it is a colour combined with an opacity.
DSKeyCapStyle DSKeyCapStyle::keyBadge()
{
    return {DSFont::monospaced(10, DSFont::Weight::semibold), DSColor::textTertiary, 6, 3, DSColor::surfaceSubtle, 5,
        [] { return DSColor::opacity(DSColor::border(), 0.4); }, 1, 2};
}

DSKeyCapStyle DSKeyCapStyle::hotkeyRow()
{
    return {DSFont::monoSmall(), DSColor::textTertiary, 6, 2, DSColor::surfaceInset, 4, DSColor::border, 0.5, 2};
}

DSKeyCaps::DSKeyCaps(const QStringList& keys, DSKeyCapStyle style, QWidget* parent)
    : QWidget(parent)
    , m_keys(keys)
    , m_style(std::move(style))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Without keys the widget is pinned to nothing, so a layout cannot give it a visible area.
    if (keys.isEmpty())
        setFixedSize(0, 0);
    DSPaint::repaintOnStyleChanges(this);
}

// Lays the caps out from left to right and returns one rectangle per key, in key order. Caps 20
// and 30 wide with a gap of 2 start at 0 and 22.
QList<QRectF> DSKeyCaps::capRects() const
{
    const QFontMetricsF metrics(m_style.font);
    const qreal height = std::ceil(metrics.height()) + 2 * m_style.verticalInset;
    QList<QRectF> rects;
    qreal x = 0;
    for (const QString& key : m_keys) {
        const qreal width = std::ceil(metrics.horizontalAdvance(key)) + 2 * m_style.horizontalInset;
        rects.append(QRectF(x, 0, width, height));
        x += width + m_style.gap;
    }
    return rects;
}

QSize DSKeyCaps::sizeHint() const
{
    const QList<QRectF> rects = capRects();
    if (rects.isEmpty())
        return QSize(0, 0);
    // The last cap's right edge is the row's width, without the gap that capRects() adds after it:
    // 52 for caps of 20 and 30 with a gap of 2. The height is common to the caps.
    return QSize(qCeil(rects.last().right()), qCeil(rects.last().height()));
}

void DSKeyCaps::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QList<QRectF> rects = capRects();
    // Centres the row when the widget is taller than its caps: height 24 with caps of 20 gives an
    // offset of 2. The emptiness test guards first(), which must not be called on an empty list.
    const qreal yOffset = (height() - (rects.isEmpty() ? 0 : rects.first().height())) / 2;
    painter.setFont(m_style.font);
    for (int i = 0; i < rects.size(); ++i) {
        const QRectF cap = rects[i].translated(0, yOffset);
        DSPaint::fill(painter, DSPaint::roundedRect(cap, m_style.radius), m_style.fill().resolved());
        DSPaint::strokeInside(painter, cap, m_style.radius, m_style.outline().resolved(), m_style.outlineWidth);
        painter.setPen(m_style.text().resolved());
        painter.drawText(cap, Qt::AlignCenter | Qt::TextSingleLine, m_keys[i]);
    }
}

// Only fixes the style; layout, the empty case and painting come from DSKeyCaps.
DSKeyBadge::DSKeyBadge(const QStringList& keys, QWidget* parent)
    : DSKeyCaps(keys, DSKeyCapStyle::keyBadge(), parent)
{
}
