/*
 * Paints rounded surfaces, cards and text fields from colour tokens that are resolved when
 * painting. A surface keeps its whole appearance in one Look: changing it recomputes the layout
 * margins and repaints, and the painted shape is derived from the same shadow room as those
 * margins. The text field instead remembers the outline it is leaving, changes its state flag, and
 * lets its paint step blend the old outline into the one the flags now ask for. That memory has to
 * be taken before a flag changes, because the outline is computed from the flags.
 */
#include "UI/DesignSystem/Modifiers/DSSurface.h"

#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QPainter>

namespace {

// Blends each channel, alpha included, in a straight line: t = 0 gives from and t = 1 gives to.
QColor mix(const QColor& from, const QColor& to, qreal t)
{
    auto lerp = [t](float a, float b) { return float(a + (b - a) * t); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()),
        lerp(from.blueF(), to.blueF()), lerp(from.alphaF(), to.alphaF()));
}

} // namespace

DSSurface::DSSurface(Look look, QMargins padding, QBoxLayout::Direction direction, QWidget* parent)
    : QWidget(parent)
    , m_look(std::move(look))
    , m_padding(padding)
    , m_layout(new QBoxLayout(direction, this))
{
    m_layout->setSpacing(0);
    applyMargins();
    DSPaint::repaintOnStyleChanges(this);
}

void DSSurface::setLook(Look look)
{
    m_look = std::move(look);
    applyMargins();
    update();
}

// The shadow's room and the padding add up: with 8 of room and 16 of padding, content starts 24
// from the widget's edge and 16 from the shape's. shapeRect() takes off only the room, so both
// must compute it the same way.
void DSSurface::applyMargins()
{
    const QMargins room = m_look.shadow ? DSPaint::shadowMargins(*m_look.shadow) : QMargins();
    m_layout->setContentsMargins(room + m_padding);
}

QRectF DSSurface::shapeRect() const
{
    const QMargins room = m_look.shadow ? DSPaint::shadowMargins(*m_look.shadow) : QMargins();
    return QRectF(rect().marginsRemoved(room));
}

void DSSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF shape = shapeRect();
    const QPainterPath path = DSPaint::roundedRect(shape, m_look.radius);
    // Back to front: the fill covers the part of the shadow under the shape, and the outline goes
    // over the fill. A token that is not set skips its step.
    if (m_look.shadow)
        DSPaint::shadow(painter, path, *m_look.shadow);
    if (m_look.fill)
        DSPaint::fill(painter, path, m_look.fill().resolved());
    if (m_look.border)
        DSPaint::strokeInside(painter, shape, m_look.radius, m_look.border().resolved(), m_look.borderWidth);
}

void dsShadow(DSSurface* surface, std::optional<DSShadowStyle> style)
{
    // Works on a copy, since look() is read-only; going through setLook() also renews the margins,
    // which depend on the shadow.
    DSSurface::Look look = surface->look();
    look.shadow = std::move(style);
    surface->setLook(std::move(look));
}

DSCard::DSCard(qreal padding, qreal radius, bool border, bool shadow, QWidget* parent)
    : DSSurface(
        Look {DSColor::surface, radius,
            border ? DSColorToken([] { return DSColor::opacity(DSColor::border(), 0.5); })
                   : DSColorToken([] { return DSColor::fixed(Qt::transparent); }),
            1, dsIf(shadow, std::optional<DSShadowStyle>(), [](auto) { return std::optional(DSShadow::card()); })},
        QMargins(qRound(padding), qRound(padding), qRound(padding), qRound(padding)), QBoxLayout::TopToBottom, parent)
    , m_hasBorder(border)
    , m_hasShadow(shadow)
{
}

DSCard* dsCard(QWidget* content, qreal padding, qreal radius, bool border, bool shadow)
{
    // The card starts without a parent, so the caller must put it in a layout or give it one.
    // Adding content to the layout makes it a child of the card.
    auto* card = new DSCard(padding, radius, border, shadow);
    card->contentLayout()->addWidget(content);
    return card;
}

DSInputField::DSInputField(bool isError, QWidget* parent)
    : QLineEdit(parent)
    , m_isError(isError)
    , m_transition(new DSAnimatedValue(this, 1))
{
    setFrame(false);
    setFont(DSFont::bodyMedium());
    setTextMargins(12, 10, 12, 10);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    DSKeyboardFocus::setShape(this, DSRadius::md);
    // Both ends of the blend start out equal, so painting before the first change shows the plain
    // current outline at any progress.
    m_previousBorder = borderColor();
    m_previousWidth = borderWidth();
    refreshPalette();
    connect(&Appearance::shared(), &Appearance::changed, this, &DSInputField::refreshPalette);
    DSPaint::repaintOnStyleChanges(this);
}

// The palette holds resolved colours, not tokens, so it has to be filled again at each appearance
// change. Base is transparent so that the line edit's own painting does not cover the fill drawn
// beneath it.
void DSInputField::refreshPalette()
{
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, DSColor::textPrimary().resolved());
    p.setColor(QPalette::PlaceholderText, DSColor::textTertiary().resolved());
    setPalette(p);
}

// An error outranks focus: a focused field with an error keeps the error colour.
AdaptiveColor DSInputField::borderColor() const
{
    if (m_isError)
        return DSColor::Semantic::error();
    if (m_isFocused)
        return DSColor::Accent::base();
    return DSColor::border();
}

qreal DSInputField::borderWidth() const
{
    return (m_isFocused || m_isError) ? 1.5 : 1.0;
}

void DSInputField::setError(bool isError)
{
    if (isError == m_isError)
        return;
    // Taken before the flag changes, since both functions read m_isError.
    m_previousBorder = borderColor();
    m_previousWidth = borderWidth();
    m_isError = isError;
    m_transition->finish();
    update();
}

void DSInputField::setFocused(bool focused)
{
    if (focused == m_isFocused)
        return;
    m_previousBorder = borderColor();
    m_previousWidth = borderWidth();
    // The target alternates between 0 and 1, so each focus change has a distance to travel without
    // resetting the value first; paintEvent() turns it into forward progress.
    m_isFocused = focused;
    // One transaction: colour and width move together over the fast timing.
    m_transition->animateTo(m_transition->target() == 1 ? 0 : 1, DSAnimation::fast());
}

void DSInputField::focusInEvent(QFocusEvent* event)
{
    setFocused(true);
    QLineEdit::focusInEvent(event);
}

void DSInputField::focusOutEvent(QFocusEvent* event)
{
    setFocused(false);
    QLineEdit::focusOutEvent(event);
}

void DSInputField::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before the base class opens its own on the same
        // widget, as Qt allows one active painter per paint device. The text then lands on top of
        // the fill and outline.
        QPainter painter(this);
        const QRectF shape = rect();
        DSPaint::fill(painter, DSPaint::roundedRect(shape, DSRadius::md), DSColor::surfaceInset().resolved());
        // Progress from the previous outline to the current one.
        const qreal target = m_transition->target();
        // On a run towards 0, a value of 0.25 means t = 0.75; a width going from 1.0 to 1.5 is
        // then 1.375.
        const qreal t = target == 1 ? m_transition->value() : 1 - m_transition->value();
        const QColor color = mix(m_previousBorder.resolved(), borderColor().resolved(), t);
        const qreal width = m_previousWidth + (borderWidth() - m_previousWidth) * t;
        DSPaint::strokeInside(painter, shape, DSRadius::md, color, width);
    }
    QLineEdit::paintEvent(event);
}

DSSectionHeader::DSSectionHeader(const QString& title, const std::optional<QString>& subtitle, QWidget* parent)
    : QWidget(parent)
    , m_title(new DSText(title, DSFont::headingSmall(), DSColor::textPrimary, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_title);
    // Without a subtitle the pointer stays null, so callers of subtitleText() must check it. An
    // empty string still makes a label.
    if (subtitle) {
        m_subtitle = new DSText(*subtitle, DSFont::bodySmall(), DSColor::textSecondary, this);
        layout->addWidget(m_subtitle);
    }
}
