#pragma once

#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"

#include <QObject>
#include <QPointer>
#include <QSizeF>

class FloatingHintWindow;
class FloatingPillWindow;
#include <QWidget>

// Owns the pill panel: hosts the pill view over the recording store, sizes the
// panel to the visual state, restores and saves its position per user, and
// shows and hides it. Main thread only.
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

    void showHint(const QString& hotkey) override;
    void hideHint() override;
    void showMeetingBadge() override;
    void hideMeetingBadge() override;
    bool isMeetingBadgeVisible() const override;
    void cancelMeetingSwitchHideTimer() override;
    void showMeetingSwitchPrompt(
        const QString& labelKey, const QString& iconName, double autoDismissIntervalSeconds) override;
    void scheduleMeetingSwitchHide(double delaySeconds) override;
    void showSavedToHistoryTooltip(const std::optional<QString>& message) override;
    void hideSavedToHistoryTooltip() override;
    void showSessionTimeLimitWarning(int seconds) override;
    void hideSessionTimeLimitWarning() override;
    void updateState(const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff) override;

    FloatingPillWindow& window() const { return *m_window; }
    QWidget* hostingView() const { return m_hostingView; }
    const PillVisualState& currentState() const { return m_currentState; }
    QSizeF currentWindowSize() const { return m_currentWindowSize; }

    FloatingHintWindow* sessionWarningWindow() const { return m_sessionWarningWindow.get(); }
    bool isSessionWarningVisible() const { return m_isSessionWarningVisible; }
    QSizeF currentSessionWarningSize() const { return m_currentSessionWarningSize; }

    static QSizeF sizeForState(const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff);
    static QSizeF processingPillSize(const QString& text);

private:
    std::optional<std::pair<double, double>> loadSavedPosition() const;
    void setupDragCallback();
    void savePillPosition(const QRectF& frame);
    void repositionAttachedTooltips();
    void place();
    void ensureSessionWarningWindow(int seconds);
    void updateSessionWarningPosition(double offsetY);
    // Places a satellite of size centred on the pill, offsetY above its top.
    void placeSatellite(QWidget& window, const QSizeF& size, double offsetY, bool clampVertically);

    std::unique_ptr<FloatingPillWindow> m_window;
    QPointer<QWidget> m_hostingView;
    bool m_isHintVisible = false;
    bool m_isSessionWarningVisible = false;
    std::unique_ptr<FloatingHintWindow> m_sessionWarningWindow;
    QSizeF m_currentSessionWarningSize {220, 36};
    bool m_isMeetingBadgeVisible = false;
    bool m_isMeetingSwitchVisible = false;
    PillVisualState m_currentState = PillVisualState::idle();
    QSizeF m_currentWindowSize {40, 40};
};
