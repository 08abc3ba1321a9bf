/*
 * Draws the pill and keeps exactly one of its four content widgets shown, chosen from the store's
 * state and the view's own hover flag. Store changes, some settings and hover all lead to
 * refresh(), which derives the visual state anew, so nothing else switches the contents. Input
 * goes the other way: clicks, hover and Escape become actions sent to the store, whose observer
 * brings the result back to refresh(). Permissions, telemetry and the hotkey text are reached
 * through a replaceable set of functions shared by all views.
 */
#include "UI/FloatingPill/FloatingPillView.h"

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Services/Hotkeys/HotkeyConfig.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Telemetry/TelemetryService.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/FloatingPill/PillContents.h"
#include "UI/FloatingPill/WaveformView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <QCoro/QCoroTask>

namespace {

using Kind = RecordingState::Status::Kind;

// Empty until setEnvironment() installs a replacement; a function-local static, so it is
// constructed on first use.
std::optional<FloatingPillView::Environment>& installedEnvironment()
{
    static std::optional<FloatingPillView::Environment> environment;
    return environment;
}

bool settingOn(const QString& key, bool defaultValue)
{
    // A key that was never stored gives an invalid value, which must not be read as false when the
    // default is true.
    const QVariant value = UserDefaults::standard().value(key);
    return value.isValid() ? value.toBool() : defaultValue;
}

QCoro::Task<void> askForMicrophone(bool reset)
{
    // Held in the coroutine's frame, so the service lives until the awaited request has finished,
    // even though the caller drops the task.
    auto service = std::make_shared<PermissionService>();
    if (reset)
        co_await service->resetMicrophonePermissionAndRequest();
    else
        co_await service->requestMicrophonePermission();
}

} // namespace

FloatingPillView::Environment FloatingPillView::defaultEnvironment()
{
    Environment environment;
    environment.isProcessTrustedForAccessibility = [] { return PermissionService().checkAccessibilityPermission(); };
    environment.requestAccessibilityTrust = [] {
        auto service = std::make_shared<PermissionService>();
        // The lambda takes the service as a parameter and captures nothing: parameters are copied
        // into the coroutine's frame, while captures would die with the temporary lambda at the
        // first suspension.
        [](std::shared_ptr<PermissionService> s) -> QCoro::Task<void> { co_await s->requestAccessibilityPermission(); }(
                                                     service);
    };
    environment.microphonePermissionStatus = [] { return PermissionService::currentMicrophonePermissionStatus(); };
    environment.requestMicrophonePermission = [](bool reset) { askForMicrophone(reset); };
    environment.track = [](const QString& name, const QVariantMap& data) {
        TelemetryService::shared().track(name, QStringLiteral("info"), std::nullopt, std::nullopt, data);
    };
    environment.hotkeyString = [] { return HotkeyConfig().displayString(); };
    return environment;
}

void FloatingPillView::setEnvironment(std::optional<Environment> environment)
{
    // Passing nullopt goes back to the default functions. Existing views follow at once, since
    // environment() looks this up on each call.
    installedEnvironment() = std::move(environment);
}

const FloatingPillView::Environment& FloatingPillView::environment() const
{
    static const Environment fallback = defaultEnvironment();
    return installedEnvironment() ? *installedEnvironment() : fallback;
}

FloatingPillView::FloatingPillView(std::shared_ptr<RecordingStore> store, HoverChanged onHoverChanged,
    RecordingHoverChanged onRecordingHoverChanged, QWidget* parent)
    : QWidget(parent)
    , m_store(std::move(store))
    , m_onHoverChanged(std::move(onHoverChanged))
    , m_onRecordingHoverChanged(std::move(onRecordingHoverChanged))
    , m_hoverAmount(new DSAnimatedValue(this, 0))
    , m_idle(new IdlePillContent(this))
    , m_recording(new RecordingPillContent(this))
    , m_processing(new ProcessingPillContent(this))
    , m_error(new ErrorPillContent(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    // All start hidden; the refresh() at the end of the constructor shows the right one.
    for (QWidget* content : {static_cast<QWidget*>(m_idle), static_cast<QWidget*>(m_recording),
             static_cast<QWidget*>(m_processing), static_cast<QWidget*>(m_error)})
        content->hide();
    if (m_store) {
        // The store is shared and may outlive the view, so the observer checks that the view still
        // exists; the destructor also removes it.
        QPointer<FloatingPillView> weak(this);
        m_observer = m_store->addObserver([weak] {
            if (weak)
                weak->refresh();
        });
    }
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        // Other keys are ignored, so unrelated settings cause no refresh.
        static const QStringList keys {QStringLiteral("meetingModeEnabled"), QStringLiteral("smartModeEnabled"),
            QStringLiteral("selectedAppTheme"), QStringLiteral("hasCompletedFirstRecording"),
            QStringLiteral("onboardingCompleted")};
        if (keys.contains(key))
            refresh();
    });
    refresh();
}

FloatingPillView::~FloatingPillView()
{
    removeEscapeMonitor();
    cancelHideHint();
    if (m_store)
        m_store->removeObserver(m_observer);
}

// Hover matters only in the idle state. Connecting and offline recording look the same as
// recording, and an error without details gives an empty message. For example, an idle status with
// the pointer over the pill gives hovering, while a processing status gives processing wherever
// the pointer is.
PillVisualState FloatingPillView::computePillState(const RecordingState& state) const
{
    switch (state.status.kind()) {
    case Kind::idle: return m_isHoveringPill ? PillVisualState::hovering() : PillVisualState::idle();
    case Kind::connecting:
    case Kind::recording:
    case Kind::recordingOffline: return PillVisualState::recording(state.displayAudioLevel(), QString());
    case Kind::processing:
        return state.commandStatusMessage ? PillVisualState::processingCommand(*state.commandStatusMessage)
                                          : PillVisualState::processing();
    case Kind::error:
        return PillVisualState::error(state.status.error() ? state.status.error()->errorDescription() : QString());
    }
    return PillVisualState::idle();
}

// True between the end of onboarding and the first completed recording. With neither key stored
// the first test is already false, so a fresh installation draws no attention.
bool FloatingPillView::shouldDrawAttention() const
{
    return settingOn(QStringLiteral("onboardingCompleted"), false)
        && !settingOn(QStringLiteral("hasCompletedFirstRecording"), false);
}

QColor FloatingPillView::borderColor() const
{
    // Counts as on while the setting has never been stored.
    return settingOn(QStringLiteral("meetingModeEnabled"), true) ? meetingColor() : inactiveColor();
}

QWidget* FloatingPillView::currentContent() const
{
    for (QWidget* content : {static_cast<QWidget*>(m_idle), static_cast<QWidget*>(m_recording),
             static_cast<QWidget*>(m_processing), static_cast<QWidget*>(m_error)}) {
        // Tests isHidden() and not isVisible(): while the pill itself is not on screen its
        // children are not visible, yet the chosen one is still not hidden.
        if (!content->isHidden())
            return content;
    }
    return nullptr;
}

void FloatingPillView::refresh()
{
    if (!m_store)
        return;
    const RecordingState& state = m_store->state();
    // The first refresh has no earlier status to compare with, so it only records one and calls no
    // hover callback.
    if (m_lastStatus && !(*m_lastStatus == state.status))
        statusChanged(state.status);
    m_lastStatus = state.status;

    const PillVisualState visual = computePillState(state);
    QWidget* shown = nullptr;
    switch (visual.kind) {
    case PillVisualState::Kind::recording:
        m_recording->setAudioLevel(visual.audioLevel);
        m_recording->setShowStopButton(state.isHandsOff);
        shown = m_recording;
        break;
    case PillVisualState::Kind::processingCommand:
        m_processing->setStatusMessage(visual.text);
        shown = m_processing;
        break;
    case PillVisualState::Kind::processing:
        // Clears the text that an earlier command may have left in the shared processing content.
        m_processing->setStatusMessage(std::nullopt);
        shown = m_processing;
        break;
    case PillVisualState::Kind::error:
        m_error->setMessage(visual.text);
        shown = m_error;
        break;
    case PillVisualState::Kind::idle:
        m_idle->setHovering(false);
        m_idle->setAttentionActive(shouldDrawAttention());
        shown = m_idle;
        break;
    case PillVisualState::Kind::hovering:
        m_idle->setHovering(true);
        // The call for attention stops while the pointer is on the pill and comes back with the
        // idle state.
        m_idle->setAttentionActive(false);
        shown = m_idle;
        break;
    }
    for (QWidget* content : {static_cast<QWidget*>(m_idle), static_cast<QWidget*>(m_recording),
             static_cast<QWidget*>(m_processing), static_cast<QWidget*>(m_error)})
        content->setVisible(content == shown);
    // A pill hovered during a recording is not lifted; if the status returns to idle with the
    // pointer still there, the lift starts then.
    const bool lifted = m_isHoveringPill && state.status.kind() == Kind::idle;
    // Compares with the target, not the current value, so the many refreshes during a recording or
    // a running animation do not restart it.
    if (m_hoverAmount->target() != (lifted ? 1 : 0))
        m_hoverAmount->animateTo(lifted ? 1 : 0, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15));
    update();
}

// Ends hover reports that no longer fit the new status. Leaving idle reports the end of the idle
// hover, and a status that is not recording-like reports the end of the recording hover; a change
// from recording to processing does both. The pointer may not have moved, so no leave event would
// do this.
void FloatingPillView::statusChanged(const RecordingState::Status& status)
{
    if (status.kind() != Kind::idle && m_onHoverChanged)
        m_onHoverChanged(false, environment().hotkeyString());
    if (!status.isRecordingLike() && m_onRecordingHoverChanged)
        m_onRecordingHoverChanged(false);
}

void FloatingPillView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (QWidget* content : {static_cast<QWidget*>(m_idle), static_cast<QWidget*>(m_recording),
             static_cast<QWidget*>(m_processing), static_cast<QWidget*>(m_error)})
        content->setGeometry(rect());
}

void FloatingPillView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The idle pill grows by 5 % and lightens while hovered.
    const qreal lift = m_hoverAmount->value();
    // At half the animation the scale is 1.025, at its end 1.05.
    const qreal scale = 1 + 0.05 * lift;
    const QRectF bounds = QRectF(rect());
    // Moving the centre to the origin before scaling and back afterwards makes the pill grow
    // evenly on all sides.
    painter.translate(bounds.center());
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    const qreal radius = bounds.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, radius, radius);
    // The clip holds for the background only; restore() lifts it before the border is drawn but
    // keeps the scaling, which was set before save().
    painter.save();
    painter.setClipPath(capsule);
    paintPillBackground(painter, bounds, 0.1 * lift);
    painter.restore();
    // Half the pen width of 1.5, so the stroke's outer edge meets the edge of the capsule. A pill
    // 40 high gets an inset outline 38.5 high with a radius of 19.25.
    const QRectF inset = bounds.adjusted(0.75, 0.75, -0.75, -0.75);
    painter.setPen(QPen(borderColor(), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(inset, inset.height() / 2, inset.height() / 2);
}

// ---- Pointer ----

void FloatingPillView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    pointerEntered();
}

void FloatingPillView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    pointerLeft();
}

void FloatingPillView::cancelHideHint()
{
    if (m_hideHintWorkItem)
        Clock::shared().cancelScheduled(m_hideHintWorkItem);
    // Zero means that no delayed leave is pending.
    m_hideHintWorkItem = 0;
}

void FloatingPillView::setHoveringPill(bool hovering)
{
    m_isHoveringPill = hovering;
    refresh();
}

void FloatingPillView::pointerEntered()
{
    // A pointer that comes back within the delay cancels the pending leave, so the hover never
    // ends and the hints do not flicker.
    cancelHideHint();
    setHoveringPill(true);
    if (!m_store)
        return;
    m_store->send(RecordingAction::setHovering(true));
    const RecordingState::Status& status = m_store->state().status;
    // While processing or showing an error, neither callback is told about the pointer.
    if (status.kind() == Kind::idle && m_onHoverChanged)
        m_onHoverChanged(true, environment().hotkeyString());
    else if (status.isRecordingLike() && m_onRecordingHoverChanged)
        m_onRecordingHoverChanged(true);
}

void FloatingPillView::pointerLeft()
{
    cancelHideHint();
    // Scheduled afresh on each leave, so the delay counts from the last one.
    m_hideHintWorkItem = Clock::shared().schedule(std::chrono::milliseconds(150), this, [this] {
        // This work item has run; clearing its id first keeps later calls from cancelling a
        // finished one.
        m_hideHintWorkItem = 0;
        setHoveringPill(false);
        if (m_store)
            m_store->send(RecordingAction::setHovering(false));
        // Both callbacks are told, whatever the status, because it may have changed since the
        // pointer entered.
        if (m_onHoverChanged)
            m_onHoverChanged(false, environment().hotkeyString());
        if (m_onRecordingHoverChanged)
            m_onRecordingHoverChanged(false);
    });
}

void FloatingPillView::mouseReleaseEvent(QMouseEvent* event)
{
    // A press that is dragged off the pill before release does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        click(event->position());
}

void FloatingPillView::click(const QPointF& point)
{
    if (!m_store)
        return;
    switch (m_store->state().status.kind()) {
    case Kind::idle: {
        // A start from idle passes two checks in order, accessibility and then the microphone. A
        // missing permission is requested and ends the click, so the user has to click again once
        // it is granted.
        const Environment& env = environment();
        if (!env.isProcessTrustedForAccessibility()) {
            env.requestAccessibilityTrust();
            return;
        }
        switch (env.microphonePermissionStatus()) {
        // After a refusal the permission is reset before it is requested; if it was never asked
        // for, a plain request is enough.
        case PermissionStatus::denied: env.requestMicrophonePermission(true); return;
        case PermissionStatus::notDetermined: env.requestMicrophonePermission(false); return;
        case PermissionStatus::granted: break;
        }
        env.track(QStringLiteral("ui.pill_tap_start"), {{QStringLiteral("hands_off"), true}});
        // Sent before the start, so the recording is hands-off from its first state and refresh()
        // shows the stop button.
        m_store->send(RecordingAction::setHandsOff(true));
        m_store->send(RecordingAction::startRecording());
        return;
    }
    case Kind::connecting:
    case Kind::recording:
    case Kind::recordingOffline:
        // The dot and the stop button of the recording content stop.
        if (!m_recording->isHidden() && m_recording->hitsStopTarget(m_recording->mapFrom(this, point)))
            stopTapped();
        return;
    case Kind::processing: return;
    // A click on an error dismisses it and starts nothing; a new recording takes another click.
    case Kind::error: m_store->send(RecordingAction::reset()); return;
    }
}

void FloatingPillView::stopTapped()
{
    environment().track(QStringLiteral("ui.stop_button"), {{QStringLiteral("status"), QStringLiteral("recording")}});
    if (m_store)
        m_store->send(RecordingAction::stopRecording());
}

// ---- Escape ----

void FloatingPillView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The monitor lives only while the view is shown, so a hidden pill does not take Escape from
    // other windows.
    setupEscapeMonitor();
}

void FloatingPillView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    removeEscapeMonitor();
}

void FloatingPillView::setupEscapeMonitor()
{
    // The flag prevents a second installation on repeated show events. The setting is read here,
    // so a change to it while the pill is shown counts from the next show.
    if (m_escapeMonitorInstalled
        || !UserSettings(UserDefaults::standard()).boolForKey(QStringLiteral("cancelRecordingOnEscape"), false))
        return;
    qApp->installEventFilter(this);
    m_escapeMonitorInstalled = true;
}

void FloatingPillView::removeEscapeMonitor()
{
    if (!m_escapeMonitorInstalled)
        return;
    qApp->removeEventFilter(this);
    m_escapeMonitorInstalled = false;
}

bool FloatingPillView::eventFilter(QObject* watched, QEvent* event)
{
    // An application-wide filter sees the events of every object, so the type is tested before
    // each cast. A key press that a child widget ignores travels up to its window; acting only at
    // the window lets a focused field or button use Escape first and handles the key once.
    if (m_escapeMonitorInstalled && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && watched->isWidgetType()
        && static_cast<QWidget*>(watched)->isWindow())
        return handleEscape();
    return QWidget::eventFilter(watched, event);
}

// The result tells the filter whether to swallow the key. With an idle pill or no store it is
// false and Escape reaches the window as usual; otherwise it cancels the work in progress or
// dismisses the error.
bool FloatingPillView::handleEscape()
{
    if (!m_store)
        return false;
    // Returns true so that each case below can cancel and report the key as handled in one
    // statement; the status text goes to telemetry only.
    auto cancel = [this](const QString& status) {
        environment().track(QStringLiteral("ui.escape_cancel"), {{QStringLiteral("status"), status}});
        m_store->send(RecordingAction::cancelRecording());
        return true;
    };
    switch (m_store->state().status.kind()) {
    case Kind::recording:
    case Kind::recordingOffline: return cancel(QStringLiteral("recording"));
    case Kind::connecting: return cancel(QStringLiteral("connecting"));
    case Kind::processing: return cancel(QStringLiteral("processing"));
    case Kind::error: m_store->send(RecordingAction::reset()); return true;
    case Kind::idle: return false;
    }
    return false;
}
