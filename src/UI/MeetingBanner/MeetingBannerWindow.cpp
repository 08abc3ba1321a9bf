/*
 * Shows the meeting banner in a panel of its own and moves it in and out of view. A show builds
 * window and view, places them above their resting position and animates them down; a hide
 * reverses this from wherever the panel is and discards it after a delay. The visibility flag says
 * whether a banner is wanted, while the current panel may outlive it during the fade. Panels
 * overtaken by a newer banner move to a separate list until their own delay ends.
 */
#include "UI/MeetingBanner/MeetingBannerWindow.h"

#include "Async/Clock.h"
#include "Platform/Windows/X11WindowStates.h"
#include "Services/Logging/LoggingService.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/MeetingBanner/MeetingBannerView.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

const QString kCategory = QStringLiteral("MeetingDetection");

// Distance of the panel's right edge from the right of the screen's available
// area, and of its top from the top.
constexpr int kRightMargin = 6;
constexpr int kTopMargin = 8;

QRect interpolate(const QRect& from, const QRect& to, qreal t)
{
    // Rounds to the nearest point instead of cutting off: from y -12 to 8, t = 0.25 gives -7 and t
    // = 0.5 gives -2.
    auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    return QRect(
        mix(from.x(), to.x()), mix(from.y(), to.y()), mix(from.width(), to.width()), mix(from.height(), to.height()));
}

} // namespace

MeetingBannerWindow::MeetingBannerWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    // The outline is worked out on each call, since the view is added after this constructor and
    // its hover state changes the shape. Until a view exists, the whole rectangle counts.
    DSShapedWindow::follow(this, [this](const QRectF& rect) {
        if (const auto* view = findChild<MeetingBannerView*>())
            return view->outline().translated(view->pos());
        QPainterPath all;
        all.addRect(rect);
        return all;
    });
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Murmelo"));
    resize(defaultWidth, defaultHeight);
}

void MeetingBannerWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    X11WindowStates::showOnAllWorkspaces(winId());
}

MeetingBannerWindowController::MeetingBannerWindowController() = default;

MeetingBannerWindowController::~MeetingBannerWindowController() = default;

MeetingBannerView* MeetingBannerWindowController::view() const
{
    // Becomes null by itself when the panel that owns the view is destroyed.
    return m_view;
}

QRect MeetingBannerWindowController::restingGeometry(const QRect& availableGeometry, const QSize& size)
{
    // QRect::right() is one less than x + width, so the edge is computed by hand. On an area of
    // 1920 points from 0, a 400-point panel starts at 1920 - 400 - 6 = 1514.
    const int right = availableGeometry.x() + availableGeometry.width();
    return QRect(right - size.width() - kRightMargin, availableGeometry.y() + kTopMargin, size.width(), size.height());
}

void MeetingBannerWindowController::show(const QString& subtitle, const QString& actionTitle,
    std::function<void()> onStartRecording, std::function<void()> onDismiss)
{
    // The explicit optional selects the other overload; passing the plain string would call this
    // one again. It always holds a value, so even an empty title gives a start button.
    show(subtitle, std::optional<QString>(actionTitle), std::move(onStartRecording), std::move(onDismiss));
}

void MeetingBannerWindowController::show(const QString& subtitle, const std::optional<QString>& actionTitle,
    std::function<void()> onStartRecording, std::function<void()> onDismiss)
{
    // While a banner is up, a further call is dropped along with its text and callbacks.
    if (m_isVisible)
        return;
    m_isVisible = true;

    // Every button press hides the banner before its owner hears of it.
    QPointer<MeetingBannerWindowController> self(this);
    // Hiding first clears the visibility flag, so the callback may call show() again and get a new
    // banner. hide() only schedules the discarding, so the view whose click is being handled
    // outlives that call.
    auto startWrapper = [self, onStartRecording = std::move(onStartRecording)] {
        if (self)
            self->hide();
        if (onStartRecording)
            onStartRecording();
    };
    auto dismissWrapper = [self, onDismiss = std::move(onDismiss)] {
        if (self)
            self->hide();
        if (onDismiss)
            onDismiss();
    };

    // A banner still fading out keeps fading on its own panel.
    if (m_window)
        m_fading.push_back(std::move(m_window));
    // An earlier panel can only be here if it was hidden and still awaits finishHide(), which will
    // look for it in the fading list.
    m_window = std::make_unique<MeetingBannerWindow>();
    auto* view = new MeetingBannerView(subtitle, actionTitle, std::move(startWrapper), std::move(dismissWrapper));
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Adding the view to the window's layout makes it the window's child, which gives it an owner
    // and lets the outline lookup find it.
    layout->addWidget(view, 0, Qt::AlignLeft | Qt::AlignTop);
    m_view = view;

    const QSize fitting = view->sizeHint();
    // The view is 390 wide, so the default of 400 wins and leaves 10 points to the right of the
    // card, matching the inset on its left.
    const QSize size(std::max(fitting.width(), int(MeetingBannerWindow::defaultWidth)),
        std::max(fitting.height(), int(MeetingBannerWindow::defaultHeight)));
    m_window->resize(size);

    QScreen* screen = m_screenProvider ? m_screenProvider() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect rest = restingGeometry(screen->availableGeometry(), size);
    const QRect start = rest.translated(0, -slideDistance);
    // Position and opacity are set before showing, so the panel does not flash at full strength in
    // the wrong place.
    m_window->setGeometry(start);
    m_window->setWindowOpacity(0);
    m_window->show();
    animate(m_window.get(), start, rest, 0, 1, showDurationMs);
    appLog(QStringLiteral("[MeetingBanner] Shown with subtitle: ") + subtitle, LoggingService::Level::info, kCategory);
}

void MeetingBannerWindowController::hide()
{
    if (!m_isVisible || !m_window)
        return;
    m_isVisible = false;
    // Starts from the present geometry and opacity, so hiding halfway through the entry does not
    // jump: at y -2 and opacity 0.5 it leaves for y -22 and 0.
    const QRect frame = m_window->geometry();
    animate(m_window.get(), frame, frame.translated(0, -slideDistance), m_window->windowOpacity(), 0, hideDurationMs);
    // The panel is ordered out and discarded once the animation is over.
    QPointer<MeetingBannerWindow> panel(m_window.get());
    Clock::shared().schedule(Clock::Duration(hideDurationMs), this, [this, panel] { finishHide(panel); });
    appLog(QStringLiteral("[MeetingBanner] Hidden"), LoggingService::Level::info, kCategory);
}

void MeetingBannerWindowController::finishHide(const QPointer<MeetingBannerWindow>& panel)
{
    // The panel may have been destroyed before the delay ran out; the guarded pointer is then
    // null.
    if (!panel)
        return;
    panel->hide();
    // Only the banner that was hidden goes: a newer banner shown meanwhile stays.
    if (m_window.get() == panel) {
        m_window.reset();
        return;
    }
    std::erase_if(m_fading, [&](const auto& fading) { return fading.get() == panel; });
}

void MeetingBannerWindowController::animate(
    MeetingBannerWindow* window, const QRect& from, const QRect& to, qreal fromOpacity, qreal toOpacity, int durationMs)
{
    // One animation at a time per panel: a hide replaces a running entry.
    for (auto* running : window->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly))
        running->stop(), running->deleteLater();
    // Checked after running animations were stopped, so none of them can overwrite the final state
    // set here.
    if (!DSAnimatedValue::animationsEnabled()) {
        window->setGeometry(to);
        window->setWindowOpacity(toOpacity);
        return;
    }
    // As the window's child, the animation goes when the window does, and the captured window
    // pointer is not used after that.
    auto* animation = new QVariantAnimation(window);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(durationMs);
    // The curve takes its duration in seconds; dividing by 1000.0 keeps the fraction, 350 giving
    // 0.35 and not 0.
    animation->setEasingCurve(DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, durationMs / 1000.0).easing());
    QObject::connect(animation, &QVariantAnimation::valueChanged, window, [=](const QVariant& value) {
        const qreal t = value.toReal();
        window->setGeometry(interpolate(from, to, t));
        window->setWindowOpacity(fromOpacity + (toOpacity - fromOpacity) * t);
    });
    // Finished animations delete themselves and so do not pile up as children of the panel.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
