/*
 * Builds the small controls and styled boxes for a page: helper functions that configure Qt
 * widgets, and two buttons that paint themselves. The buttons keep colour tokens rather than
 * finished colours and resolve them in paintEvent, so a repaint after a style change picks up the
 * current theme. Widgets are created with a Qt parent, which owns and deletes them.
 */
#include "UI/VoiceCommands/VoiceCommandsWidgets.h"

#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/Theme/ThemeManager.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtMath>

void applyCanvasBackground(QWidget* widget)
{
    widget->setAutoFillBackground(true);
    DSPaint::followStyleChanges(widget, [widget] {
        // A palette holds a resolved colour, not the token, so the window colour has to be written
        // again when the style changes. Starting from the widget's own palette keeps its other
        // roles.
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, DSColor::canvas().resolved());
        widget->setPalette(palette);
    });
}

QLineEdit* textField(const QString& placeholder, QWidget* parent)
{
    auto* field = new DSInputField(false, parent);
    field->setPlaceholderText(placeholder);
    field->setFont(DSFont::bodyMedium());
    return field;
}

// Returns the outer box for the caller to lay out and hands the inner editor back through editor,
// which is written unconditionally and so must not be null. The box is the editor's parent, so
// deleting it deletes both. With the 10-pixel margins, an editorHeight of 80 makes the layout ask
// for 100.
QWidget* textEditorBox(int editorHeight, QPlainTextEdit** editor, QWidget* parent)
{
    auto* box
        = new ShapeFrame(fadedToken(DSColor::surfaceSubtle, 0.3), 12, fadedToken(DSColor::border, 0.4), 1, parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* edit = new QPlainTextEdit(box);
    edit->setFont(DSFont::bodyMedium());
    edit->setFrameShape(QFrame::NoFrame);
    edit->setFixedHeight(editorHeight);
    // Tab moves to the next control instead of typing a tab character, so keyboard users can leave
    // the editor.
    edit->setTabChangesFocus(true);
    // No background of its own: the box's fill shows behind the text.
    edit->viewport()->setAutoFillBackground(false);
    edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    DSPaint::plainFieldColors(edit);
    DSPaint::slimScrollIndicator(edit->verticalScrollBar());
    layout->addWidget(edit);
    *editor = edit;
    return box;
}

RoundSymbolButton::RoundSymbolButton(const QString& symbol, qreal pointSize, DSColorToken symbolColor,
    DSColorToken circle, int diameter, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_pointSize(pointSize)
    , m_symbolColor(std::move(symbolColor))
    , m_circle(std::move(circle))
    , m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    new DSHover(this);
    DSPaint::repaintOnStyleChanges(this);
}

void RoundSymbolButton::setSymbol(const QString& symbol)
{
    m_symbol = symbol;
    // The size depends only on the diameter, so a new symbol needs a repaint but no new layout.
    update();
}

void RoundSymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        painter.setOpacity(0.7);
    DSPaint::fadeWhenDisabled(painter, this);
    // Width and height are fixed to the same diameter, so the capsule comes out as a circle.
    DSPaint::fill(painter, DSPaint::capsule(QRectF(rect())), m_circle().resolved());
    Symbols::paint(painter, QRectF(rect()), m_symbol, m_pointSize, m_symbolColor().resolved());
}

FlatTextButton::FlatTextButton(const QString& text, const QFont& font, DSColorToken color, const QString& symbol,
    qreal symbolSize, qreal spacing, QWidget* parent)
    : QAbstractButton(parent)
    , m_font(font)
    , m_color(std::move(color))
    , m_symbol(symbol)
    , m_symbolSize(symbolSize)
    , m_spacing(spacing)
{
    setText(text);
    new DSHover(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
}

// Measures with m_font, the font paintEvent draws with; the two must stay the same or the text may
// not fit.
QSize FlatTextButton::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    qreal width = metrics.horizontalAdvance(text());
    if (!m_symbol.isEmpty())
        width += m_symbolSize + m_spacing;
    // Rounds up so fractional widths are not cut off. Text 40.3 wide with a 12 symbol and 4
    // spacing gives 56.3, then 57, then 59 with the slack.
    return QSize(qCeil(width) + 2, qCeil(qMax(metrics.height(), m_symbolSize)) + 4);
}

void FlatTextButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        painter.setOpacity(0.6);
    DSPaint::fadeWhenDisabled(painter, this);
    const QColor color = m_color().resolved();
    qreal x = 0;
    if (!m_symbol.isEmpty()) {
        // Centres the symbol vertically: a height of 21 and a size of 12 put its top at 4.5.
        Symbols::paint(painter, QRectF(0, (height() - m_symbolSize) / 2, m_symbolSize, m_symbolSize), m_symbol,
            m_symbolSize, color);
        // Must match the width sizeHint adds for the symbol; without a symbol the text starts at
        // 0.
        x = m_symbolSize + m_spacing;
    }
    painter.setFont(m_font);
    painter.setPen(color);
    painter.drawText(
        QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}
