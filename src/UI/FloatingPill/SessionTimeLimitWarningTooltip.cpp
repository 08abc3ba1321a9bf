/*
 * Draws a countdown capsule and drives it with one-shot timers on the shared Clock. Showing the
 * view starts the pulse and the first one-second tick; tick re-arms itself while seconds are left,
 * then sets a three-second dismissal timer. Hiding or destroying the view cancels both timers but
 * leaves the remaining seconds alone, so a later show counts on from there. A handle of 0 means
 * that nothing is pending. naturalSize, closeButtonRect and paintEvent share the layout numbers,
 * which have to change together.
 */
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"

#include "Async/Clock.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cmath>

namespace {

constexpr double spacing = 6;
constexpr double symbolSize = 11;
constexpr double minimumTimeWidth = 28;
constexpr double closeSize = 14;

QFont labelFont()
{
    return DSFont::system(11, DSFont::Weight::semibold);
}

QFont timeFont()
{
    QFont font = DSFont::monospaced(12, DSFont::Weight::bold);
    return font;
}

QString label()
{
    return LocalizationManager::shared().t(QStringLiteral("pill.sessionEnding"));
}

// Measured on a fixed "00:00" and not on the current time, so that the capsule keeps its width
// while the digits count down.
double timeWidth()
{
    return std::max(minimumTimeWidth, std::ceil(QFontMetricsF(timeFont()).horizontalAdvance(QStringLiteral("00:00"))));
}

} // namespace

SessionTimeLimitWarningTooltip::SessionTimeLimitWarningTooltip(
    int totalSeconds, std::function<void()> onDismiss, QWidget* parent)
    : PillTooltip(parent)
    , m_onDismiss(std::move(onDismiss))
    , m_remainingSeconds(totalSeconds)
    , m_pulseOpacity(new DSAnimatedValue(this, 1))
    , m_hover(new DSAnimatedValue(this, 0))
{
    setAttribute(Qt::WA_Hover);
    resize(sizeHint());
}

SessionTimeLimitWarningTooltip::~SessionTimeLimitWarningTooltip()
{
    cancelTimers();
}

QString SessionTimeLimitWarningTooltip::timeText() const
{
    const int minutes = m_remainingSeconds / 60;
    // The seconds are padded to two digits, the minutes are not: 125 gives "2:05" and 45 gives
    // "0:45".
    return QStringLiteral("%1:%2").arg(minutes).arg(m_remainingSeconds - 60 * minutes, 2, 10, QLatin1Char('0'));
}

QColor SessionTimeLimitWarningTooltip::timeColor() const
{
    return m_remainingSeconds > 10 ? amber() : warningRed();
}

QSizeF SessionTimeLimitWarningTooltip::naturalSize() const
{
    const double labelWidth = std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(label()));
    // The close button's room is kept so that hovering does not resize the window.
    const double width = 12 + symbolSize + spacing + labelWidth + spacing + timeWidth() + spacing + closeSize + 12;
    // The height is fixed at 30: a 16 high content line with 7 above and below. The width follows
    // the translated label.
    return {width, 7 + 16 + 7};
}

QMargins SessionTimeLimitWarningTooltip::shadowMargins() const
{
    return DSPaint::shadowMargins(DSShadow::md());
}

QRectF SessionTimeLimitWarningTooltip::closeButtonRect() const
{
    const QRectF capsule = capsuleRect();
    // Measured from the right edge, where naturalSize keeps this room. paintEvent and
    // mousePressEvent both use this rectangle, so the drawn cross and the area that takes the
    // click stay together.
    return QRectF(capsule.right() - 12 - closeSize, capsule.center().y() - closeSize / 2, closeSize, closeSize);
}

void SessionTimeLimitWarningTooltip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = capsuleRect();
    paintTooltipCapsule(painter, 0.65);
    QColor border = warningRed();
    border.setAlphaF(0.6);
    DSPaint::strokeInside(painter, capsule, capsule.height() / 2, border, 1);

    // From here x walks left to right through the same widths and gaps that naturalSize adds up.
    double x = capsule.left() + 12;
    const double midY = capsule.center().y();
    painter.save();
    // Set between save and restore, so that the pulse fades the symbol and not the label or the
    // time.
    painter.setOpacity(m_pulseOpacity->value());
    Symbols::paint(painter, QRectF(x, midY - symbolSize / 2, symbolSize, symbolSize),
        QStringLiteral("exclamationmark.triangle.fill"), symbolSize, warningRed());
    painter.restore();
    x += symbolSize + spacing;

    const QString text = label();
    const double labelWidth = std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(text));
    painter.setFont(labelFont());
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.9));
    painter.drawText(
        QRectF(x, capsule.top(), labelWidth + 1, capsule.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    x += labelWidth + spacing;

    painter.setFont(timeFont());
    painter.setPen(timeColor());
    // Aligned right, so that the seconds stay in place when the text gets shorter, as from "10:00"
    // to "9:59".
    painter.drawText(
        QRectF(x, capsule.top(), timeWidth(), capsule.height()), Qt::AlignRight | Qt::AlignVCenter, timeText());

    const qreal hover = m_hover->value();
    if (hover > 0) {
        const QRectF button = closeButtonRect();
        const qreal scale = 0.8 + 0.2 * hover;
        painter.save();
        painter.setOpacity(hover);
        // The origin moves to the button's centre first, so that the cross grows about its middle.
        // Halfway through the fade it is drawn at 0.9 of its size and half opaque.
        painter.translate(button.center());
        painter.scale(scale, scale);
        Symbols::paint(painter, QRectF(-4.5, -4.5, 9, 9), QStringLiteral("xmark"), 9, QColor::fromRgbF(1, 1, 1, 0.7));
        painter.restore();
    }
}

void SessionTimeLimitWarningTooltip::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A pending tick is kept; a second one beside it would make the countdown run twice as fast.
    if (!m_timer)
        scheduleTick();
    m_pulseOpacity->loop(1, 0.4, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.8), true);
}

void SessionTimeLimitWarningTooltip::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    cancelTimers();
    m_pulseOpacity->reset(1);
}

void SessionTimeLimitWarningTooltip::cancelTimers()
{
    if (m_timer)
        Clock::shared().cancelScheduled(m_timer);
    if (m_dismissTimer)
        Clock::shared().cancelScheduled(m_dismissTimer);
    m_timer = 0;
    m_dismissTimer = 0;
}

void SessionTimeLimitWarningTooltip::scheduleTick()
{
    m_timer = Clock::shared().schedule(std::chrono::seconds(1), this, [this] {
        // The timer has fired, so its handle is cleared before tick, which may store a new one.
        m_timer = 0;
        tick();
    });
}

void SessionTimeLimitWarningTooltip::tick()
{
    // From 2 the ticks show 1, then 0. The tick after that finds 0 and starts the dismissal timer,
    // so "0:00" stays for one second more and then three.
    if (m_remainingSeconds >= 1) {
        --m_remainingSeconds;
        update();
        scheduleTick();
        return;
    }
    m_dismissTimer = Clock::shared().schedule(std::chrono::seconds(3), this, [this] {
        m_dismissTimer = 0;
        QPointer<SessionTimeLimitWarningTooltip> weak(this);
        // Queued so that the callback runs from the event loop and not inside the Clock's timer
        // callback. By then the view may be gone, hence the guarded pointer.
        QMetaObject::invokeMethod(
            this,
            [weak] {
                if (weak && weak->m_onDismiss)
                    weak->m_onDismiss();
            },
            Qt::QueuedConnection);
    });
}

void SessionTimeLimitWarningTooltip::setHovering(bool hovering)
{
    if (hovering == m_isHovering)
        return;
    m_isHovering = hovering;
    m_hover->animateTo(hovering ? 1 : 0, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15));
    update();
}

void SessionTimeLimitWarningTooltip::dismissNow()
{
    // Cancelled before the callback runs, since the callback may hide or destroy the view.
    cancelTimers();
    if (m_onDismiss)
        m_onDismiss();
}

void SessionTimeLimitWarningTooltip::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    setHovering(true);
}

void SessionTimeLimitWarningTooltip::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    setHovering(false);
}

void SessionTimeLimitWarningTooltip::mousePressEvent(QMouseEvent* event)
{
    // Presses elsewhere on the capsule do nothing, nor does a press on the button's area while the
    // view is not marked as hovered.
    if (m_isHovering && closeButtonRect().contains(event->position()))
        dismissNow();
}
