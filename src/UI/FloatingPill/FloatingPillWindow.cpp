/*
 * Implements the pill panel and the conversion between its upward y axis and Qt's downward one.
 * Placing, resizing and dragging share one anchor, a centre x and a bottom y: placing and the end
 * of a drag write it, resizing only reads it. The content's mouse events go through an event
 * filter into press, drag and release. The press is held back until release, which either ends a
 * drag or replays press and release to the content as a click. The resize animation moves the
 * widget too, so other moves stop it first.
 */
#include "UI/FloatingPill/FloatingPillWindow.h"

#include "Platform/Windows/X11WindowStates.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"

#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace FloatingPillGeometry {

namespace {
// Height of the primary screen's full geometry: the flip line between the two
// y directions.
double flipHeight()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Adds y and height because QRect::bottom() is one less than the real edge.
    return screen ? screen->geometry().y() + screen->geometry().height() : 0;
}
} // namespace

std::optional<QRectF> visibleFrame()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return fromQt(screen->availableGeometry());
}

double anchorX(const QRectF& screenFrame)
{
    return screenFrame.x() + 0.25 * screenFrame.width();
}

QRect toQt(const QRectF& frame)
{
    // On a screen 1080 high, a frame with y 40 and height 40 gets the Qt top 1080 - 40 - 40 =
    // 1000. The height is subtracted because y names the bottom edge here but the top edge in Qt.
    const double top = flipHeight() - frame.y() - frame.height();
    return QRect(qRound(frame.x()), qRound(top), qRound(frame.width()), qRound(frame.height()));
}

QRectF fromQt(const QRect& frame)
{
    // The same flip in reverse, so a round trip loses only the rounding done in toQt.
    return QRectF(frame.x(), flipHeight() - frame.y() - frame.height(), frame.width(), frame.height());
}

} // namespace FloatingPillGeometry

FloatingPillWindow::FloatingPillWindow()
    : QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint)
    , m_resizeAnimation(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    DSShapedWindow::follow(this, [](const QRectF& rect) { return DSPaint::capsule(rect); });
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setWindowTitle(QStringLiteral("Murmelo"));
    resize(defaultSize.toSize());
    m_targetFrame = QRectF(QPointF(0, 0), defaultSize);
    // A rectangle of zero size lets fromQt flip a bare point, as there is no height to subtract.
    globalMouseLocation = [] { return FloatingPillGeometry::fromQt(QRect(QCursor::pos(), QSize(0, 0))).topLeft(); };

    m_resizeAnimation->setDuration(220);
    m_resizeAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    // Each step sets the geometry directly. Going through setPillFrame would overwrite
    // m_targetFrame, which must keep the final frame while the animation runs.
    connect(m_resizeAnimation, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& value) { setGeometry(FloatingPillGeometry::toQt(value.toRectF())); });
}

FloatingPillWindow::~FloatingPillWindow() = default;

void FloatingPillWindow::positionAtBottomCenter(std::optional<double> savedCenterX, std::optional<double> savedOriginY)
{
    const std::optional<QRectF> visible = FloatingPillGeometry::visibleFrame();
    if (!visible)
        return;
    const QRectF v = *visible;
    // The target frame has the final size even in the middle of a resize, so stopping the
    // animation below leaves no in-between size.
    const QSizeF size = m_targetFrame.size();
    const double centerX = savedCenterX.value_or(FloatingPillGeometry::anchorX(v));
    const double originY = savedOriginY.value_or(v.y() + 40);
    // With a visible frame from 0 to 1920 and a 40 wide pill, a saved centre of 1915 asks for x
    // 1895 and gets 1880. The outer max wins when the pill is wider than the frame, which keeps
    // its left edge in view.
    const double x = std::max(v.left(), std::min(v.right() - size.width(), centerX - size.width() / 2));
    const double y = std::max(v.top(), std::min(v.bottom() - size.height(), originY));
    m_resizeAnimation->stop();
    setPillFrame(QRectF(QPointF(x, y), size));
    // The anchor comes from the clamped place, so later resizes grow around where the pill really
    // is.
    m_stableCenterX = x + size.width() / 2;
    m_stableOriginY = y;
}

void FloatingPillWindow::updateSize(const QSizeF& size, bool animated)
{
    // The clamp below shifts this frame only and leaves the anchor alone. Near a right edge at
    // 1920 with centre 1900, a width of 114 is pushed from x 1843 to 1806, and going back to 40
    // returns to x 1880.
    double x = m_stableCenterX - size.width() / 2;
    const double y = m_stableOriginY;
    if (const std::optional<QRectF> v = FloatingPillGeometry::visibleFrame())
        x = std::max(v->left(), std::min(v->right() - size.width(), x));
    const QRectF frame(QPointF(x, y), size);
    m_resizeAnimation->stop();
    if (!animated) {
        setPillFrame(frame);
        return;
    }
    // After the stop above, pillFrame reads the real geometry, so a resize that interrupts another
    // starts from the frame on screen and does not jump.
    m_resizeAnimation->setStartValue(pillFrame());
    m_targetFrame = frame;
    m_resizeAnimation->setEndValue(frame);
    m_resizeAnimation->start();
}

double FloatingPillWindow::anchorCenterX() const
{
    // The stable centre is not updated until the drag ends, so during a drag the live geometry is
    // used.
    return m_isDragging ? FloatingPillGeometry::fromQt(geometry()).center().x() : m_stableCenterX;
}

QRectF FloatingPillWindow::pillFrame() const
{
    // Reporting the target lets a caller line things up with the final frame once, without
    // following each animation step.
    return m_resizeAnimation->state() == QAbstractAnimation::Running ? m_targetFrame
                                                                     : FloatingPillGeometry::fromQt(geometry());
}

void FloatingPillWindow::setPillFrame(const QRectF& frame)
{
    m_targetFrame = frame;
    setGeometry(FloatingPillGeometry::toQt(frame));
}

void FloatingPillWindow::setContent(QWidget* content)
{
    // The previous content is only unhooked here, not deleted. It must still be alive at this
    // point.
    if (m_content)
        m_content->removeEventFilter(this);
    m_content = content;
    if (!content)
        return;
    content->setParent(this);
    content->setGeometry(rect());
    content->installEventFilter(this);
    // Changing the parent hides a widget, so it has to be shown again.
    content->show();
}

void FloatingPillWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
}

bool FloatingPillWindow::eventFilter(QObject* watched, QEvent* event)
{
    // While release replays a click, the events must reach the content. Without this check the
    // replayed press would be caught and held again.
    if (watched != m_content || m_isForwardingMouseUp)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        // Qt's event does not outlive its delivery, so a copy is kept for the replay in release.
        m_pendingMouseDown.reset(static_cast<QMouseEvent*>(event)->clone());
        press();
        return true;
    case QEvent::MouseMove:
        // Moves without the left button go on to the content, so it can still react to hovering.
        if (!(static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton))
            return false;
        drag();
        return true;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        release(static_cast<QMouseEvent*>(event));
        return true;
    case QEvent::MouseButtonDblClick:
        // The second press of a double click is a press like any other.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        m_pendingMouseDown.reset(new QMouseEvent(QEvent::MouseButtonPress, static_cast<QMouseEvent*>(event)->position(),
            static_cast<QMouseEvent*>(event)->globalPosition(), Qt::LeftButton, Qt::LeftButton,
            static_cast<QMouseEvent*>(event)->modifiers()));
        press();
        return true;
    default: return QWidget::eventFilter(watched, event);
    }
}

void FloatingPillWindow::press()
{
    m_dragStartScreenLocation = globalMouseLocation();
    m_dragStartWindowOrigin = FloatingPillGeometry::fromQt(geometry()).topLeft();
    m_isDragging = false;
}

void FloatingPillWindow::drag()
{
    if (!allowsDragging)
        return;
    const QPointF location = globalMouseLocation();
    if (!m_isDragging) {
        // Each axis is tested on its own and must exceed 3: a move by (3, 3) is still a click, a
        // move by (4, 0) starts a drag.
        if (std::abs(location.x() - m_dragStartScreenLocation.x()) > dragThreshold
            || std::abs(location.y() - m_dragStartScreenLocation.y()) > dragThreshold) {
            m_isDragging = true;
            // The start is taken again where the threshold was crossed, so the pill does not jump
            // by the distance already covered. This first move only arms the drag.
            m_dragStartScreenLocation = location;
            m_dragStartWindowOrigin = FloatingPillGeometry::fromQt(geometry()).topLeft();
        }
        return;
    }
    // Measured from the start of the drag, not from the previous step, so rounding to whole pixels
    // does not add up.
    const QPointF origin = m_dragStartWindowOrigin + (location - m_dragStartScreenLocation);
    m_resizeAnimation->stop();
    setPillFrame(QRectF(origin, FloatingPillGeometry::fromQt(geometry()).size()));
    if (onPositionChanged)
        onPositionChanged();
}

void FloatingPillWindow::release(QMouseEvent* event)
{
    if (m_isDragging) {
        // The drop place becomes the new anchor before onDragEnd runs. The content never sees the
        // held press of a drag.
        const QRectF frame = FloatingPillGeometry::fromQt(geometry());
        m_stableCenterX = frame.center().x();
        m_stableOriginY = frame.y();
        if (onDragEnd)
            onDragEnd(frame);
        m_isDragging = false;
    } else if (!m_isForwardingMouseUp && m_content) {
        // A click: the content sees the press and the release together, now.
        m_isForwardingMouseUp = true;
        // The content may be destroyed while it handles the press. The guarded pointer then turns
        // null and the release is not sent.
        QPointer<QWidget> content = m_content;
        if (m_pendingMouseDown)
            QCoreApplication::sendEvent(content, m_pendingMouseDown.get());
        if (content) {
            QMouseEvent up(QEvent::MouseButtonRelease, event->position(), event->globalPosition(), event->button(),
                event->buttons(), event->modifiers());
            QCoreApplication::sendEvent(content, &up);
        }
        m_isForwardingMouseUp = false;
    }
    m_pendingMouseDown.reset();
}

void FloatingPillWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Floats on every workspace, like the panel of a dock.
    X11WindowStates::showOnAllWorkspaces(winId());
}
