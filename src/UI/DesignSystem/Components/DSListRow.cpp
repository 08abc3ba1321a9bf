/*
 * Builds a clickable list row, an on/off switch and a settings row around that switch. The list
 * row keeps the pointer state twice: a flag that flips at once and an animated value from which
 * the paint code blends the highlight. Its action runs on release, and only after a left press on
 * the row. The switch stores no value of its own: a click writes through the binding and each
 * repaint reads it back, so an outside change only has to trigger a repaint. Both rows share one
 * helper for the text column.
 */
#include "UI/DesignSystem/Components/DSListRow.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>

namespace {

// The symbol tile: the symbol in the accent colour on the accent's subtle tint.
class SymbolTile : public QWidget {
public:
    SymbolTile(const QString& name, QWidget* parent)
        : QWidget(parent)
        , m_name(name)
    {
        setFixedSize(28, 28);
        // Colours are resolved inside paintEvent, so a repaint is enough to follow a style change.
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        DSPaint::fill(painter, DSPaint::roundedRect(rect(), DSRadius::sm), DSColor::Accent::subtle().resolved());
        Symbols::paint(painter, rect(), m_name, 16, DSColor::Accent::base().resolved());
    }

private:
    QString m_name;
};

// Returns a layout without a parent; the caller must add it to its own layout, which then owns it.
// subtitleOut is written only when there is a subtitle, so the pointer behind it must already be
// null. An empty subtitle string still creates a label; only nullopt leaves it out.
QVBoxLayout* textStack(DSText* title, DSText** subtitleOut, const std::optional<QString>& subtitle, QWidget* parent)
{
    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    stack->addWidget(title);
    if (subtitle) {
        *subtitleOut = new DSText(*subtitle, DSFont::caption(), DSColor::textTertiary, parent);
        stack->addWidget(*subtitleOut);
    }
    return stack;
}

} // namespace

DSListRow::DSListRow(const QString& title, const std::optional<QString>& subtitle, const std::optional<QString>& icon,
    std::function<void()> action, QWidget* trailing, QWidget* parent)
    : QWidget(parent)
    , m_action(std::move(action))
    , m_hover(new DSAnimatedValue(this, 0))
    , m_title(new DSText(title, DSFont::labelMedium(), DSColor::textPrimary, this))
    , m_trailing(trailing)
{
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    if (icon) {
        m_tile = new SymbolTile(*icon, this);
        row->addWidget(m_tile, 0, Qt::AlignVCenter);
    }
    row->addLayout(textStack(m_title, &m_subtitle, subtitle, this));
    // The stretch takes the spare width and pushes the trailing content and the chevron to the far
    // edge.
    row->addStretch(1);
    // Adding the widget to the layout makes it a child of the row, which then deletes it.
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    if (m_action) {
        m_chevron = new DSSymbol(QStringLiteral("chevron.right"), 10, DSColor::textTertiary, QSize(10, 12), this);
        row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    }
    DSPaint::repaintOnStyleChanges(this);
}

void DSListRow::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    m_hover->animateTo(1, DSAnimation::fast());
    QWidget::enterEvent(event);
}

void DSListRow::leaveEvent(QEvent* event)
{
    m_hovered = false;
    m_hover->animateTo(0, DSAnimation::fast());
    QWidget::leaveEvent(event);
}

void DSListRow::mousePressEvent(QMouseEvent* event)
{
    // A press with another button clears the flag, so its release cannot run the action. Accepting
    // the event keeps it from going on to the parent widget.
    m_pressInside = event->button() == Qt::LeftButton;
    event->accept();
}

void DSListRow::mouseReleaseEvent(QMouseEvent* event)
{
    // Dragging out of the row before letting go cancels the click.
    const bool click
        = m_pressInside && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared before the action runs, so one press can lead to one action at most.
    m_pressInside = false;
    event->accept();
    if (click && m_action)
        m_action();
}

void DSListRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor hovered = DSColor::surfaceSubtle().resolved();
    DSPaint::fill(
        painter, DSPaint::roundedRect(rect(), DSRadius::md), dsMix(Qt::transparent, hovered, m_hover->value()));
}

DSSwitch::DSSwitch(DSBinding binding, QWidget* parent)
    : QAbstractButton(parent)
    , m_binding(std::move(binding))
{
    setFixedSize(sizeHint());
    new DSHover(this);
    DSKeyboardFocus::setShape(this, DSRadius::full);
    // The button is not checkable; the bound value is the only state, and a click on true writes
    // false. The explicit update covers a binding without a subscription.
    connect(this, &QAbstractButton::clicked, this, [this] {
        m_binding.set(!m_binding.get());
        update();
    });
    if (m_binding.subscribe)
        m_binding.subscribe(this, [this] { update(); });
    DSPaint::repaintOnStyleChanges(this);
}

void DSSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DSPaint::fadeWhenDisabled(painter, this);
    const bool on = isOn();
    // Half a point of inset turns the 32 × 18 widget into a 31 × 17 track. The knob is then 17 - 4
    // = 13 points wide, with its left edge at 2.5 when off and at 31.5 - 2 - 13 = 16.5 when on.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DSPaint::fill(
        painter, DSPaint::capsule(track), on ? DSColor::Accent::base().resolved() : DSColor::borderStrong().resolved());
    const qreal knob = track.height() - 4;
    const QRectF knobRect(on ? track.right() - 2 - knob : track.left() + 2, track.top() + 2, knob, knob);
    DSPaint::fill(painter, DSPaint::capsule(knobRect), Qt::white);
}

DSToggleRow::DSToggleRow(const QString& title, const std::optional<QString>& subtitle,
    const std::optional<QString>& icon, DSBinding isOn, QWidget* parent)
    : QWidget(parent)
    , m_switch(new DSSwitch(std::move(isOn), this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(12);
    if (icon) {
        // The fixed 24-point column starts the titles of rows with icons at the same x, however
        // wide the symbol is.
        m_icon = new DSSymbol(*icon, 16, DSColor::textSecondary, QSize(24, 16), this);
        row->addWidget(m_icon, 0, Qt::AlignVCenter);
    }
    auto* title_ = new DSText(title, DSFont::labelMedium(), DSColor::textPrimary, this);
    row->addLayout(textStack(title_, &m_subtitle, subtitle, this));
    row->addStretch(1);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
}
