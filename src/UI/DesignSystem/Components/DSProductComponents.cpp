/*
 * Draws the recording, transcript, popover, hotkey and language widgets, mostly by hand in
 * paintEvent. Motion comes from animated values that the paint code reads: the dot and the typing
 * indicator start their loops when shown and reset them when hidden, while the bubble and the chip
 * animate between 0 and 1 on a change of state. Colours are resolved at paint time, except for the
 * bubble's text, whose colour sits in a label's palette and has to be refreshed by hand. The
 * composed widgets only arrange such parts in layouts and pass clicks to the caller.
 */
#include "UI/DesignSystem/Components/DSProductComponents.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include "Core/UserDefaults.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

// The pill's stop button: a filled square on the error tint, in a 24-point circle.
class StopButton : public QAbstractButton {
public:
    explicit StopButton(QWidget* parent)
        : QAbstractButton(parent)
    {
        setFixedSize(24, 24);
        new DSHover(this);
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        DSPaint::fadeWhenDisabled(painter, this);
        DSPaint::fill(painter, DSPaint::capsule(rect()), DSColor::Semantic::errorSubtle().resolved());
        Symbols::paint(painter, rect(), QStringLiteral("stop.fill"), 10, DSColor::Recording::active().resolved());
    }
};

// A 1 × 16 point separator in the divider colour.
class Separator : public QWidget {
public:
    explicit Separator(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(1, 16);
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::divider().resolved()); }
};

// Selectable transcript text that asks for its one-line width, so a short
// text keeps the indicator beside it and a long one wraps in the room given.
class BubbleLabel : public QLabel {
public:
    using QLabel::QLabel;

    // The one-line width is rounded up and given one spare point, so rounding cannot force a wrap:
    // an advance of 57.3 asks for 58 + 1 = 59. The height is then taken for that same width.
    // QLabel's own hint for wrapped text would choose a narrower, multi-line shape.
    QSize sizeHint() const override
    {
        const int natural = qCeil(QFontMetricsF(font()).horizontalAdvance(text())) + 1;
        return QSize(natural, heightForWidth(natural));
    }
};

} // namespace

DSRecordingDot::DSRecordingDot(QWidget* parent)
    : QWidget(parent)
    , m_pulse(new DSAnimatedValue(this, 1.0))
{
    setFixedSize(sizeHint());
    DSPaint::repaintOnStyleChanges(this);
}

qreal DSRecordingDot::pulseScale() const
{
    return m_pulse->value();
}

bool DSRecordingDot::isPulsing() const
{
    return m_pulse->isRunning();
}

// A show event can also arrive while the widget already counts as shown, for example when its
// window is restored. The check on isRunning keeps such an event from restarting the pulse
// halfway.
void DSRecordingDot::showEvent(QShowEvent* event)
{
    // 1.0 → 1.4 in one second and back, for as long as the dot is shown.
    if (!m_pulse->isRunning())
        m_pulse->loop(1.0, 1.4, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 1.0), true);
    QWidget::showEvent(event);
}

void DSRecordingDot::hideEvent(QHideEvent* event)
{
    // Off screen the pulse stops; it starts again from 1.0 when shown.
    m_pulse->reset(1.0);
    QWidget::hideEvent(event);
}

void DSRecordingDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The dot grows around the widget's centre: at scale 1.4 the side is 11.2, so in the 20-point
    // widget its corner moves to 10 - 5.6 = 4.4. At scale 1.0 the corner is at 6.
    const qreal side = 8 * m_pulse->value();
    const QRectF dot(QPointF(width() / 2.0 - side / 2, height() / 2.0 - side / 2), QSizeF(side, side));
    const QPainterPath path = DSPaint::capsule(dot);
    // The glow goes first so that the solid dot covers its middle.
    DSPaint::shadow(painter, path, DSShadowStyle {DSColor::Recording::activeGlow(), 6, 0, 0});
    DSPaint::fill(painter, path, DSColor::Recording::active().resolved());
}

// The background colour is a function that looks up the window each time it is called, so it
// follows the window the pill sits in at that moment rather than the one at construction.
// isRecording is only kept for its accessor: the dot pulses whenever it is shown. The duration
// arrives as finished text.
DSRecordingPill::DSRecordingPill(
    bool isRecording, const QString& duration, std::function<void()> onStop, QWidget* parent)
    : DSSurface(
        Look {[this] { return DSColor::ultraThinMaterial(window()->testAttribute(Qt::WA_TranslucentBackground)); },
            DSRadius::full, DSColor::border, 1, DSShadow::lg()},
        QMargins(12, 8, 12, 8), QBoxLayout::LeftToRight, parent)
    , m_isRecording(isRecording)
    , m_dot(new DSRecordingDot(this))
    , m_duration(new DSText(duration, DSFont::mono(), DSColor::textPrimary, this))
    , m_stop(new StopButton(this))
{
    // Digits of equal width keep the pill from changing size as the time counts up.
    m_duration->setTabularDigits(true);
    QBoxLayout* row = contentLayout();
    row->setSpacing(8);
    // The dot's frame is 8 points; its widget is larger to hold the pulse and glow.
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    row->setSpacing(8);
    row->addWidget(m_duration, 0, Qt::AlignVCenter);
    row->addWidget(new Separator(this), 0, Qt::AlignVCenter);
    row->addWidget(m_stop, 0, Qt::AlignVCenter);
    // The callback is copied into the connection. It may be empty, and calling an empty
    // std::function would throw, hence the check.
    connect(m_stop, &QAbstractButton::clicked, this, [onStop] {
        if (onStop)
            onStop();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

DSTypingIndicator::DSTypingIndicator(QWidget* parent)
    : QWidget(parent)
    , m_phase(new DSAnimatedValue(this, 0))
{
    setFixedSize(sizeHint());
    DSPaint::repaintOnStyleChanges(this);
}

qreal DSTypingIndicator::phase() const
{
    return m_phase->value();
}

// Each dot runs 0.8 radians ahead of the one to its left, so the wave travels from right to left.
// At phase 0 the offsets are 0, 3·sin(0.8) ≈ 2.15 and 3·sin(1.6) ≈ 3.0.
qreal DSTypingIndicator::dotOffset(qreal phase, int index)
{
    return 3 * std::sin(phase + 0.8 * index);
}

void DSTypingIndicator::showEvent(QShowEvent* event)
{
    // The loop runs forward only. The sine has the same value at 0 and 2π, so the jump back to the
    // start does not show, and the linear curve keeps the speed even across it.
    if (!m_phase->isRunning())
        m_phase->loop(0, 2 * M_PI, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 0.8), false);
    QWidget::showEvent(event);
}

void DSTypingIndicator::hideEvent(QHideEvent* event)
{
    // Stops the wave while hidden; the next show starts it from phase 0.
    m_phase->reset(0);
    QWidget::hideEvent(event);
}

void DSTypingIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor color = DSColor::textTertiary().resolved();
    for (int i = 0; i < 3; ++i) {
        // The dots start at x = 0, 7 and 14 and are 4 wide, which fills the 18-point width
        // exactly. Vertically the top edge rests at 5 - 2 = 3 and moves by up to 3 either way, so
        // a dot stays within 0 to 10. A larger amplitude or dot needs a larger sizeHint.
        const QRectF dot(i * 7.0, height() / 2.0 - 2 + dotOffset(m_phase->value(), i), 4, 4);
        DSPaint::fill(painter, DSPaint::capsule(dot), color);
    }
}

DSTranscriptionBubble::DSTranscriptionBubble(const QString& text, bool isPartial, QWidget* parent)
    : QWidget(parent)
    , m_isPartial(isPartial)
    , m_text(new BubbleLabel(this))
    , m_state(new DSAnimatedValue(this, isPartial ? 1 : 0))
{
    // Plain text shows any markup in a transcript literally instead of letting the label interpret
    // it.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setText(text);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setFont(DSFont::bodyMedium());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(8);
    m_text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(m_text, 0, Qt::AlignBottom);
    if (isPartial) {
        m_indicator = new DSTypingIndicator(this);
        row->addWidget(m_indicator, 0, Qt::AlignBottom);
    }
    // The stretch stays last and takes the spare width, which keeps the indicator next to the
    // text. setPartial relies on this order: text at index 0, indicator at 1.
    row->addStretch(1);
    refreshTextColor();
    // The label's palette holds a resolved colour, not an adaptive one, so both signals must write
    // it again. The background needs no such step because paintEvent resolves it.
    connect(&Appearance::shared(), &Appearance::changed, this, &DSTranscriptionBubble::refreshTextColor);
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, &DSTranscriptionBubble::refreshTextColor);
    DSPaint::repaintOnStyleChanges(this);
}

AdaptiveColor DSTranscriptionBubble::textColor() const
{
    return m_isPartial ? DSColor::textSecondary() : DSColor::textPrimary();
}

// The colour the bubble settles on. During a change of state paintEvent shows a mix of the two
// instead.
AdaptiveColor DSTranscriptionBubble::backgroundColor() const
{
    return m_isPartial ? DSColor::surfaceSubtle() : DSColor::Accent::subtle();
}

// The indicator and the text colour switch at once; only the background blends over time. Setting
// the current state again does nothing, so a running indicator is not replaced.
void DSTranscriptionBubble::setPartial(bool partial)
{
    if (partial == m_isPartial)
        return;
    m_isPartial = partial;
    // The cast holds because the constructor installs a QHBoxLayout; replacing the layout type
    // means changing this line too.
    auto* row = static_cast<QHBoxLayout*>(layout());
    if (partial) {
        // A bubble that turns partial again gets a new indicator, its wave from the start.
        m_indicator = new DSTypingIndicator(this);
        row->insertWidget(1, m_indicator, 0, Qt::AlignBottom);
    } else if (m_indicator) {
        row->removeWidget(m_indicator);
        // Deletion waits for the event loop, but the pointer is cleared right away, so indicator()
        // returns null as soon as the bubble is final.
        m_indicator->deleteLater();
        m_indicator = nullptr;
    }
    m_state->animateTo(partial ? 1 : 0, DSAnimation::normal());
    refreshTextColor();
}

void DSTranscriptionBubble::refreshTextColor()
{
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, textColor().resolved());
    m_text->setPalette(palette);
}

void DSTranscriptionBubble::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // State 0 gives the accent tint of a final text, state 1 the subtle surface of a partial one.
    const QColor color
        = dsMix(DSColor::Accent::subtle().resolved(), DSColor::surfaceSubtle().resolved(), m_state->value());
    DSPaint::fill(painter, DSPaint::roundedRect(rect(), 16), color);
}

DSPopoverLayout::DSPopoverLayout(const QString& title, QWidget* content, QWidget* parent)
    : DSSurface(
        Look {DSColor::surface, 20, DSColor::border, 1, DSShadow::lg()}, QMargins(), QBoxLayout::TopToBottom, parent)
    , m_keys(new DSKeyBadge({QStringLiteral("Option"), QStringLiteral("Space")}, this))
{
    // The surface has no content margins, so the divider runs from edge to edge; the header and
    // the body each bring their own padding.
    QBoxLayout* stack = contentLayout();
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->addWidget(new DSText(title, DSFont::headingSmall(), DSColor::textPrimary, this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(m_keys, 0, Qt::AlignVCenter);
    stack->addLayout(header);
    stack->addWidget(new DSDivider(std::nullopt, this));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    if (content)
        body->addWidget(content);
    stack->addLayout(body);
    // The widget includes the room its shadow needs, so that room is added to keep the visible
    // card at 320 points. With 24 points on each side, for example, the widget would be 368 wide.
    const QMargins room = DSPaint::shadowMargins(DSShadow::lg());
    setFixedWidth(320 + room.left() + room.right());
}

DSHotkeyRow::DSHotkeyRow(const QString& label, const QStringList& keys, QWidget* parent)
    : QWidget(parent)
    , m_caps(new DSKeyCaps(keys, DSKeyCapStyle::hotkeyRow(), this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new DSText(label, DSFont::labelMedium(), DSColor::textSecondary, this), 0, Qt::AlignVCenter);
    // The stretch keeps the label at the leading edge and the caps at the trailing one.
    row->addStretch(1);
    row->addWidget(m_caps, 0, Qt::AlignVCenter);
}

// The selection is fixed at construction and has no setter. A click only emits the inherited
// button signals; it does not change the chip's look.
DSLanguageChip::DSLanguageChip(const QString& flag, const QString& language, bool isSelected, QWidget* parent)
    : QAbstractButton(parent)
    , m_flag(flag)
    , m_language(language)
    , m_isSelected(isSelected)
    , m_hover(new DSAnimatedValue(this, 0))
{
    // paintEvent draws m_language itself; the button text gives assistive technology a name for
    // the chip.
    setText(language);
    setAttribute(Qt::WA_Hover);
    // The callback uses m_hover, which the initialiser list has already created. isHovered reads
    // m_pointer, so it must not be called before this line.
    m_pointer = new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, DSAnimation::fast()); });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSKeyboardFocus::setShape(this, DSRadius::full);
    DSPaint::repaintOnStyleChanges(this);
}

// Selection wins over hovering. This is the end colour for the current state; the fade while the
// pointer enters or leaves exists only in paintEvent.
AdaptiveColor DSLanguageChip::backgroundColor() const
{
    if (m_isSelected)
        return DSColor::Accent::subtle();
    if (isHovered())
        return DSColor::surfaceSubtle();
    return DSColor::fixed(Qt::transparent);
}

AdaptiveColor DSLanguageChip::outlineColor() const
{
    return m_isSelected ? DSColor::opacity(DSColor::Accent::base(), 0.3) : DSColor::border();
}

AdaptiveColor DSLanguageChip::languageColor() const
{
    return m_isSelected ? DSColor::Accent::text() : DSColor::textSecondary();
}

// The paddings here (12 at each side, 6 above and below, 6 between flag and name) must match those
// in paintEvent. A flag of 17.2 and a name of 40.5 points give 18 + 6 + 41 + 24 = 89. The taller
// of the two fonts sets the height.
QSize DSLanguageChip::sizeHint() const
{
    const QFontMetricsF flagMetrics(DSFont::system(14));
    const QFontMetricsF nameMetrics(DSFont::labelSmall());
    const qreal width
        = std::ceil(flagMetrics.horizontalAdvance(m_flag)) + 6 + std::ceil(nameMetrics.horizontalAdvance(m_language));
    const qreal height = qMax(flagMetrics.height(), nameMetrics.height());
    return QSize(qCeil(width + 24), qCeil(height + 12));
}

bool DSLanguageChip::isHovered() const
{
    return m_pointer->hovered();
}

void DSLanguageChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DSPaint::fadeWhenDisabled(painter, this);
    const QRectF shape = rect();
    // Hovering fades the subtle surface in; a selected chip keeps its own look.
    const QColor background = m_isSelected
        ? backgroundColor().resolved()
        : dsMix(Qt::transparent, DSColor::surfaceSubtle().resolved(), m_hover->value());
    DSPaint::fill(painter, DSPaint::capsule(shape), background);
    DSPaint::strokeInside(painter, shape, DSRadius::full, outlineColor().resolved(), 1);
    const QRectF content = shape.adjusted(12, 6, -12, -6);
    const QFont flagFont = DSFont::system(14);
    // Rounded up exactly as in sizeHint, so the name starts where the measured width expects it.
    // The extra point in both text rectangles leaves room for rounding, so the last glyph is not
    // cut off.
    const qreal flagWidth = std::ceil(QFontMetricsF(flagFont).horizontalAdvance(m_flag));
    painter.setFont(flagFont);
    painter.setPen(DSColor::textPrimary().resolved());
    painter.drawText(QRectF(content.left(), content.top(), flagWidth + 1, content.height()),
        Qt::AlignLeft | Qt::AlignVCenter, m_flag);
    painter.setFont(DSFont::labelSmall());
    painter.setPen(languageColor().resolved());
    painter.drawText(dsLabelCentered(QRectF(content.left() + flagWidth + 6, content.top(),
                         content.width() - flagWidth - 6 + 1, content.height())),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_language);
}
