#include "UI/FloatingPill/FloatingPillWindowController.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Localization/LocalizationManager.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/FloatingPill/FloatingHintWindow.h"
#include "UI/FloatingPill/FloatingPillView.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"

#include <QApplication>
#include <QFontMetricsF>

#include <cmath>

FloatingPillWindowController::FloatingPillWindowController()
    : m_window(std::make_unique<FloatingPillWindow>())
{
    setupDragCallback();
}

FloatingPillWindowController::~FloatingPillWindowController() = default;

void FloatingPillWindowController::setUp(
    std::shared_ptr<RecordingStore> store, HoverChanged onHoverChanged, RecordingHoverChanged onRecordingHoverChanged)
{
    setUpWithView(
        new FloatingPillView(std::move(store), std::move(onHoverChanged), std::move(onRecordingHoverChanged)));
}

void FloatingPillWindowController::setUpWithView(QWidget* view)
{
    if (m_hostingView)
        m_hostingView->deleteLater();
    m_hostingView = view;
    m_window->setContent(view);
    place();
}

void FloatingPillWindowController::place()
{
    const auto saved = loadSavedPosition();
    m_window->positionAtBottomCenter(
        saved ? std::optional(saved->first) : std::nullopt, saved ? std::optional(saved->second) : std::nullopt);
}

void FloatingPillWindowController::show()
{
    systemLog(QStringLiteral("[FloatingPill] Showing window"));
    if (!m_window->isVisible())
        place();
    m_window->show();
    repositionAttachedTooltips();
}

void FloatingPillWindowController::hide()
{
    m_window->hide();
    hideHint();
    hideMeetingBadge();
    hideSessionTimeLimitWarning();
    orderOutNotificationWindow();
}

void FloatingPillWindowController::orderOutPanel()
{
    m_window->hide();
}

void FloatingPillWindowController::orderOutNotificationWindow()
{
}

// The hint, badge, saved-to-history and meeting-switch windows are not built
// yet: the controller only keeps their visibility flags so that callers see a
// consistent answer.
void FloatingPillWindowController::showHint(const QString&)
{
    m_isHintVisible = true;
}
void FloatingPillWindowController::hideHint()
{
    m_isHintVisible = false;
}
void FloatingPillWindowController::showMeetingBadge()
{
    m_isMeetingBadgeVisible = true;
}
void FloatingPillWindowController::hideMeetingBadge()
{
    m_isMeetingBadgeVisible = false;
}
bool FloatingPillWindowController::isMeetingBadgeVisible() const
{
    return m_isMeetingBadgeVisible;
}
void FloatingPillWindowController::cancelMeetingSwitchHideTimer()
{
}
void FloatingPillWindowController::showMeetingSwitchPrompt(const QString&, const QString&, double)
{
    m_isMeetingSwitchVisible = true;
}
void FloatingPillWindowController::scheduleMeetingSwitchHide(double)
{
}
void FloatingPillWindowController::showSavedToHistoryTooltip(const std::optional<QString>&)
{
}
void FloatingPillWindowController::hideSavedToHistoryTooltip()
{
}
void FloatingPillWindowController::showSessionTimeLimitWarning(int seconds)
{
    // A warning already up keeps counting from its first value.
    if (m_isSessionWarningVisible)
        return;
    m_isSessionWarningVisible = true;
    ensureSessionWarningWindow(seconds);
    m_sessionWarningWindow->setWindowOpacity(0);
    updateSessionWarningPosition(6);
    m_sessionWarningWindow->fadeIn(0.15);
}

void FloatingPillWindowController::hideSessionTimeLimitWarning()
{
    if (!m_isSessionWarningVisible || !m_sessionWarningWindow)
        return;
    m_isSessionWarningVisible = false;
    m_sessionWarningWindow->fadeOut(0.12);
}

void FloatingPillWindowController::ensureSessionWarningWindow(int seconds)
{
    if (!m_sessionWarningWindow)
        m_sessionWarningWindow = std::make_unique<FloatingHintWindow>();
    QPointer<FloatingPillWindowController> weak(this);
    auto* tooltip = new SessionTimeLimitWarningTooltip(seconds, [weak] {
        QMetaObject::invokeMethod(
            qApp,
            [weak] {
                if (weak)
                    weak->hideSessionTimeLimitWarning();
                NotificationCenter::shared().post(NotificationNames::sessionWarningDismissedByUser);
            },
            Qt::QueuedConnection);
    });
    m_sessionWarningWindow->setContent(tooltip);
    const QSize fitting = tooltip->sizeHint();
    m_currentSessionWarningSize = QSizeF(fitting.width(), std::max(fitting.height(), 32));
    m_sessionWarningWindow->resize(m_currentSessionWarningSize.toSize());
}

void FloatingPillWindowController::updateSessionWarningPosition(double offsetY)
{
    if (m_sessionWarningWindow)
        placeSatellite(*m_sessionWarningWindow, m_currentSessionWarningSize, offsetY, true);
}

void FloatingPillWindowController::placeSatellite(
    QWidget& window, const QSizeF& size, double offsetY, bool clampVertically)
{
    const std::optional<QRectF> visible = FloatingPillGeometry::visibleFrame();
    if (!visible)
        return;
    const QRectF v = *visible;
    const double x
        = std::max(v.left(), std::min(v.right() - size.width(), m_window->anchorCenterX() - size.width() / 2));
    double y = m_window->pillFrame().bottom() + offsetY; // the pill's top edge, y upwards
    if (clampVertically)
        y = std::max(v.top(), std::min(v.bottom() - size.height(), y));
    window.setGeometry(FloatingPillGeometry::toQt(QRectF(QPointF(x, y), size)));
}

void FloatingPillWindowController::updateState(
    const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff)
{
    if (state == m_currentState)
        return;
    m_currentState = state;
    m_window->allowsDragging = true;
    const QSizeF size = sizeForState(state, status, isHandsOff);
    if (size != m_currentWindowSize) {
        m_currentWindowSize = size;
        m_window->updateSize(size, true);
    }
    repositionAttachedTooltips();
}

QSizeF FloatingPillWindowController::sizeForState(
    const PillVisualState& state, const RecordingState::Status& status, bool)
{
    using Kind = RecordingState::Status::Kind;
    if (state.kind == PillVisualState::Kind::processingCommand)
        return processingPillSize(state.text);
    switch (status.kind()) {
    case Kind::idle: return {40, 40};
    case Kind::connecting:
    case Kind::recording:
    case Kind::recordingOffline: return {114, 40};
    case Kind::processing:
        return processingPillSize(LocalizationManager::shared().t(QStringLiteral("pill.processing")));
    case Kind::error: return {124, 40};
    }
    return {40, 40};
}

QSizeF FloatingPillWindowController::processingPillSize(const QString& text)
{
    const QFontMetricsF metrics(DSFont::system(11, DSFont::Weight::medium));
    const double width = std::max(std::ceil(metrics.horizontalAdvance(text)) + 30 + 10, 80.0) + 4;
    return {width, 40};
}

std::optional<std::pair<double, double>> FloatingPillWindowController::loadSavedPosition() const
{
    const UserSettings& settings = UserSettings::shared();
    const std::optional<double> x = settings.pillPositionX();
    const std::optional<double> y = settings.pillPositionY();
    if (!x || !y)
        return std::nullopt;
    return std::pair(*x, *y);
}

void FloatingPillWindowController::setupDragCallback()
{
    QPointer<FloatingPillWindowController> weak(this);
    m_window->onDragEnd = [weak](const QRectF& frame) {
        if (weak)
            weak->savePillPosition(frame);
    };
    m_window->onPositionChanged = [weak] {
        if (weak)
            weak->repositionAttachedTooltips();
    };
}

void FloatingPillWindowController::savePillPosition(const QRectF& frame)
{
    UserSettings& settings = UserSettings::shared();
    settings.set(frame.center().x(), QStringLiteral("pillPositionX"));
    settings.set(frame.y(), QStringLiteral("pillPositionY"));
    systemLog(QStringLiteral("[FloatingPill] Saved position: centerX=%1, originY=%2")
                  .arg(frame.center().x(), 0, 'f', 0)
                  .arg(frame.y(), 0, 'f', 0));
}

void FloatingPillWindowController::repositionAttachedTooltips()
{
    if (m_isSessionWarningVisible)
        updateSessionWarningPosition(6);
}
