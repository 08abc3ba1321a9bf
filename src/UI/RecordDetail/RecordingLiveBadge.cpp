#include "UI/RecordDetail/RecordingLiveBadge.h"

#include "Localization/LocalizationManager.h"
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
    , m_animation(new QVariantAnimation(this))
{
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(800);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_pulse = v.toReal();
        update();
    });
    // Reverse at each end, for ever.
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        m_animation->setDirection(m_animation->direction() == QAbstractAnimation::Forward
                ? QAbstractAnimation::Backward
                : QAbstractAnimation::Forward);
        m_animation->start();
    });
    DSPaint::repaintOnStyleChanges(this);
}

QSize RecordingLiveBadge::sizeHint() const
{
    const QFontMetricsF fm(badgeFont());
    return QSize(qCeil(12 + 8 + 6 + fm.horizontalAdvance(m_text) + 12), 28);
}

void RecordingLiveBadge::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_animation->state() != QAbstractAnimation::Running)
        m_animation->start();
}

void RecordingLiveBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor error = DSColor::Semantic::error().resolved();
    QColor tint = error;
    tint.setAlphaF(0.10);
    DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), tint);
    const qreal scale = 1.0 + 0.4 * m_pulse;
    QColor dot = error;
    dot.setAlphaF(1.0 - 0.5 * m_pulse);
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
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor track = DSColor::textTertiary().resolved();
    track.setAlphaF(track.alphaF() * 0.35);
    p.setPen(QPen(track, 2));
    p.drawEllipse(r);
    p.setPen(QPen(DSColor::textSecondary().resolved(), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(r, int(-m_angle * 16), 100 * 16);
}
