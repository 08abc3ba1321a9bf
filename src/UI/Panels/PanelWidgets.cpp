/*
 * Small self-painting widgets for the panels: a button drawn by a function, wrapped and elided
 * text, the application icon, a shadowed card and a canvas background. Each constructor asks for
 * repaints on style changes, and the text, card and canvas resolve their colours while painting,
 * so a repaint picks up the current ones. ElidedText breaks its lines in one function that serves
 * both measuring and drawing, which keeps its height and its picture in step.
 */
#include "UI/Panels/PanelWidgets.h"

#include "Platform/Desktop/AppIcon.h"

#include "UI/DesignSystem/Modifiers/DSPainting.h"

#include "UI/DesignSystem/Tokens/DSColor.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

// The painter is called on each paint without a check, so it must not be empty.
PanelButton::PanelButton(QSize size, Painter painter, QWidget* parent)
    : QAbstractButton(parent)
    , m_size(size)
    , m_painter(std::move(painter))
    , m_pointer(new DSHover(this))
{
    // The Tab key can reach the button, but a click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(size);
    DSPaint::repaintOnStyleChanges(this);
}

bool PanelButton::isHovered() const
{
    return m_pointer->hovered();
}

// m_size is what sizeHint() reports, so it has to change together with the fixed size.
void PanelButton::setFixedHint(QSize size)
{
    m_size = size;
    setFixedSize(size);
    updateGeometry();
}

void PanelButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        painter.setOpacity(0.7);
    DSPaint::fadeWhenDisabled(painter, this);
    m_painter(painter, QRectF(rect()), *this);
}

// At least one line is kept, whatever maxLines says, because linesFor() treats line m_maxLines - 1
// as the one to cut.
ElidedText::ElidedText(const QFont& font, DSColorToken color, int maxLines, QWidget* parent)
    : QWidget(parent)
    , m_font(font)
    , m_color(std::move(color))
    , m_maxLines(qMax(1, maxLines))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    DSPaint::repaintOnStyleChanges(this);
}

void ElidedText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

// Alignment has no part in the measuring, so a repaint is enough here, while setText() also needs
// a new layout.
void ElidedText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

// With two lines allowed, the first takes what the layout fits in the width and the second takes
// all the remaining text, elided. Text that fits in one line ends the loop early with a single
// entry. Empty text or a width of 0 or less gives no lines.
QStringList ElidedText::linesFor(int width) const
{
    QStringList lines;
    if (m_text.isEmpty() || width <= 0)
        return lines;
    const QFontMetricsF metrics(m_font);
    // Line breaks in the text count as spaces: every line is laid out anew.
    QString text = m_text;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(text, m_font);
    layout.beginLayout();
    while (lines.size() < m_maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width decides how much text the line holds, so it must be set before textLength() is
        // read and before the next line is created.
        line.setLineWidth(width);
        if (lines.size() == m_maxLines - 1) {
            lines.append(metrics.elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width));
            break;
        }
        // Trimming drops the space left at the break, which would otherwise shift centred or
        // right-aligned lines.
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

// Empty text still counts as one line, so the widget keeps its height when the text is cleared.
// Two lines of 15.2 give 30.4, rounded up to 31.
int ElidedText::heightForWidth(int width) const
{
    const QFontMetricsF metrics(m_font);
    const int count = qMax<int>(1, int(linesFor(width).size()));
    return int(std::ceil(metrics.height() * count));
}

// The extra pixel keeps rounding from wrapping a text that just fits. A text 1500 wide asks for
// 600 and the height of its wrapped lines.
QSize ElidedText::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    const int natural = int(std::ceil(metrics.horizontalAdvance(m_text))) + 1;
    const int width = qMin(natural, 600);
    return {width, heightForWidth(width)};
}

QSize ElidedText::minimumSizeHint() const
{
    const QFontMetricsF metrics(m_font);
    return {int(metrics.horizontalAdvance(QStringLiteral("…"))) + 1, int(std::ceil(metrics.height()))};
}

void ElidedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(m_font);
    painter.setPen(m_color().resolved());
    const QFontMetricsF metrics(m_font);
    const QStringList lines = shownLines();
    const qreal total = metrics.height() * lines.size();
    // Without AlignTop the block is centred: two lines of 15 in a height of 60 start at 15.
    qreal y = (m_alignment & Qt::AlignTop) ? 0 : (height() - total) / 2;
    for (const QString& line : lines) {
        painter.drawText(QRectF(0, y, width(), metrics.height()),
            int(m_alignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, line);
        y += metrics.height();
    }
}

AppIconView::AppIconView(int side, qreal radius, QWidget* parent)
    : QWidget(parent)
    , m_radius(radius)
{
    setFixedSize(side, side);
    DSPaint::repaintOnStyleChanges(this);
}

void AppIconView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(DSPaint::roundedRect(QRectF(rect()), m_radius));
    AppIcon::paint(painter, QRectF(rect()));
}

// The margins are worked out from m_look, as look has been moved from by then; m_look must
// therefore stay declared before m_shadowRoom. The shadow style is kept as a pointer and has to
// outlive the card.
PanelCard::PanelCard(Look look, QWidget* parent)
    : QWidget(parent)
    , m_look(std::move(look))
    , m_shadowRoom(m_look.shadow ? DSPaint::shadowMargins(*m_look.shadow) : QMargins())
{
    // A layout set on the card then keeps its children off the shadow.
    setContentsMargins(m_shadowRoom);
    DSPaint::repaintOnStyleChanges(this);
}

QRect PanelCard::cardRect() const
{
    return rect().marginsRemoved(m_shadowRoom);
}

// The order matters: the fill covers the shadow beneath the card, and the outline goes on top.
// Shadow and outline may be left empty, but the fill is called unchecked.
void PanelCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape(cardRect());
    const QPainterPath path = DSPaint::roundedRect(shape, m_look.radius);
    if (m_look.shadow)
        DSPaint::shadow(painter, path, *m_look.shadow);
    DSPaint::fill(painter, path, m_look.fill().resolved());
    if (m_look.outline)
        DSPaint::strokeInside(painter, shape, m_look.radius, m_look.outline().resolved(), m_look.outlineWidth);
}

CanvasPage::CanvasPage(QWidget* parent)
    : QWidget(parent)
{
    DSPaint::repaintOnStyleChanges(this);
}

void CanvasPage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::canvas().resolved());
}
