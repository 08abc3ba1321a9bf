/*
 * Paints the pill's idle, recording, processing and error contents with QPainter, each laid out
 * around the centre of its widget. Setters store a value and ask for a repaint or start an
 * animation; paintEvent then reads the stored and animated values and derives the whole layout
 * again. The idle content joins the attention controller's triggers to three pulse animations,
 * while the recording content repaints at the waveform's ticks. The error content shares its
 * measuring helpers between rowWidth, shownLines and paintEvent, so the width asked for and the
 * text drawn follow the same sums.
 */
#include "UI/FloatingPill/PillContents.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/FloatingPill/PillAttentionController.h"
#include "UI/FloatingPill/WaveformView.h"

#include <QConicalGradient>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

QColor white(qreal opacity)
{
    return QColor::fromRgbF(1, 1, 1, opacity);
}

QColor withAlpha(QColor color, qreal opacity)
{
    // Scales the alpha the colour already has instead of replacing it, so a half-transparent
    // colour at 0.5 ends at a quarter.
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

QRectF centred(const QRectF& area, const QSizeF& size)
{
    return QRectF(
        area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(), size.height());
}

void prepare(QWidget* content)
{
    // Mouse events pass through to the widget beneath, so hovering has to be handed in through
    // setHovering and clicks tested with hitsStopTarget.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->setAttribute(Qt::WA_TranslucentBackground);
}

} // namespace

// ---- Idle ----

IdlePillContent::IdlePillContent(QWidget* parent)
    : QWidget(parent)
    , m_hover(new DSAnimatedValue(this, 0))
    , m_attention(new PillAttentionController(this))
{
    prepare(this);
    using Kind = DSAnimationSpec::Kind;
    // Ring and disc ease out to their peak and drop back at once, ready for the next pulse; only
    // the icon springs both ways.
    setUpPulse(m_ring, DSAnimationSpec::curve(Kind::easeOut, 0.85), DSAnimationSpec::curve(Kind::linear, 0));
    setUpPulse(m_disc, DSAnimationSpec::curve(Kind::easeOut, 0.5), DSAnimationSpec::curve(Kind::linear, 0));
    setUpPulse(m_icon, DSAnimationSpec::spring(0.2, 0.45), DSAnimationSpec::spring(0.45, 0.7));
    connect(m_attention, &PillAttentionController::burstTriggerChanged, this, &IdlePillContent::playPulses);
}

void IdlePillContent::setUpPulse(Pulse& pulse, const DSAnimationSpec& toOn, const DSAnimationSpec& toOff)
{
    // The pulse is a member of this widget, as are the animations its children, so the pointer
    // held by the lambdas stays valid as long as they can run.
    Pulse* target = &pulse;
    auto make = [this, target](const DSAnimationSpec& spec, qreal from, qreal to) {
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(from);
        animation->setEndValue(to);
        // The zero-second return of ring and disc runs as a 1 ms animation, which still carries
        // value from 1 back to 0.
        animation->setDuration(std::max(1, spec.milliseconds()));
        animation->setEasingCurve(spec.easing());
        connect(animation, &QVariantAnimation::valueChanged, this, [this, target](const QVariant& v) {
            target->value = v.toReal();
            update();
        });
        return animation;
    };
    pulse.toOn = make(toOn, 0, 1);
    pulse.toOff = make(toOff, 1, 0);
    // finished comes only when toOn reaches its end, not when playPulses stops it midway, so an
    // interrupted pulse does not start its way back.
    connect(pulse.toOn, &QVariantAnimation::finished, pulse.toOff, [target] { target->toOff->start(); });
}

void IdlePillContent::playPulses()
{
    // With animations off the three values keep their state and the ring stays a still outline.
    if (!DSAnimatedValue::animationsEnabled())
        return;
    // Both directions are stopped before the restart, since they write the same value. Pulses come
    // 0.4 s apart and the ring needs 0.85 s, so within a burst it starts over from 0 twice and
    // reaches its peak only after the third pulse.
    for (Pulse* pulse : {&m_ring, &m_disc, &m_icon}) {
        pulse->toOff->stop();
        pulse->toOn->stop();
        pulse->toOn->start();
    }
}

qreal IdlePillContent::ringPulse() const
{
    return m_ring.value;
}
qreal IdlePillContent::discPulse() const
{
    return m_disc.value;
}
qreal IdlePillContent::iconPulse() const
{
    return m_icon.value;
}

void IdlePillContent::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The controller runs only while the content is both visible and asked for attention. This
    // covers the case where setAttentionActive came while it was hidden.
    if (m_attentionActive)
        m_attention->start();
}

void IdlePillContent::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // m_attentionActive is kept, so the next showEvent starts the nudges again, with a fresh 12 s
    // wait.
    m_attention->stop();
}

void IdlePillContent::setHovering(bool hovering)
{
    if (hovering == m_isHovering)
        return;
    m_isHovering = hovering;
    m_hover->animateTo(hovering ? 1 : 0, DSAnimation::springSnappy());
    update();
}

void IdlePillContent::setAttentionActive(bool active)
{
    if (active == m_attentionActive)
        return;
    m_attentionActive = active;
    // When the widget is hidden, only the flag is set here and showEvent starts the controller
    // later.
    if (!active)
        m_attention->stop();
    else if (isVisible())
        m_attention->start();
    update();
}

void IdlePillContent::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = centred(rect(), {36, 36});
    const qreal hover = m_hover->value();
    if (m_attentionActive) {
        // The ring grows from 0.85 to 1.9 times its size while fading out.
        static const QColor attentionColor = DSColor::Brand::base().resolved();
        const qreal ring = m_ring.value;
        // At rest the ring is 24 × 0.85 = 20.4 points wide at opacity 0.6; at the peak it is 45.6
        // points wide and fully faded. The 1-point inset below is half the pen's width and keeps
        // the stroke inside that size.
        const qreal scale = 0.85 + (1.9 - 0.85) * ring;
        painter.setPen(QPen(withAlpha(attentionColor, 0.6 * (1 - ring)), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centred(area, {24 * scale, 24 * scale}).adjusted(1, 1, -1, -1));
    }
    painter.setPen(Qt::NoPen);
    // The halo has no opacity at hover 0, so it shows only under the pointer, 2 points beyond the
    // disc on each side.
    painter.setBrush(withAlpha(DSColor::Brand::base().resolved(), 0.12 * hover));
    painter.drawEllipse(centred(area, {30, 30}));
    painter.setBrush(white(0.07 + 0.07 * hover));
    painter.drawEllipse(centred(area, {26, 26}));
    if (m_disc.value > 0) {
        // At its peak the flash adds white at 0.4 × 0.35 = 0.14 over the disc.
        painter.setBrush(white(0.4 * m_disc.value * 0.35));
        painter.drawEllipse(centred(area, {26, 26}));
    }
    // The symbol swells from 13 points to 15.34 when the pulse stands at 1.
    const qreal iconSize = 13 * (1 + 0.18 * m_icon.value);
    Symbols::paint(
        painter, centred(area, {iconSize, iconSize}), QStringLiteral("mic.fill"), iconSize, white(0.7 + 0.3 * hover));
}

// ---- Recording ----

RecordingPillContent::RecordingPillContent(QWidget* parent)
    : QWidget(parent)
    , m_waveform(new WaveformView(this))
    , m_maskWidth(new DSAnimatedValue(this, 72))
    , m_stopVisibility(new DSAnimatedValue(this, 0))
{
    prepare(this);
    // The dot breathes with the waveform's frames.
    connect(m_waveform, &WaveformView::ticked, this, qOverload<>(&QWidget::update));
}

void RecordingPillContent::setAudioLevel(float level)
{
    m_waveform->setAudioLevel(level);
}

void RecordingPillContent::setShowStopButton(bool show)
{
    if (show == m_showStopButton)
        return;
    m_showStopButton = show;
    // The inner frame is 98 points wide: 22 for the dot, a gap of 4 and 72 of waveform. The stop
    // button takes the last 22, so a waveform cut to 44 ends at 70 and leaves 6 points before the
    // button at 76.
    m_maskWidth->animateTo(show ? 44 : 72, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.18));
    m_stopVisibility->animateTo(show ? 1 : 0, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.16));
    update();
}

QRectF RecordingPillContent::frame() const
{
    // Gives a 98 × 24 area inside the 110 × 36 pill, to which dot, waveform and stop button are
    // all aligned.
    return centred(rect(), {110, 36}).adjusted(6, 6, -6, -6);
}

QRectF RecordingPillContent::dotRect() const
{
    const QRectF inner = frame();
    return QRectF(inner.left(), inner.center().y() - 11, 22, 22);
}

QRectF RecordingPillContent::stopRect() const
{
    const QRectF inner = frame();
    return QRectF(inner.right() - 22, inner.center().y() - 11, 22, 22);
}

// Compares squared distances with the squared radius, 22 × 22 / 4 = 121, so the corners of the
// 22-point squares do not count. The stop button follows the flag and not its fade: it takes
// clicks as soon as it is asked for and none once it starts to fade out.
bool RecordingPillContent::hitsStopTarget(const QPointF& point) const
{
    auto inCircle = [&point](const QRectF& r) {
        const QPointF d = point - r.center();
        return d.x() * d.x() + d.y() * d.y() <= r.width() * r.width() / 4;
    };
    return inCircle(dotRect()) || (m_showStopButton && inCircle(stopRect()));
}

void RecordingPillContent::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const QRectF inner = frame();
    // toAlignedRect widens to whole points, as a widget's geometry needs integers. The mask set in
    // paintEvent is counted from this rectangle's left edge.
    m_waveform->setGeometry(QRectF(inner.left() + 26, inner.center().y() - 12, 72, 24).toAlignedRect());
}

void RecordingPillContent::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor recording = recordingColor();
    const QColor stop = stopColor();

    const double t = pillAnimationTime();
    // The sine is moved from -1…1 to 0…1, so the scale swings between 1 and 1.15, one breath for
    // every 1.2 that pillAnimationTime advances.
    const double scale = 1 + 0.15 * (std::sin(std::numbers::pi * t / 0.6) + 1) / 2;
    const QRectF dot = dotRect();
    // Only the disc is scaled, around its own centre; the painter is restored before the
    // microphone is drawn, which therefore keeps its size.
    painter.save();
    painter.translate(dot.center());
    painter.scale(scale, scale);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(recording, 0.25));
    painter.drawEllipse(QRectF(-11, -11, 22, 22));
    painter.restore();
    Symbols::paint(painter, centred(dot, {11, 11}), QStringLiteral("mic.fill"), 11, recording);

    // The waveform is masked from the left: narrower while the stop button shows.
    m_waveform->setMask(QRect(0, 0, qRound(m_maskWidth->value()), 24));

    const qreal visibility = m_stopVisibility->value();
    // Tests the animated value instead of the flag, so the button is still drawn while it fades
    // out. It grows from 0.9 to full size as it appears.
    if (visibility > 0) {
        const QRectF button = stopRect();
        const qreal s = 0.9 + 0.1 * visibility;
        painter.save();
        painter.setOpacity(visibility);
        painter.translate(button.center());
        painter.scale(s, s);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(stop, 0.2));
        painter.drawEllipse(QRectF(-11, -11, 22, 22));
        painter.setBrush(stop);
        painter.drawRoundedRect(QRectF(-4, -4, 8, 8), 2, 2);
        painter.restore();
    }
}

// ---- Processing ----

ProcessingPillContent::ProcessingPillContent(QWidget* parent)
    : QWidget(parent)
    , m_spinAngle(new DSAnimatedValue(this, 0))
{
    prepare(this);
}

void ProcessingPillContent::setStatusMessage(const std::optional<QString>& message)
{
    // An absent message and an empty one differ: the first shows the default text, the second
    // shows none.
    if (message == m_statusMessage)
        return;
    m_statusMessage = message;
    update();
}

QString ProcessingPillContent::displayText() const
{
    return m_statusMessage ? *m_statusMessage : LocalizationManager::shared().t(QStringLiteral("pill.processing"));
}

void ProcessingPillContent::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each showing starts the turn from 0, and hideEvent puts the angle back, so the arc does not
    // resume from where it was.
    m_spinAngle->reset(0);
    m_spinAngle->loop(0, 360, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 0.7), false);
}

void ProcessingPillContent::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_spinAngle->reset(0);
}

void ProcessingPillContent::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = DSFont::system(11, DSFont::Weight::medium);
    const QString text = displayText();
    // Rounded up to whole points. A text of 60 gives a row of 10 + 12 + 8 + 60 + 10 = 100, centred
    // in the widget.
    const double textWidth = std::ceil(QFontMetricsF(font).horizontalAdvance(text));
    const QRectF area = centred(rect(), {10 + 12 + 8 + textWidth + 10, 36});

    const QRectF spinner(area.left() + 10, area.center().y() - 6, 12, 12);
    painter.save();
    painter.translate(spinner.center());
    painter.rotate(m_spinAngle->value());
    // The arc runs clockwise from angle 0 over 65 % of the circle, fading in.
    QConicalGradient gradient(QPointF(0, 0), 0);
    // A conical gradient runs counter-clockwise while the arc is drawn clockwise, so the arc
    // passes the stops backwards: it begins near position 1 at opacity 0.1 and ends at 0.35, where
    // 0.9 is reached.
    gradient.setColorAt(0, white(0.9));
    gradient.setColorAt(0.35, white(0.9));
    gradient.setColorAt(1, white(0.1));
    QPen pen(QBrush(gradient), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree and takes a negative span as clockwise; the
    // span is 234 degrees. The 10.5-point circle with its 1.5-point pen fills the 12-point spinner
    // exactly.
    painter.drawArc(QRectF(-5.25, -5.25, 10.5, 10.5), 0, -int(0.65 * 360 * 16));
    painter.restore();

    painter.setFont(font);
    painter.setPen(white(0.88));
    // The extra point of width leaves room for rounding, as drawText clips what falls outside its
    // rectangle.
    painter.drawText(QRectF(spinner.right() + 8, area.top(), textWidth + 1, area.height()),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

// ---- Error ----

ErrorPillContent::ErrorPillContent(QWidget* parent)
    : QWidget(parent)
{
    prepare(this);
}

void ErrorPillContent::setMessage(const QString& message)
{
    if (message == m_message)
        return;
    m_message = message;
    update();
}

bool ErrorPillContent::isCancelled() const
{
    // The cancelled state is recognised by the text alone: the message must equal the translation
    // in force at the time of the call. icon and iconColor both depend on this.
    return m_message == LocalizationManager::shared().t(QStringLiteral("error.cancelled"));
}

QString ErrorPillContent::icon() const
{
    return isCancelled() ? QStringLiteral("xmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill");
}

QColor ErrorPillContent::iconColor() const
{
    return isCancelled() ? DSColor::Semantic::error().resolved() : DSColor::foreground().resolved();
}

namespace {
constexpr double kErrorIconSize = 11;
constexpr double kErrorMinWidth = 120;
// Up to this width a message takes one line; a longer one takes two lines,
// and the row widens until its two lines hold the whole message.
constexpr double kErrorMaxWidth = 200;
// No wider than this: what two lines of it cannot hold is cut at the second's end.
constexpr double kErrorWidestWidth = 560;

QFont errorFont()
{
    return DSFont::system(10, DSFont::Weight::medium);
}

// The text's width in the row once the padding and the symbol are taken off.
double errorTextWidth(double rowWidth)
{
    // Takes off 29 points, the same padding and symbol that rowWidth adds: a row of 200 leaves 171
    // for text. Very narrow rows give 0, not a negative width.
    return std::max(0.0, rowWidth - 6 - kErrorIconSize - 6 - 6);
}

// Where message breaks at word boundaries (anywhere in scripts without
// spaces) into lines of width: each line's start, at most limit + 1 of them.
std::vector<int> lineStarts(const QString& message, double width, int limit)
{
    QTextLayout layout(message, errorFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<int> starts;
    layout.beginLayout();
    // One line beyond limit is enough to tell a text that fits from one that does not, so the rest
    // of a long message is not laid out.
    for (QTextLine line = layout.createLine(); line.isValid() && int(starts.size()) <= limit;
         line = layout.createLine()) {
        // The width decides where this line ends, and with it where the next createLine begins.
        line.setLineWidth(width);
        starts.push_back(line.textStart());
    }
    layout.endLayout();
    return starts;
}

// message in at most two lines of width; what does not fit is cut at the
// second's end.
QStringList errorLines(const QString& message, double width)
{
    const QFontMetricsF metrics(errorFont());
    if (metrics.horizontalAdvance(message) <= width)
        return {message};
    const std::vector<int> starts = lineStarts(message, width, 2);
    // The text measured too wide and yet breaks into one line, as can happen when only trailing
    // spaces stick out; trimming removes them.
    if (starts.size() < 2)
        return {message.trimmed()};
    // Trimming drops the space at the break, which would otherwise begin or end a line.
    const QString head = message.mid(starts[0], starts[1] - starts[0]).trimmed();
    if (starts.size() == 2)
        return {head, message.mid(starts[1]).trimmed()};
    // A third start means that two lines are not enough. Everything after the first line is joined
    // again and shortened with an ellipsis to fit the second.
    return {head, metrics.elidedText(message.mid(starts[1]).trimmed(), Qt::ElideRight, width)};
}
} // namespace

double ErrorPillContent::rowWidth(const QString& message)
{
    const QFontMetricsF metrics(errorFont());
    // The sum matches errorTextWidth, so a row of exactly this width has room for the message on
    // one line.
    const double natural = 6 + kErrorIconSize + 6 + std::ceil(metrics.horizontalAdvance(message)) + 6;
    if (natural <= kErrorMaxWidth)
        return std::max(natural, kErrorMinWidth);
    // The narrowest row, in steps of 4, whose two lines hold the whole message.
    for (double width = kErrorMaxWidth; width < kErrorWidestWidth; width += 4) {
        // The first try is 200, with 171 points for each line, then 204 and so on. Word breaks
        // decide the result, so a message 300 wide may fit at 200 or need a few steps more.
        if (lineStarts(message, errorTextWidth(width), 2).size() <= 2)
            return width;
    }
    return kErrorWidestWidth;
}

QStringList ErrorPillContent::shownLines() const
{
    // A widget narrower than the wanted row limits it, but not below 120: a message wanting 240 in
    // a widget 200 wide is broken for 171 points of text. paintEvent repeats this sum, and both
    // must stay equal for shownLines to report what is drawn.
    const double width = std::min(rowWidth(m_message), std::max(kErrorMinWidth, double(this->width())));
    return errorLines(m_message, errorTextWidth(width));
}

void ErrorPillContent::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = errorFont();
    const QFontMetricsF metrics(font);
    const double width = std::min(rowWidth(m_message), std::max(kErrorMinWidth, double(this->width())));
    const QRectF area = centred(rect(), {width, 36});
    const QRectF iconRect(area.left() + 6, area.center().y() - kErrorIconSize / 2, kErrorIconSize, kErrorIconSize);
    const double textWidth = errorTextWidth(width);
    const QStringList lines = errorLines(m_message, textWidth);
    double linesWidth = 0;
    for (const QString& line : lines)
        linesWidth = std::max(linesWidth, std::ceil(metrics.horizontalAdvance(line)));
    const double contentWidth = kErrorIconSize + 6 + std::min(textWidth, linesWidth);
    // Centres symbol and text together in the row. A message 40 wide gets the minimum row of 120;
    // its content is 11 + 6 + 40 = 57, so the shift is (108 - 57) / 2 = 25.5 on top of the padding
    // of 6.
    const double shift = (area.width() - 12 - contentWidth) / 2;
    Symbols::paint(painter, iconRect.translated(shift, 0), icon(), kErrorIconSize, iconColor());
    painter.setFont(font);
    painter.setPen(white(0.9));
    const double lineHeight = metrics.lineSpacing();
    // The block of lines is centred as a whole: one line sits on the middle, two lie half a block
    // above and below it.
    double top = area.center().y() - lineHeight * double(lines.size()) / 2;
    for (const QString& line : lines) {
        painter.drawText(QRectF(iconRect.right() + 6 + shift, top, textWidth + 1, lineHeight),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        top += lineHeight;
    }
}
