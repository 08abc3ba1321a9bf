/*
 * Draws the record page's text, chips and cards in colours held as tokens, which are functions
 * called whenever a colour is needed. SelectableText has to copy the resolved colours into its
 * palette, so it listens for appearance and theme changes and copies them again. ChipButton and
 * ShapeFrame resolve their tokens while painting, so a repaint is enough for them. In a chip, the
 * trailing symbol's box is worked out in one place and shared by painting, hit testing, press and
 * release, which keeps the drawn symbol and its clickable area together.
 */
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Theme/ThemeManager.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

SelectableText::SelectableText(
    const QString& text, const QFont& font, DSColorToken color, Qt::TextFormat format, QWidget* parent)
    : QLabel(parent)
    , m_color(std::move(color))
    , m_richText(format == Qt::RichText ? text : QString())
{
    setTextFormat(format);
    setText(text);
    setFont(font);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextInteractionFlags(
        Qt::TextSelectableByMouse | (format == Qt::RichText ? Qt::LinksAccessibleByMouse : Qt::NoTextInteraction));
    setOpenExternalLinks(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Needs the format set above: applyColor reads it to decide whether the text must be rebuilt
    // with a link style.
    applyColor();
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { applyColor(); });
    // The signal reports whichever key changed; only the theme key affects colours.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == ThemeManager::storageKey)
            applyColor();
    });
}

void SelectableText::setColor(DSColorToken color)
{
    m_color = std::move(color);
    applyColor();
}

void SelectableText::applyColor()
{
    // An empty token leaves the label with the palette it already has.
    if (!m_color)
        return;
    QPalette p = palette();
    const QColor c = m_color().resolved();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    p.setColor(QPalette::Link, DSColor::Brand::text().resolved());
    setPalette(p);
    // Links in rich text take their colour from the application's palette, not the
    // label's: the document is given the brand colour itself.
    if (textFormat() == Qt::RichText) {
        // Built from m_richText and not from text(), which already holds the style block of the
        // previous call; reading it back would stack one block per colour change.
        setText(QStringLiteral("<style>a { color: %1; }</style>").arg(DSColor::Brand::text().resolved().name())
            + m_richText);
    }
}

ChipButton::ChipButton(const QString& text, Look look, QWidget* parent)
    : QAbstractButton(parent)
    , m_text(text)
    , m_look(std::move(look))
{
    new DSHover(this);
    // Tab reaches the chip; a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    DSKeyboardFocus::setShape(this, m_look.radius < 0 ? DSRadius::full : m_look.radius);
    setAttribute(Qt::WA_Hover);
    DSPaint::repaintOnStyleChanges(this);
    // Return or Space on a chip whose trailing symbol is its only control.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_keyboardPressesTrailing)
            emit trailingClicked();
    });
}

void ChipButton::setKeyboardPressesTrailing(bool on)
{
    m_keyboardPressesTrailing = on;
}

void ChipButton::keepFocusRingInside()
{
    const qreal out = DSFocusIndicator::outset;
    const int inset = qCeil(out);
    // The shape moves in by the outset rounded up, because QMargins takes whole numbers: an outset
    // of 1.5 would give margins of 2. The radius shrinks by the exact outset and stops at 0 for
    // chips with nearly square corners.
    DSKeyboardFocus::setShape(this, std::max<qreal>(0, (m_look.radius < 0 ? DSRadius::full : m_look.radius) - out),
        QMargins(inset, inset, inset, inset));
}

// Must add up the same widths and gaps that paintEvent steps through. With the default look, a
// text 40 wide and both symbols: 20 padding + 12 + 40 + 12 + two gaps of 4 = 92. The trailing
// symbol does not count towards the height.
QSize ChipButton::sizeHint() const
{
    const QFontMetricsF fm(m_look.font);
    qreal w = m_look.horizontalPadding * 2;
    int parts = 0;
    if (m_look.symbol) {
        w += m_look.symbolSize + 2;
        ++parts;
    }
    if (!m_text.isEmpty()) {
        w += fm.horizontalAdvance(m_text);
        ++parts;
    }
    if (m_look.trailingSymbol) {
        w += m_look.trailingSymbolSize + 4;
        ++parts;
    }
    if (parts > 1)
        w += m_look.spacing * (parts - 1);
    const qreal h = std::max(fm.height(), m_look.symbol ? m_look.symbolFrameHeight : 0.0) + m_look.verticalPadding * 2;
    return QSize(qCeil(w), qCeil(h));
}

// Measured from the right edge, so spare width opens up before the symbol and not after it. In a
// default chip of 92 by 26 the box is 12 square at (70, 7). Without a trailing symbol the
// rectangle is empty and contains no point, so callers need no check of their own.
QRectF ChipButton::trailingRect() const
{
    if (!m_look.trailingSymbol)
        return {};
    const qreal size = m_look.trailingSymbolSize + 4;
    return QRectF(width() - m_look.horizontalPadding - size, (height() - size) / 2, size, size);
}

void ChipButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_look.opacity);
    DSPaint::fadeWhenDisabled(p, this);
    const QRectF r = QRectF(rect());
    // A capsule's radius follows the actual height, so it stays round if a layout stretches the
    // chip.
    const qreal radius = m_look.radius < 0 ? r.height() / 2 : m_look.radius;
    if (m_look.fill)
        DSPaint::fill(p, DSPaint::roundedRect(r, radius), m_look.fill().resolved());
    if (m_look.border && m_look.borderWidth > 0)
        DSPaint::strokeInside(p, r, radius, m_look.border().resolved(), m_look.borderWidth);

    const QColor fg = m_look.foreground ? m_look.foreground().resolved() : DSColor::textPrimary().resolved();
    qreal x = m_look.horizontalPadding;
    if (m_look.symbol) {
        const qreal box = m_look.symbolSize + 2;
        Symbols::paint(p, QRectF(x, (height() - m_look.symbolFrameHeight) / 2, box, m_look.symbolFrameHeight),
            *m_look.symbol, m_look.symbolSize, fg);
        x += box + m_look.spacing;
    }
    if (!m_text.isEmpty()) {
        p.setFont(m_look.font);
        p.setPen(fg);
        const QFontMetricsF fm(m_look.font);
        const qreal textWidth = fm.horizontalAdvance(m_text);
        // Inter sits half a point high in its line box.
        p.drawText(QRectF(x, 0.5, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
        x += textWidth + m_look.spacing;
    }
    if (m_look.trailingSymbol) {
        const QColor tc = m_look.trailingColor ? m_look.trailingColor().resolved() : fg;
        Symbols::paint(p, trailingRect(), *m_look.trailingSymbol, m_look.trailingSymbolSize, tc);
    }
}

// QAbstractButton asks this before it treats a mouse event as a press. Leaving out the trailing
// box keeps a click there from also counting as a click on the chip.
bool ChipButton::hitButton(const QPoint& pos) const
{
    if (m_keyboardPressesTrailing)
        return false; // the body is no button for the mouse
    return rect().contains(pos) && !trailingRect().contains(pos);
}

void ChipButton::mousePressEvent(QMouseEvent* event)
{
    // Set anew on every press, and remembered so that the release goes to the part where the press
    // began.
    m_trailingPressed = trailingRect().contains(event->position());
    if (m_trailingPressed) {
        event->accept();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void ChipButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The base class never saw this press, so it must not see the release either. Letting go
    // outside the box cancels the press. The flag is cleared before the signal, so a handler finds
    // the chip at rest.
    if (m_trailingPressed) {
        m_trailingPressed = false;
        event->accept();
        if (trailingRect().contains(event->position()))
            emit trailingClicked();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

ShapeFrame::ShapeFrame(DSColorToken fill, qreal radius, DSColorToken border, qreal borderWidth, QWidget* parent)
    : QWidget(parent)
    , m_fill(std::move(fill))
    , m_radius(radius)
    , m_border(std::move(border))
    , m_borderWidth(borderWidth)
{
    DSPaint::repaintOnStyleChanges(this);
}

void ShapeFrame::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect());
    if (m_shadow) {
        // Black at 8 %, blur 4, two points down: keep the shape inside the widget.
        r = r.adjusted(4, 2, -4, -6);
        DSPaint::shadow(
            p, DSPaint::roundedRect(r, m_radius), DSShadowStyle {DSColor::fixed(QColor(0, 0, 0, 20)), 4, 0, 2});
    }
    if (m_fill)
        DSPaint::fill(p, DSPaint::roundedRect(r, m_radius), m_fill().resolved());
    if (m_border && m_borderWidth > 0)
        DSPaint::strokeInside(p, r, m_radius, m_border().resolved(), m_borderWidth);
}

DSColorToken fixedToken(const QColor& color)
{
    return [color] { return DSColor::fixed(color); };
}

// The inner token is called each time the result is, so a faded colour still follows the theme. It
// must not be empty, as it is called without a check.
DSColorToken fadedToken(DSColorToken token, qreal opacity)
{
    return [token = std::move(token), opacity] { return DSColor::opacity(token(), opacity); };
}
