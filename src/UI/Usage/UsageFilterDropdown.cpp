/*
 * Paints a filter button entirely by hand and sizes it to its label. The constructor and
 * setContent() store what is shown, sizeHint() measures it and paintEvent() draws it from left to
 * right with the same distances. Pointer changes reach m_hover as an animation towards 0 or 1,
 * whose value paintEvent() reads for the inactive look.
 */
#include "UI/Usage/UsageFilterDropdown.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>

namespace {

// Used for measuring and for painting, which must agree or the label would not fit its place.
QFont labelFont()
{
    return DSFont::inter(12, DSFont::Weight::semibold);
}

// The timing of every change that follows the pointer entering or leaving.
DSAnimationSpec hoverTiming()
{
    return DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15);
}

} // namespace

UsageFilterDropdown::UsageFilterDropdown(QString icon, QString label, bool isActive, QWidget* parent)
    : QToolButton(parent)
    , m_icon(std::move(icon))
    , m_label(std::move(label))
    , m_active(isActive)
    , m_hover(new DSAnimatedValue(this, 0))
{
    setMenu(new QMenu(this));
    setPopupMode(QToolButton::InstantPopup);
    setAttribute(Qt::WA_Hover);
    // The callback uses m_hover, which the initialiser list has already created.
    m_pointer = new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, hoverTiming()); });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_label);
}

void UsageFilterDropdown::setContent(const QString& icon, const QString& label, bool isActive)
{
    m_icon = icon;
    m_label = label;
    m_active = isActive;
    setAccessibleName(label);
    // The size policy is fixed, so a label of another width needs the layout to ask for sizeHint()
    // again.
    updateGeometry();
    update();
}

QSize UsageFilterDropdown::sizeHint() const
{
    const int text = QFontMetrics(labelFont()).horizontalAdvance(m_label);
    // Padding, icon, gap, label, gap, chevron, padding: a label 40 wide gives 100. paintEvent()
    // steps through the same numbers, with the label at 32 and the chevron's box from 78 to 88.
    return QSize(12 + 14 + 6 + text + 6 + 10 + 12, 7 + 16 + 7);
}

bool UsageFilterDropdown::isHovered() const
{
    return m_pointer->hovered();
}

// The base class is not called, so the style adds no frame or menu arrow of its own.
void UsageFilterDropdown::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    QColor fill;
    QColor line;
    if (m_active) {
        fill = DSColor::Brand::subtle().resolved();
        line = DSColor::opacity(DSColor::Brand::base(), 0.25).resolved();
    } else {
        const qreal hover = m_hover->value();
        // Halfway through the hover animation the fill's opacity is 0.6 and the line's 0.4.
        fill = DSColor::opacity(DSColor::surfaceSubtle(), 0.4 + 0.4 * hover).resolved();
        line = DSColor::opacity(DSColor::border(), 0.3 + 0.2 * hover).resolved();
    }
    // The half-pixel inset keeps the 1-pixel outline, which is centred on its path, within the
    // widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, 12, 12);
    p.fillPath(path, fill);
    p.setPen(QPen(line, 1));
    p.drawPath(path);

    const QColor foreground = (m_active ? DSColor::Brand::text() : DSColor::textSecondary()).resolved();
    qreal x = 12;
    const qreal midY = height() / 2.0;
    Symbols::paint(p, QRectF(x, midY - 7, 14, 14), m_icon, 12, foreground);
    x += 14 + 6;
    p.setPen(foreground);
    p.setFont(labelFont());
    const int textWidth = QFontMetrics(labelFont()).horizontalAdvance(m_label);
    p.drawText(dsLabelCentered(QRectF(x, 0, textWidth + 1, height())), Qt::AlignVCenter | Qt::AlignLeft, m_label);
    x += textWidth + 6;
    // The chevron.
    QPainterPath chevron;
    chevron.moveTo(x + 1, midY - 2);
    chevron.lineTo(x + 5, midY + 2);
    chevron.lineTo(x + 9, midY - 2);
    p.setPen(QPen(foreground, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
}
