#pragma once

#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"

#include <QObject>
#include <QPointer>
#include <QSizeF>

class FloatingHintWindow;
class FloatingPillWindow;
class PillTooltip;
#include <QWidget>

// Owns the pill panel: hosts the pill view over the recording store, sizes the
// panel to the visual state, restores and saves its position per user, and
// shows and hides it. It also owns the satellite windows that sit in one slot
// 6 points above the pill, centred on it: the hotkey hint, the saved-to-history
// notification, the session countdown, the meeting badge and the
// meeting-switch prompt. Each is created on first use, then kept, and fades in
// and out; only the prompt and the countdown (its close button) take clicks.
// Timers run on the shared Clock. Main thread only.
class FloatingPillWindowController : public QObject, public FloatingPillWindowControllerProtocol {
    Q_OBJECT
public:
    FloatingPillWindowController();
    ~FloatingPillWindowController() override;

    // Builds the pill view over store and hosts it.
    void setUp(std::shared_ptr<RecordingStore> store, HoverChanged onHoverChanged,
        RecordingHoverChanged onRecordingHoverChanged) override;
    // Hosts any view in the panel (filling it) and places the panel.
    void setUpWithView(QWidget* view);

    void show() override;
    void hide() override;
    void orderOutPanel() override;
    void orderOutNotificationWindow() override;

    void setHintVisible(bool visible, const QString& hotkey);
    void showHint(const QString& hotkey) override;
    void hideHint() override;
    void showMeetingBadge() override;
    void hideMeetingBadge() override;
    bool isMeetingBadgeVisible() const override;
    void cancelMeetingSwitchHideTimer() override;
    void cancelMeetingSwitchHide();
    void showMeetingSwitchPrompt(
        const QString& labelKey, const QString& iconName, double autoDismissIntervalSeconds) override;
    void scheduleMeetingSwitchHide(double delaySeconds) override;
    void hideMeetingSwitchPrompt() override;
    void showSavedToHistoryTooltip(const std::optional<QString>& message) override;
    void hideSavedToHistoryTooltip() override;
    void showSessionTimeLimitWarning(int seconds) override;
    void hideSessionTimeLimitWarning() override;
    void updateState(const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff) override;

    FloatingPillWindow& window() const { return *m_window; }
    QWidget* hostingView() const { return m_hostingView; }
    const PillVisualState& currentState() const { return m_currentState; }
    QSizeF currentWindowSize() const { return m_currentWindowSize; }

    FloatingHintWindow* hintWindow() const { return m_hint.window.get(); }
    FloatingHintWindow* notificationWindow() const { return m_notification.window.get(); }
    FloatingHintWindow* sessionWarningWindow() const { return m_sessionWarning.window.get(); }
    FloatingHintWindow* meetingBadgeWindow() const { return m_meetingBadge.window.get(); }
    FloatingHintWindow* meetingSwitchWindow() const { return m_meetingSwitch.window.get(); }
    bool isHintVisible() const { return m_isHintVisible; }
    bool isSessionWarningVisible() const { return m_isSessionWarningVisible; }
    bool isMeetingSwitchVisible() const { return m_isMeetingSwitchVisible; }
    QSizeF currentHintSize() const { return m_hint.size; }
    QSizeF currentNotificationSize() const { return m_notification.size; }
    QSizeF currentSessionWarningSize() const { return m_sessionWarning.size; }
    QSizeF currentBadgeSize() const { return m_meetingBadge.size; }
    QSizeF currentSwitchSize() const { return m_meetingSwitch.size; }
    // The slot a satellite window gives its tooltip, in pill coordinates
    // (y upwards): the window's content less the room for its shadow.
    static QRectF satelliteFrame(const FloatingHintWindow& window);

    static QSizeF sizeForState(const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff);
    static QSizeF processingPillSize(const QString& text);

private:
    struct Satellite {
        std::unique_ptr<FloatingHintWindow> window;
        QSizeF size;
        double minimumHeight;
        bool clampVertically;
        bool acceptsPointer = false;
    };

    std::optional<std::pair<double, double>> loadSavedPosition() const;
    void setupDragCallback();
    void savePillPosition(const QRectF& frame);
    void repositionAttachedTooltips();
    void place();
    // Creates the window when needed, hosts content in it and sizes the
    // satellite to the content's natural size (at least its minimum height).
    void ensure(Satellite& satellite, PillTooltip* content);
    // Places a satellite centred on the pill, offsetY above its top edge.
    void placeSatellite(Satellite& satellite, double offsetY);
    void fadeInSatellite(Satellite& satellite);
    // Runs fn on a later turn while this controller exists.
    void queue(std::function<void(FloatingPillWindowController&)> fn);

    std::unique_ptr<FloatingPillWindow> m_window;
    QPointer<QWidget> m_hostingView;
    Satellite m_hint {nullptr, {320, 40}, 36, false};
    bool m_isHintVisible = false;
    Satellite m_notification {nullptr, {200, 40}, 36, false};
    // The countdown takes the pointer so that its close button can be used.
    Satellite m_sessionWarning {nullptr, {220, 36}, 32, true, true};
    bool m_isSessionWarningVisible = false;
    Satellite m_meetingBadge {nullptr, {180, 32}, 28, true};
    bool m_isMeetingBadgeVisible = false;
    Satellite m_meetingSwitch {nullptr, {240, 36}, 36, true, true};
    bool m_isMeetingSwitchVisible = false;
    quint64 m_meetingSwitchDismissTimer = 0;
    quint64 m_meetingSwitchHideTimer = 0;
    PillVisualState m_currentState = PillVisualState::idle();
    QSizeF m_currentWindowSize {40, 40};
};
