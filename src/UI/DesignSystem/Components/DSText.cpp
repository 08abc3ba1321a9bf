/*
 * Draws text and symbols in colours that are functions, called again at each paint. Wrapped text
 * is broken into lines twice: layoutSize does it to measure for the size hints and heightForWidth,
 * and paintEvent does it to draw. The font, wrap mode, alignment and line spacing must stay the
 * same in both, or the drawn lines no longer fit the height the layout reserved.
 */
#include "UI/DesignSystem/Components/DSText.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

DSText::DSText(const QString& text, const QFont& font, DSColorToken color, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_font(font)
    , m_color(std::move(color))
{
    setFont(font);
    // A single line needs one height, so the vertical policy is Fixed until setWrapping replaces
    // it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
}

void DSText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void DSText::setColor(DSColorToken color)
{
    m_color = std::move(color);
    update();
}

// A maxWidth of 0 or less sets no limit: the widget's maximum is left alone, and the size methods
// test for the same case.
void DSText::setWrapping(qreal maxWidth, qreal lineSpacing, Qt::Alignment alignment)
{
    m_wrap = true;
    m_maxWidth = maxWidth;
    m_lineSpacing = lineSpacing;
    m_alignment = alignment;
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout would take the height from sizeHint and not ask heightForWidth
    // when the widget gets narrower.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (maxWidth > 0)
        setMaximumWidth(qCeil(maxWidth));
    updateGeometry();
}

void DSText::setBaselineCorrected(bool corrected)
{
    m_baselineCorrected = corrected;
    update();
}

void DSText::setTabularDigits(bool tabular)
{
    // Monospaced fonts already have equal digits; proportional ones get the
    // OpenType "tnum" feature where the font has it.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    if (tabular)
        m_font.setFeature("tnum", 1);
#else
    Q_UNUSED(tabular);
#endif
    update();
}

// The width matters to wrapped text alone; a single line is measured from its font metrics. Both
// results are rounded up, so that whole-pixel sizes do not cut off a fraction of a glyph.
QSizeF DSText::layoutSize(qreal width) const
{
    if (!m_wrap) {
        const QFontMetricsF metrics(m_font);
        return {std::ceil(metrics.horizontalAdvance(m_text)), std::ceil(metrics.height())};
    }
    QTextLayout layout(m_text, m_font);
    QTextOption option(m_alignment);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    qreal widest = 0;
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The line is filled by this call, so its height and natural width can be read only
        // afterwards.
        line.setLineWidth(width);
        height += line.height();
        widest = qMax(widest, line.naturalTextWidth());
        ++lines;
    }
    layout.endLayout();
    // Spacing goes between lines, not after the last: three lines of 20 with a spacing of 4 take
    // 60 + 8 = 68.
    if (lines > 1)
        height += m_lineSpacing * (lines - 1);
    return {std::ceil(widest), std::ceil(height)};
}

QSize DSText::sizeHint() const
{
    if (!m_wrap)
        return layoutSize(0).toSize();
    const qreal unbounded = QFontMetricsF(m_font).horizontalAdvance(m_text);
    const qreal width = m_maxWidth > 0 ? qMin(unbounded, m_maxWidth) : unbounded;
    // The height is measured at the same rounded width that is returned: text 500 wide with a
    // maximum of 299.5 is broken at 300.
    const QSizeF size = layoutSize(qMax<qreal>(1, std::ceil(width)));
    return QSize(qCeil(width), qCeil(size.height()));
}

QSize DSText::minimumSizeHint() const
{
    if (!m_wrap)
        return sizeHint();
    // Never narrower than its widest unbreakable part (a word; a character
    // of a script without spaces): laid out one part to a line, the widest
    // line is that part.
    return QSize(qCeil(layoutSize(1).width()), heightForWidth(width()));
}

int DSText::heightForWidth(int width) const
{
    // A layout asks with the room it has, which may be more than the text's
    // maximum width: the lines are broken at the width the text will have.
    const int laidOut = m_maxWidth > 0 ? qMin(width, qCeil(m_maxWidth)) : width;
    // At least 1, so that a widget with no width yet still gets a usable line width.
    return qCeil(layoutSize(qMax(1, laidOut)).height());
}

void DSText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(m_color().resolved());
    painter.setFont(m_font);
    QRectF area = rect();
    if (m_baselineCorrected)
        area = dsLabelCentered(area);
    if (!m_wrap) {
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_text);
        return;
    }
    QTextLayout layout(m_text, m_font);
    QTextOption option(m_alignment);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(area.width());
        // Lines are placed from y = 0 downwards with the same step layoutSize adds up; the
        // alignment acts sideways within the line width.
        line.setPosition(QPointF(0, y));
        y += line.height() + m_lineSpacing;
    }
    layout.endLayout();
    layout.draw(&painter, area.topLeft());
}

DSSymbol::DSSymbol(const QString& name, qreal pointSize, DSColorToken color, QSize frame, QWidget* parent)
    : QWidget(parent)
    , m_name(name)
    , m_pointSize(pointSize)
    , m_color(std::move(color))
    , m_frame(frame)
{
    // The box never depends on the symbol, so a new colour needs a repaint but no new layout.
    setFixedSize(frame);
    DSPaint::repaintOnStyleChanges(this);
}

void DSSymbol::setColor(DSColorToken color)
{
    m_color = std::move(color);
    update();
}

void DSSymbol::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    Symbols::paint(painter, rect(), m_name, m_pointSize, m_color().resolved());
}
