/*
 * Draws and animates the design system's buttons. Pointer, press and enabled-state events in the
 * base class set targets for two animated values, hover and scale, and the base paint reads the
 * scale, prepares the painter and hands the shape to the subclass's paintButton(). Subclasses mix
 * their idle and hovered colours with dsMix() by the hover progress. Titled buttons draw their
 * content with paintRow() and measure it with rowSize(), so the two must keep the same arithmetic
 * or content and size hints drift apart.
 */
#include "UI/DesignSystem/Components/DSButton.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr qreal contentGap = 6;
constexpr qreal spinnerSize = 14;

// Built on first use and kept for the program's life, so that the virtual getters can hand it out
// by reference.
const DSAnimationSpec& buttonPressSpring()
{
    static const DSAnimationSpec spec = DSAnimationSpec::spring(0.2, 0.7);
    return spec;
}

const DSAnimationSpec& buttonHoverCurve()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15);
    return spec;
}

AdaptiveColor clear()
{
    return DSColor::fixed(Qt::transparent);
}

// Width of a leading symbol at its point size (symbols are square).
qreal symbolWidth(DSButtonSize size)
{
    return DSButtonSizes::iconSize(size);
}

// Draws an optional leading item (symbol or spinner) and the title, centred in
// area, in color.
void paintRow(QPainter& painter, const QRectF& area, const std::optional<QString>& icon, bool spinner, qreal spinAngle,
    const QString& title, DSButtonSize size, const QColor& color)
{
    // The font must be the one rowSize() measures with, or the title no longer fits the width the
    // button asked for.
    const QFont font = DSButtonSizes::font(size);
    const QFontMetricsF metrics(font);
    const qreal titleWidth = title.isEmpty() ? 0 : std::ceil(metrics.horizontalAdvance(title));
    // The spinner takes the symbol's place, so a loading button with a symbol shows only the
    // spinner. The gap below is dropped when either side is empty, which keeps a lone symbol or
    // title truly centred.
    const qreal leadWidth = spinner ? spinnerSize : (icon ? symbolWidth(size) : 0);
    const qreal gap = (leadWidth > 0 && titleWidth > 0) ? contentGap : 0;
    // The whole row is centred, not the title alone. In an area from 0 to 100, a 13-wide symbol,
    // the gap of 6 and a 41-wide title make 60, so x starts at 20 and the title at 39.
    qreal x = area.center().x() - (leadWidth + gap + titleWidth) / 2;
    const qreal cy = area.center().y();
    if (spinner) {
        // Saved and restored so that the round-capped pen doesn't carry over to the title.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // Inset by 1 on each side because the stroke is centred on the arc: half of 1.8 reaches
        // 0.9 outwards and stays within the 14-wide slot.
        const QRectF box(x + 1, cy - spinnerSize / 2 + 1, spinnerSize - 2, spinnerSize - 2);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise. The minus sign makes a
        // growing angle turn clockwise: at 90 the arc starts at -1440. It spans 270 degrees, which
        // leaves a quarter open so that the turning shows.
        painter.drawArc(box, int(-spinAngle * 16), 270 * 16);
        painter.restore();
    } else if (icon) {
        const qreal s = DSButtonSizes::iconSize(size);
        // The box is 2 taller than the symbol is wide; rowSize() reserves the same extra height.
        Symbols::paint(painter, QRectF(x, cy - (s + 2) / 2, s, s + 2), *icon, s, color);
    }
    x += leadWidth + gap;
    if (titleWidth > 0) {
        painter.setFont(font);
        painter.setPen(color);
        // The extra unit of width gives the last glyph room. It doesn't shift the title, which is
        // aligned left.
        const QRectF textRect(x, area.top(), titleWidth + 1, area.height());
        painter.drawText(dsLabelCentered(textRect), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
    }
}

// The size paintRow() will fill, without padding. The width rounds the title up to whole units,
// and the height is that of the taller item; with neither title, symbol nor spinner both are 0.
QSizeF rowSize(const std::optional<QString>& icon, bool spinner, const QString& title, DSButtonSize size)
{
    const QFontMetricsF metrics(DSButtonSizes::font(size));
    const qreal titleWidth = title.isEmpty() ? 0 : std::ceil(metrics.horizontalAdvance(title));
    const qreal leadWidth = spinner ? spinnerSize : (icon ? symbolWidth(size) : 0);
    const qreal gap = (leadWidth > 0 && titleWidth > 0) ? contentGap : 0;
    qreal height = title.isEmpty() ? 0 : std::ceil(metrics.height());
    if (spinner)
        height = qMax(height, spinnerSize);
    else if (icon)
        height = qMax(height, DSButtonSizes::iconSize(size) + 2);
    return {leadWidth + gap + titleWidth, height};
}

} // namespace

// Mixes each channel linearly, alpha included, and does not clamp t, so callers keep it within
// 0…1. Transparent to an opaque grey of 200 at 0.5 gives grey 200 at half alpha, not a darker
// grey.
QColor dsMix(const QColor& fromColor, const QColor& toColor, qreal t)
{
    // A clear end fades the other colour rather than passing through black.
    QColor from = fromColor;
    QColor to = toColor;
    if (from.alpha() == 0)
        from = QColor(to.red(), to.green(), to.blue(), 0);
    // Runs after the first test on purpose: if both ends are clear, from already has to's
    // channels, so this changes nothing and the result stays clear.
    if (to.alpha() == 0)
        to = QColor(from.red(), from.green(), from.blue(), 0);
    auto lerp = [t](float a, float b) { return float(a + (b - a) * t); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()),
        lerp(from.blueF(), to.blueF()), lerp(from.alphaF(), to.alphaF()));
}

namespace DSButtonSizes {

QFont font(DSButtonSize size)
{
    switch (size) {
    case DSButtonSize::sm: return DSFont::inter(12, DSFont::Weight::semibold);
    case DSButtonSize::md: return DSFont::inter(13, DSFont::Weight::semibold);
    case DSButtonSize::lg: return DSFont::inter(14, DSFont::Weight::semibold);
    }
    // Reached only by a value outside the enum, which gets the medium font.
    return DSFont::inter(13, DSFont::Weight::semibold);
}

qreal verticalPadding(DSButtonSize size)
{
    return size == DSButtonSize::sm ? 7 : size == DSButtonSize::md ? 9 : 11;
}

qreal horizontalPadding(DSButtonSize size)
{
    return size == DSButtonSize::sm ? 14 : size == DSButtonSize::md ? 18 : 24;
}

qreal radius(DSButtonSize size)
{
    return size == DSButtonSize::sm ? DSRadius::sm : size == DSButtonSize::md ? DSRadius::md : DSRadius::lg;
}

qreal iconSize(DSButtonSize size)
{
    return size == DSButtonSize::sm ? 11 : size == DSButtonSize::md ? 13 : 14;
}

} // namespace DSButtonSizes

DSButtonBase::DSButtonBase(QWidget* parent)
    : QAbstractButton(parent)
    , m_hover(new DSAnimatedValue(this, 0))
    , m_scale(new DSAnimatedValue(this, 1))
{
    setAttribute(Qt::WA_Hover);
    // Tab can reach the button, but a click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    // The pointer isn't known to be inside yet, so setHovered() returns early and this only sets
    // the cursor. No virtual getter runs before the subclass is built.
    followEnabled();
    // QAbstractButton also emits these when a held pointer slides off the button and back on, so
    // the scale follows isDown() through a drag as well as a plain click.
    connect(this, &QAbstractButton::pressed, this, &DSButtonBase::updatePressScale);
    connect(this, &QAbstractButton::released, this, &DSButtonBase::updatePressScale);
    DSPaint::repaintOnStyleChanges(this);
}

qreal DSButtonBase::targetScale() const
{
    // A press scale of 0 means no effect. Without that test a pressed button of such a class would
    // shrink to nothing.
    return (isDown() && pressedScale() > 0) ? pressedScale() : 1.0;
}

qreal DSButtonBase::hoverProgress() const
{
    return m_hover->value();
}

const DSAnimationSpec& DSButtonBase::pressAnimation() const
{
    return buttonPressSpring();
}

const DSAnimationSpec& DSButtonBase::hoverAnimation() const
{
    return buttonHoverCurve();
}

void DSButtonBase::followEnabled()
{
    // A disabled button neither answers the pointer nor offers a click; it
    // takes both back when it is enabled again, the pointer still over it.
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setHovered(m_pointerInside && isEnabled());
}

void DSButtonBase::setHovered(bool hovered)
{
    // Several events can report the same state; returning here keeps them from starting the
    // animation again.
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    m_hover->animateTo(hovered ? 1 : 0, hoverAnimation());
    // Asked for besides the animation because some looks, such as the brand button's shadow,
    // switch with m_hovered at once instead of blending.
    update();
}

void DSButtonBase::updatePressScale()
{
    m_scale->animateTo(targetScale(), pressAnimation());
}

void DSButtonBase::enterEvent(QEnterEvent* event)
{
    // Recorded even while disabled, so that followEnabled() can bring the hovered look back if the
    // button is enabled under a resting pointer.
    m_pointerInside = true;
    setHovered(isEnabled());
    QAbstractButton::enterEvent(event);
}

void DSButtonBase::leaveEvent(QEvent* event)
{
    m_pointerInside = false;
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void DSButtonBase::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        // A button that stops taking clicks lets go of its press.
        if (!isEnabled()) {
            // setDown() emits no released(), so the scale has to be sent back to 1 explicitly.
            setDown(false);
            updatePressScale();
        }
        followEnabled();
    }
    QAbstractButton::changeEvent(event);
}

void DSButtonBase::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled() && dimsWhenDisabled())
        painter.setOpacity(DSColor::disabledOpacity);
    const QRectF shape = shapeRect();
    const qreal scale = m_scale->value();
    // Scales about the centre of the shape, not the widget's corner: at 0.9 a shape from 0 to 100
    // is drawn from 5 to 95. Only the painting changes; the widget's geometry and clickable area
    // stay the same.
    if (scale != 1.0) {
        painter.translate(shape.center());
        painter.scale(scale, scale);
        painter.translate(-shape.center());
    }
    paintButton(painter, shape);
}

// DSButton

DSButton::DSButton(const QString& title, const std::optional<QString>& icon, DSButtonVariant variant, DSButtonSize size,
    bool fullWidth, bool isLoading, QWidget* parent)
    : DSButtonBase(parent)
    , m_title(title)
    , m_icon(icon)
    , m_variant(variant)
    , m_size(size)
    , m_fullWidth(fullWidth)
    , m_spin(new DSAnimatedValue(this, 0))
{
    // The title is painted from m_title; the base class's text is what Qt offers to accessibility
    // tools as the button's name.
    setText(title);
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSKeyboardFocus::setShape(this, DSButtonSizes::radius(size));
    if (variant == DSButtonVariant::destructive)
        DSFocusKeeper::markDestructive(this);
    setLoading(isLoading);
}

// One turn takes 0.9 s at constant speed, and since 360 looks the same as 0, the loop has no
// visible seam.
void DSButton::setLoading(bool loading)
{
    // Whether the button takes clicks is its owner's to say (setEnabled), in
    // every state: loading only shows the spinner.
    m_loading = loading;
    if (loading)
        m_spin->loop(0, 360, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 0.9), false);
    else
        m_spin->animateTo(0, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 0.001));
    // The spinner can change the natural width, so layouts must ask again: a titled button without
    // a symbol grows by 20, 14 for the spinner and 6 for the gap.
    updateGeometry();
    update();
}

// With no title the row is the 14-unit spinner alone, so the small paddings give a widget of 42 by
// 28. It isn't faded although disabled, because dimsWhenDisabled() is false while loading. Without
// a parent, the caller owns it.
DSButton* DSButton::spinner(QWidget* parent)
{
    auto* button = new DSButton(QString(), std::nullopt, DSButtonVariant::ghost, DSButtonSize::sm, false, true, parent);
    button->setEnabled(false);
    return button;
}

// Border widths must not depend on hovered: paintButton() mixes the colours of both states but
// takes the width from the idle one.
DSButtonColors DSButton::colors(DSButtonVariant variant, bool hovered)
{
    switch (variant) {
    case DSButtonVariant::primary:
        return {DSColor::textOnFill(DSColor::Accent::base()), hovered ? DSColor::Accent::hover() : DSColor::Accent::base(),
            clear(), 0};
    case DSButtonVariant::secondary:
        return {DSColor::textPrimary(), hovered ? DSColor::surfaceInset() : DSColor::surface(),
            hovered ? DSColor::borderStrong() : DSColor::border(), 1};
    case DSButtonVariant::ghost:
        return {hovered ? DSColor::textPrimary() : DSColor::textSecondary(),
            hovered ? DSColor::opacity(DSColor::surfaceSubtle(), 0.8) : clear(), clear(), 0};
    case DSButtonVariant::destructive:
        return {DSColor::textOnFill(DSColor::Semantic::error()),
            hovered ? DSColor::opacity(DSColor::Semantic::error(), 0.85) : DSColor::Semantic::error(), clear(), 0};
    }
    return {};
}

qreal DSButton::contentWidth() const
{
    return rowSize(m_icon, m_loading, m_title, m_size).width();
}

// Adds the padding on both sides and rounds up, so content is never squeezed by a fraction. A
// medium button whose row is 60 wide asks for 60 + 2 × 18 = 96.
QSize DSButton::sizeHint() const
{
    const QSizeF row = rowSize(m_icon, m_loading, m_title, m_size);
    return QSize(qCeil(row.width() + 2 * DSButtonSizes::horizontalPadding(m_size)),
        qCeil(row.height() + 2 * DSButtonSizes::verticalPadding(m_size)));
}

const DSAnimationSpec& DSButton::pressAnimation() const
{
    return buttonPressSpring();
}

const DSAnimationSpec& DSButton::hoverAnimation() const
{
    return buttonHoverCurve();
}

// Looks up both states on each paint and resolves their colours there, so the current theme
// applies even in the middle of a hover blend.
void DSButton::paintButton(QPainter& painter, const QRectF& shape)
{
    const DSButtonColors idle = colors(m_variant, false);
    const DSButtonColors hovered = colors(m_variant, true);
    const qreal t = hoverProgress();
    const qreal radius = DSButtonSizes::radius(m_size);
    const QPainterPath path = DSPaint::roundedRect(shape, radius);
    DSPaint::fill(painter, path, dsMix(idle.background.resolved(), hovered.background.resolved(), t));
    DSPaint::strokeInside(
        painter, shape, radius, dsMix(idle.border.resolved(), hovered.border.resolved(), t), idle.borderWidth);
    const QColor fg = dsMix(idle.foreground.resolved(), hovered.foreground.resolved(), t);
    paintRow(painter, shape, m_icon, m_loading, m_spin->value(), m_title, m_size, fg);
}

// DSBrandButton

DSBrandButton::DSBrandButton(
    const QString& title, const std::optional<QString>& icon, DSButtonSize size, bool fullWidth, QWidget* parent)
    : DSButtonBase(parent)
    , m_title(title)
    , m_icon(icon)
    , m_size(size)
    , m_fullWidth(fullWidth)
{
    setText(title);
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Passes the margins that shapeRect() removes, so the focus shape matches the drawn button and
    // not the larger widget.
    DSKeyboardFocus::setShape(this, DSButtonSizes::radius(size), DSPaint::shadowMargins(DSShadow::md()));
}

const DSShadowStyle& DSBrandButton::currentShadow() const
{
    return isHovered() ? DSShadow::md() : DSShadow::sm();
}

AdaptiveColor DSBrandButton::brandColor() const
{
    return isHovered() ? DSColor::Brand::hover() : DSColor::Brand::base();
}

QRectF DSBrandButton::shapeRect() const
{
    // Uses the deeper shadow's margins in both states. If they followed currentShadow(), the shape
    // would move or resize under the pointer.
    return QRectF(rect().marginsRemoved(DSPaint::shadowMargins(DSShadow::md())));
}

QSize DSBrandButton::sizeHint() const
{
    const QSizeF row = rowSize(m_icon, false, m_title, m_size);
    const QSize shape(qCeil(row.width() + 2 * DSButtonSizes::horizontalPadding(m_size)),
        qCeil(row.height() + 2 * DSButtonSizes::verticalPadding(m_size)));
    // Adds back exactly what shapeRect() takes off, which leaves the row plus its padding for the
    // shape.
    return shape.grownBy(DSPaint::shadowMargins(DSShadow::md()));
}

// With shadow room of 6 above and 14 below, the holder adds 8 on top, leaving 14 on either side of
// the shape. A negative difference counts as 0. The layout makes the holder the button's parent,
// so deleting the holder deletes the button too.
QWidget* dsCenteredOnShape(DSBrandButton* button, QWidget* parent)
{
    const QMargins room = DSPaint::shadowMargins(DSShadow::md());
    auto* holder = new QWidget(parent);
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, std::max(0, room.bottom() - room.top()), 0, 0);
    v->addWidget(button);
    return holder;
}

const DSAnimationSpec& DSBrandButton::pressAnimation() const
{
    return buttonPressSpring();
}

const DSAnimationSpec& DSBrandButton::hoverAnimation() const
{
    return buttonHoverCurve();
}

void DSBrandButton::paintButton(QPainter& painter, const QRectF& shape)
{
    const qreal radius = DSButtonSizes::radius(m_size);
    const QPainterPath path = DSPaint::roundedRect(shape, radius);
    // Painted before the fill so that it lies beneath the shape.
    DSPaint::shadow(painter, path, currentShadow());
    const QColor brand = dsMix(DSColor::Brand::base().resolved(), DSColor::Brand::hover().resolved(), hoverProgress());
    QColor second = brand;
    // The gradient ends at 85 % of the brand colour's own alpha, letting a little of what lies
    // behind show at the bottom right.
    second.setAlphaF(float(brand.alphaF() * 0.85));
    QLinearGradient gradient(shape.topLeft(), shape.bottomRight());
    gradient.setColorAt(0, brand);
    gradient.setColorAt(1, second);
    painter.fillPath(path, gradient);
    paintRow(painter, shape, m_icon, false, 0, m_title, m_size, Qt::white);
}

// DSIconButton

DSIconButton::DSIconButton(const QString& icon, DSButtonVariant variant, DSButtonSize size, QWidget* parent)
    : DSButtonBase(parent)
    , m_icon(icon)
    , m_variant(variant)
    , m_size(size)
{
    // Relies on m_size being set in the initialiser list. A medium button is 13 + 18 = 31 on each
    // side.
    setFixedSize(sizeHint());
    DSKeyboardFocus::setShape(this, DSRadius::sm);
}

// The colour the symbol settles on for the current state; painting blends towards it by the hover
// progress.
AdaptiveColor DSIconButton::foregroundColor() const
{
    return isHovered() ? DSColor::textPrimary() : DSColor::textSecondary();
}

QSize DSIconButton::sizeHint() const
{
    const int side = qRound(DSButtonSizes::iconSize(m_size) + 18);
    return QSize(side, side);
}

const DSAnimationSpec& DSIconButton::hoverAnimation() const
{
    return buttonHoverCurve();
}

// The base class's pressedScale() of 0 applies here, so a press doesn't shrink this button.
void DSIconButton::paintButton(QPainter& painter, const QRectF& shape)
{
    const qreal t = hoverProgress();
    const QColor fill = dsMix(Qt::transparent, DSColor::opacity(DSColor::surfaceSubtle(), 0.8).resolved(), t);
    DSPaint::fill(painter, DSPaint::roundedRect(shape, DSRadius::sm), fill);
    const QColor fg = dsMix(DSColor::textSecondary().resolved(), DSColor::textPrimary().resolved(), t);
    Symbols::paint(painter, shape, m_icon, DSButtonSizes::iconSize(m_size), fg);
}
