/*
 * Hosts one widget in a top-level window that never takes the focus, and animates the window's
 * opacity. The content keeps its full height while the window may be shorter, which cuts off the
 * content's bottom edge. All fades share one animation; a generation counter, raised by each
 * request to show or hide, tells a finished fade-out whether it may still hide the window.
 */
#include "UI/FloatingPill/FloatingHintWindow.h"

#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/FloatingPill/PillTooltips.h"

#include <QVariantAnimation>

#include <algorithm>

FloatingHintWindow::FloatingHintWindow(bool acceptsPointer)
    : QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint | Qt::X11BypassWindowManagerHint
            | (acceptsPointer ? Qt::WindowFlags() : Qt::WindowTransparentForInput))
    , m_acceptsPointer(acceptsPointer)
    , m_fade(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The outline depends on the content and its geometry, so setContent() and setFrame() ask for
    // a reshape after changing either.
    DSShapedWindow::follow(this, [this](const QRectF& rect) { return shape(rect); });
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents, !acceptsPointer);
    setWindowTitle(QStringLiteral("Murmelo"));
    setFocusPolicy(Qt::NoFocus);
    resize(320, 40);
    m_fade->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& value) { setWindowOpacity(value.toDouble()); });
}

FloatingHintWindow::~FloatingHintWindow() = default;

QPainterPath FloatingHintWindow::shape(const QRectF& rect) const
{
    QPainterPath window;
    window.addRect(rect);
    const auto* tooltip = qobject_cast<const PillTooltip*>(m_content.data());
    if (!tooltip)
        return window;
    // The tooltip's capsule without its shadow, less what the window cuts off.
    return tooltip->outline().translated(tooltip->pos()).intersected(window);
}

void FloatingHintWindow::setContent(QWidget* content)
{
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (!content)
        return;
    content->setParent(this);
    content->setAttribute(Qt::WA_TransparentForMouseEvents, !m_acceptsPointer);
    // Taller than the window by the clipped part, which falls below the window's lower edge.
    content->setGeometry(0, 0, width(), height() + m_clipBottom);
    content->show();
    DSShapedWindow::reshape(this);
}

void FloatingHintWindow::setFrame(const QRect& contentFrame, int clipBottom)
{
    // Leaves the window at least one pixel high: a frame 40 high with a clip of 50 is clipped by
    // 39. Set before setGeometry(), whose resize event reads it.
    m_clipBottom = std::clamp(clipBottom, 0, std::max(0, contentFrame.height() - 1));
    setGeometry(contentFrame.adjusted(0, 0, 0, -m_clipBottom));
    if (m_content)
        m_content->setGeometry(0, 0, contentFrame.width(), contentFrame.height());
    DSShapedWindow::reshape(this);
}

void FloatingHintWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(0, 0, width(), height() + m_clipBottom);
}

void FloatingHintWindow::fadeIn(double seconds)
{
    ++m_generation;
    m_fadingOut = false;
    m_fade->stop();
    // Transparent before show(), so that no opaque frame flashes up. The window must be visible
    // before fadeTo(), which otherwise skips the animation.
    setWindowOpacity(0);
    show();
    fadeTo(1, seconds);
}

void FloatingHintWindow::fadeOut(double seconds)
{
    const quint64 generation = ++m_generation;
    m_fadingOut = true;
    m_fade->stop();
    fadeTo(0, seconds);
    auto finish = [this, generation] {
        // Only the fade-out that is still the latest request hides the window.
        if (generation != m_generation)
            return;
        m_fadingOut = false;
        hide();
    };
    // Stopping an animation early does not emit finished, so the finish of an interrupted fade-out
    // stays connected until a later fade ends, and its old generation then makes it do nothing. If
    // no animation is running, the opacity is already 0 and the window hides at once.
    if (m_fade->state() == QAbstractAnimation::Running)
        connect(m_fade, &QVariantAnimation::finished, this, finish, Qt::SingleShotConnection);
    else
        finish();
}

void FloatingHintWindow::fadeTo(double opacity, double seconds)
{
    if (seconds <= 0 || !isVisible()) {
        setWindowOpacity(opacity);
        return;
    }
    // Starts from the present opacity, so a fade-out that interrupts a fade-in at 0.4 goes on from
    // 0.4 without a jump.
    m_fade->setStartValue(windowOpacity());
    m_fade->setEndValue(opacity);
    m_fade->setDuration(int(seconds * 1000));
    m_fade->start();
}

void FloatingHintWindow::orderOut()
{
    // Makes the finish of a pending fade-out stale.
    ++m_generation;
    m_fadingOut = false;
    m_fade->stop();
    hide();
}

void FloatingHintWindow::finishFade()
{
    // Reaching the end emits finished as usual, so a fade-out completed this way also hides the
    // window.
    if (m_fade->state() == QAbstractAnimation::Running)
        m_fade->setCurrentTime(m_fade->totalDuration());
}
