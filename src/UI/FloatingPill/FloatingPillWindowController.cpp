/*
 * Drives the pill panel and the small windows above it. A state change is turned into a size, the
 * panel resizes around its anchor, and the hint, badge and countdown are placed again if visible.
 * A satellite is shown by ensure, which creates its window and sets its content, followed by
 * fadeInSatellite, which places and reveals it; the order matters because the second step needs
 * the window. Drags come back through two callbacks, one to move satellites and one to save the
 * position. Callbacks that may outlive the controller hold a weak pointer to it.
 */
#include "UI/FloatingPill/FloatingPillWindowController.h"

#include "Async/Clock.h"
#include "Async/MainThread.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/FloatingPill/FloatingHintWindow.h"
#include "UI/FloatingPill/FloatingPillView.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/PillContents.h"
#include "UI/FloatingPill/PillTooltips.h"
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
    // The view is created without a parent; setContent puts it under the panel, which then owns
    // it.
    setUpWithView(
        new FloatingPillView(std::move(store), std::move(onHoverChanged), std::move(onRecordingHoverChanged)));
}

void FloatingPillWindowController::setUpWithView(QWidget* view)
{
    // deleteLater leaves the old view alive until control returns to the event loop, so setContent
    // can still remove its event filter from it.
    if (m_hostingView)
        m_hostingView->deleteLater();
    m_hostingView = view;
    m_window->setContent(view);
    place();
}

void FloatingPillWindowController::place()
{
    // The saved pair is either complete or absent, so a saved x is never combined with a default
    // y.
    const auto saved = loadSavedPosition();
    m_window->positionAtBottomCenter(
        saved ? std::optional(saved->first) : std::nullopt, saved ? std::optional(saved->second) : std::nullopt);
}

void FloatingPillWindowController::show()
{
    systemLog(QStringLiteral("[FloatingPill] Showing window"));
    // A pill already on screen stays where it is. A hidden one is placed before it is shown, so it
    // does not appear in an old place and then jump.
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
    if (m_notification.window)
        m_notification.window->orderOut();
}

// ---- Satellites ----

void FloatingPillWindowController::queue(std::function<void(FloatingPillWindowController&)> fn)
{
    // The pointer turns null if the controller is destroyed before the call runs, and fn is then
    // dropped.
    QPointer<FloatingPillWindowController> weak(this);
    postToMainThread([weak, fn = std::move(fn)] {
        if (weak)
            fn(*weak);
    });
}

void FloatingPillWindowController::ensure(Satellite& satellite, PillTooltip* content)
{
    // The window is created once and reused, so acceptsPointer counts only at the first call. The
    // content is replaced on each call.
    if (!satellite.window)
        satellite.window = std::make_unique<FloatingHintWindow>(satellite.acceptsPointer);
    satellite.window->setContent(content);
    const QSizeF natural = content->naturalSize();
    // A hint measuring 151.3 by 20.2 becomes 152 by 36: both sides are rounded up so that nothing
    // is cut off, then the minimum height applies.
    satellite.size = QSizeF(std::ceil(natural.width()), std::max(std::ceil(natural.height()), satellite.minimumHeight));
}

void FloatingPillWindowController::placeSatellite(Satellite& satellite, double offsetY)
{
    if (!satellite.window)
        return;
    const std::optional<QRectF> visible = FloatingPillGeometry::visibleFrame();
    if (!visible)
        return;
    const QRectF v = *visible;
    const QSizeF size = satellite.size;
    // Uses the anchor centre, not the centre of the current geometry, so a satellite does not
    // shift while the pill is being resized.
    const double x
        = std::max(v.left(), std::min(v.right() - size.width(), m_window->anchorCenterX() - size.width() / 2));
    // For a pill with y 40 and height 40, bottom() is 80, so an offset of 6 puts the satellite's
    // lower edge at 86.
    double y = m_window->pillFrame().bottom() + offsetY; // the pill's top edge, y upwards
    if (satellite.clampVertically)
        y = std::max(v.top(), std::min(v.bottom() - size.height(), y));
    const auto* tooltip = qobject_cast<PillTooltip*>(satellite.window->content());
    // The margins widen the window around the slot to make room for the shadow. With a bottom
    // margin of 16 and an offset of 6, setFrame receives 16 - 6 = 10 as the part to cut; with an
    // offset of 0 it receives all 16.
    const QMargins margins = tooltip ? tooltip->shadowMargins() : QMargins();
    const QRect slot = FloatingPillGeometry::toQt(QRectF(QPointF(x, y), size));
    // The shadow below the slot would fall on the pill: it is cut at the
    // pill's top edge, so that the window never covers the pill.
    satellite.window->setFrame(slot.marginsAdded(margins), margins.bottom() - int(std::max(0.0, offsetY)));
}

QRectF FloatingPillWindowController::satelliteFrame(const FloatingHintWindow& window)
{
    const QWidget* content = window.content();
    if (!content)
        return FloatingPillGeometry::fromQt(window.geometry());
    // Undoes placeSatellite: the content's position inside the window leads back to screen
    // coordinates, and removing the shadow margins leaves the slot.
    QRect frame(window.geometry().topLeft() + content->pos(), content->size());
    if (const auto* tooltip = qobject_cast<const PillTooltip*>(content))
        frame = frame.marginsRemoved(tooltip->shadowMargins());
    return FloatingPillGeometry::fromQt(frame);
}

void FloatingPillWindowController::fadeInSatellite(Satellite& satellite)
{
    // Made transparent before it is placed, so that a reused window does not flash at its new
    // place before the fade. The window must already exist, as it is not checked here.
    satellite.window->setWindowOpacity(0);
    placeSatellite(satellite, 6);
    satellite.window->fadeIn(0.15);
}

void FloatingPillWindowController::setHintVisible(bool visible, const QString& hotkey)
{
    if (visible)
        showHint(hotkey);
    else
        hideHint();
}

void FloatingPillWindowController::showHint(const QString& hotkey)
{
    ensure(m_hint, new HintTooltip(hotkey));
    m_isHintVisible = true;
    fadeInSatellite(m_hint);
}

void FloatingPillWindowController::hideHint()
{
    // Cleared before anything else, so that a state change or drag during the fade does not lift
    // the hint back to its raised place.
    m_isHintVisible = false;
    if (!m_hint.window)
        return;
    // Dropping the offset from 6 to 0 sets the hint down on the pill's top edge as it fades.
    placeSatellite(m_hint, 0);
    m_hint.window->fadeOut(0.12);
}

void FloatingPillWindowController::showMeetingBadge()
{
    // A badge already up is left alone, so repeated calls do not restart its fade.
    if (m_isMeetingBadgeVisible)
        return;
    m_isMeetingBadgeVisible = true;
    ensure(m_meetingBadge, new MeetingBadgeTooltip);
    fadeInSatellite(m_meetingBadge);
}

void FloatingPillWindowController::hideMeetingBadge()
{
    if (!m_isMeetingBadgeVisible || !m_meetingBadge.window)
        return;
    m_isMeetingBadgeVisible = false;
    placeSatellite(m_meetingBadge, 0);
    m_meetingBadge.window->fadeOut(0.12);
}

bool FloatingPillWindowController::isMeetingBadgeVisible() const
{
    return m_isMeetingBadgeVisible;
}

void FloatingPillWindowController::showMeetingSwitchPrompt(
    const QString& labelKey, const QString& iconName, double autoDismissIntervalSeconds)
{
    // A second request while a prompt is up is ignored along with its texts and its interval.
    if (m_isMeetingSwitchVisible)
        return;
    m_isMeetingSwitchVisible = true;
    QPointer<FloatingPillWindowController> weak(this);
    // Both buttons share this. The answer is posted at once, even if the controller is gone, while
    // the hiding waits for a later turn so that it does not run inside the prompt's own click
    // handling.
    auto answer = [weak](const QString& notification) {
        NotificationCenter::shared().post(notification);
        postToMainThread([weak] {
            if (weak)
                weak->hideMeetingSwitchPrompt();
        });
    };
    ensure(m_meetingSwitch,
        new MeetingSwitchPromptView([answer] { answer(NotificationNames::meetingSwitchAccepted); },
            [answer] { answer(NotificationNames::meetingSwitchDeclined); }, labelKey, iconName,
            [weak](bool hovering) {
                // Entering the prompt stops the short hide timer and leaving it starts a new one
                // of 2 seconds. The automatic dismissal is a separate timer that hovering does not
                // pause.
                if (!weak)
                    return;
                if (hovering)
                    weak->cancelMeetingSwitchHide();
                else
                    weak->scheduleMeetingSwitchHide(2.0);
            }));
    fadeInSatellite(m_meetingSwitch);
    if (m_meetingSwitchDismissTimer)
        Clock::shared().cancelScheduled(m_meetingSwitchDismissTimer);
    // The interval is rounded to whole milliseconds, so 5.5 seconds become 5500.
    m_meetingSwitchDismissTimer = Clock::shared().schedule(
        std::chrono::milliseconds(qRound64(autoDismissIntervalSeconds * 1000)), this, [this] {
            // The timer has fired, so its id is cleared first; hideMeetingSwitchPrompt would
            // otherwise try to cancel a spent one.
            m_meetingSwitchDismissTimer = 0;
            queue([](FloatingPillWindowController& c) { c.hideMeetingSwitchPrompt(); });
        });
}

void FloatingPillWindowController::scheduleMeetingSwitchHide(double delaySeconds)
{
    // At most one hide timer is pending, and the latest call decides when the prompt goes.
    cancelMeetingSwitchHide();
    m_meetingSwitchHideTimer
        = Clock::shared().schedule(std::chrono::milliseconds(qRound64(delaySeconds * 1000)), this, [this] {
              m_meetingSwitchHideTimer = 0;
              queue([](FloatingPillWindowController& c) { c.hideMeetingSwitchPrompt(); });
          });
}

void FloatingPillWindowController::cancelMeetingSwitchHide()
{
    if (m_meetingSwitchHideTimer)
        Clock::shared().cancelScheduled(m_meetingSwitchHideTimer);
    // Zero stands for no pending timer, which makes repeated cancelling harmless.
    m_meetingSwitchHideTimer = 0;
}

void FloatingPillWindowController::cancelMeetingSwitchHideTimer()
{
    cancelMeetingSwitchHide();
}

void FloatingPillWindowController::hideMeetingSwitchPrompt()
{
    // Done before the visibility check, so a pending hide is dropped even when no prompt is up.
    cancelMeetingSwitchHide();
    if (!m_isMeetingSwitchVisible || !m_meetingSwitch.window)
        return;
    m_isMeetingSwitchVisible = false;
    // The prompt can close by an answer, by the pointer leaving or by timeout. Whichever comes
    // first, the dismissal timer must not live on after it.
    if (m_meetingSwitchDismissTimer)
        Clock::shared().cancelScheduled(m_meetingSwitchDismissTimer);
    m_meetingSwitchDismissTimer = 0;
    m_meetingSwitch.window->fadeOut(0.12);
}

void FloatingPillWindowController::showSavedToHistoryTooltip(const std::optional<QString>& message)
{
    // The prompt and this notification use the same slot above the pill, so the prompt has to give
    // way. There is no visible flag here: each call replaces the content and fades in again.
    hideMeetingSwitchPrompt();
    // A given message carries the orange clock; the ordinary case keeps the
    // tooltip's own look.
    ensure(m_notification,
        message ? new SavedToHistoryTooltip(
            *message, QStringLiteral("clock.arrow.circlepath"), QColor::fromRgbF(1.0, 0.58, 0.0))
                : new SavedToHistoryTooltip);
    fadeInSatellite(m_notification);
}

void FloatingPillWindowController::hideSavedToHistoryTooltip()
{
    if (!m_notification.window)
        return;
    // Settles onto the pill's edge while fading, as the hint does.
    placeSatellite(m_notification, 0);
    m_notification.window->fadeOut(0.15);
}

void FloatingPillWindowController::showSessionTimeLimitWarning(int seconds)
{
    // A warning already up keeps counting from its first value.
    if (m_isSessionWarningVisible)
        return;
    m_isSessionWarningVisible = true;
    // Closing the countdown posts the dismissal even if the controller has gone by then; only the
    // hiding depends on it. Both run on a later turn, after the button's handler.
    QPointer<FloatingPillWindowController> weak(this);
    ensure(m_sessionWarning, new SessionTimeLimitWarningTooltip(seconds, [weak] {
        postToMainThread([weak] {
            if (weak)
                weak->hideSessionTimeLimitWarning();
            NotificationCenter::shared().post(NotificationNames::sessionWarningDismissedByUser);
        });
    }));
    fadeInSatellite(m_sessionWarning);
}

void FloatingPillWindowController::hideSessionTimeLimitWarning()
{
    // The flag lets the countdown fade out only once, however many callers ask for it.
    if (!m_isSessionWarningVisible || !m_sessionWarning.window)
        return;
    m_isSessionWarningVisible = false;
    m_sessionWarning.window->fadeOut(0.12);
}

void FloatingPillWindowController::updateState(
    const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff)
{
    // Only the visual state is compared. A call with an equal state returns here even if status or
    // isHandsOff differ.
    if (state == m_currentState)
        return;
    m_currentState = state;
    m_window->allowsDragging = true;
    const QSizeF size = sizeForState(state, status, isHandsOff);
    // Compares with the last requested size, not the geometry, so a new state of equal size does
    // not restart a running resize.
    if (size != m_currentWindowSize) {
        m_currentWindowSize = size;
        m_window->updateSize(size, true);
    }
    // Must follow updateSize: pillFrame then already reports the target, so satellites go straight
    // to their final place.
    repositionAttachedTooltips();
}

QSizeF FloatingPillWindowController::sizeForState(
    const PillVisualState& state, const RecordingState::Status& status, bool)
{
    using Kind = RecordingState::Status::Kind;
    // A running command brings its own text and takes precedence over the status, so it is tested
    // first.
    if (state.kind == PillVisualState::Kind::processingCommand)
        return processingPillSize(state.text);
    switch (status.kind()) {
    case Kind::idle: return {40, 40};
    case Kind::connecting:
    case Kind::recording:
    case Kind::recordingOffline: return {114, 40};
    case Kind::processing:
        return processingPillSize(LocalizationManager::shared().t(QStringLiteral("pill.processing")));
    // A row 100 wide gives 104 and is raised to 124; a row 150 wide gives 154.
    case Kind::error: return {std::max(124.0, ErrorPillContent::rowWidth(state.text) + 4), 40};
    }
    return {40, 40};
}

QSizeF FloatingPillWindowController::processingPillSize(const QString& text)
{
    const QFontMetricsF metrics(DSFont::system(11, DSFont::Weight::medium));
    // Text 60.2 wide gives 61 + 30 + 10 = 101, and 105 with the last 4. Short text of 30 gives 70,
    // which is raised to 80, so the pill is never narrower than 84.
    const double width = std::max(std::ceil(metrics.horizontalAdvance(text)) + 30 + 10, 80.0) + 4;
    return {width, 40};
}

std::optional<std::pair<double, double>> FloatingPillWindowController::loadSavedPosition() const
{
    // Read through the current defaults and the current user each time.
    const UserSettings settings(UserDefaults::standard());
    const std::optional<double> x = settings.pillPositionX();
    const std::optional<double> y = settings.pillPositionY();
    // Half a position counts as none, so the pill falls back to its default place.
    if (!x || !y)
        return std::nullopt;
    return std::pair(*x, *y);
}

void FloatingPillWindowController::setupDragCallback()
{
    // The panel reports each drag step but the end only once, so satellites follow the pointer
    // while the settings are written a single time per drag.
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
    UserSettings settings(UserDefaults::standard());
    // The centre is stored rather than the left edge, so the width at the time of the drag does
    // not matter. A 114 wide pill dropped at x 100 saves 157, and a 40 wide one is later restored
    // at x 137 with the same centre.
    settings.set(frame.center().x(), QStringLiteral("pillPositionX"));
    settings.set(frame.y(), QStringLiteral("pillPositionY"));
    systemLog(QStringLiteral("[FloatingPill] Saved position: centerX=%1, originY=%2")
                  .arg(frame.center().x(), 0, 'f', 0)
                  .arg(frame.y(), 0, 'f', 0));
}

void FloatingPillWindowController::repositionAttachedTooltips()
{
    // The flags keep out satellites that were never created or are fading away, which would
    // otherwise be raised again.
    if (m_isHintVisible)
        placeSatellite(m_hint, 6);
    if (m_isMeetingBadgeVisible)
        placeSatellite(m_meetingBadge, 6);
    if (m_isSessionWarningVisible)
        placeSatellite(m_sessionWarning, 6);
}
