/*
 * Paints two small indicators that animate themselves: a pulsing recording badge and a turning
 * arc. In both, a looping animation moves a single number and paintEvent derives the whole picture
 * from it, so no other drawing state is kept. The badge's size hint and painting use the same
 * offsets and font and have to be changed together.
 */
#include "UI/RecordDetail/RecordingLiveBadge.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSVisibleLoop.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>
#include <QtMath>

namespace {
QFont badgeFont()
{
    return DSFont::inter(13, DSFont::Weight::semibold);
}
} // namespace

RecordingLiveBadge::RecordingLiveBadge(QWidget* parent)
    : QWidget(parent)
    , m_text(LocalizationManager::shared().t(QStringLiteral("history.recording")))
    , m_pulse(new DSAnimatedValue(this, 0))
{
    // Out and back, 0.8 s each way, for as long as the badge is on screen.
    m_pulse->loop(0, 1, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.8), true);
    DSPaint::repaintOnStyleChanges(this);
}

qreal RecordingLiveBadge::pulse() const
{
    return m_pulse->value();
}

QSize RecordingLiveBadge::sizeHint() const
{
    const QFontMetricsF fm(badgeFont());
    // Padding 12, dot 8, gap 6, text, padding 12: a text 60 wide gives 98. The dot counts at its
    // resting size.
    return QSize(qCeil(12 + 8 + 6 + fm.horizontalAdvance(m_text) + 12), 28);
}

void RecordingLiveBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor error = DSColor::Semantic::error().resolved();
    QColor tint = error;
    tint.setAlphaF(0.10);
    DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), tint);
    const qreal pulse = m_pulse->value();
    // Halfway through, at 0.5, the radius is 4 * 1.2 = 4.8 and the alpha 0.75. At its largest the
    // dot has a radius of 5.6 and reaches 1.6 into the padding and the gap, so the text does not
    // move.
    const qreal scale = 1.0 + 0.4 * pulse;
    QColor dot = error;
    dot.setAlphaF(1.0 - 0.5 * pulse);
    const QPointF centre(12 + 4, height() / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(centre, 4 * scale, 4 * scale);
    p.setPen(error);
    p.setFont(badgeFont());
    p.drawText(QRectF(12 + 8 + 6, 0.5, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

SpinnerMark::SpinnerMark(int size, QWidget* parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this))
{
    setFixedSize(size, size);
    m_animation->setStartValue(0.0);
    // 0 and 360 degrees draw the same arc, so the endless loop has no visible jump. One turn takes
    // 900 ms.
    m_animation->setEndValue(360.0);
    m_animation->setDuration(900);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_angle = v.toReal();
        update();
    });
    // It turns while it is shown.
    (new DSVisibleLoop(this, m_animation))->setWanted(true);
}

void SpinnerMark::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is 2 wide and centred on the outline, so it reaches 1 outwards; an inset of 1.5
    // keeps the stroke inside the widget.
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor track = DSColor::textTertiary().resolved();
    track.setAlphaF(track.alphaF() * 0.35);
    p.setPen(QPen(track, 2));
    p.drawEllipse(r);
    p.setPen(QPen(DSColor::textSecondary().resolved(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. The minus sign
    // makes the mark turn clockwise: at 90 the arc starts at six o'clock. It spans 100 degrees.
    p.drawArc(r, int(-m_angle * 16), 100 * 16);
}
