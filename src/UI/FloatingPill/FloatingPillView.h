#pragma once

#include "Features/Recording/RecordingStore.h"
#include "Services/Permissions/PermissionServiceProtocol.h"

#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

class ErrorPillContent;
class IdlePillContent;
class ProcessingPillContent;
class RecordingPillContent;
class DSAnimatedValue;

// The view inside the pill panel: shows the content for the recording state
// on the dark pill background, clipped to a capsule with a thin border (green
// while meeting capture is allowed), reports hover to its two callbacks and
// turns clicks and Escape into recording actions. Main thread only.
class FloatingPillView : public QWidget {
    Q_OBJECT
public:
    using HoverChanged = std::function<void(bool isHovering, const QString& hotkey)>;
    using RecordingHoverChanged = std::function<void(bool isHovering)>;

    // What the view asks of the rest of the system; tests replace it.
    struct Environment {
        std::function<bool()> isProcessTrustedForAccessibility;
        std::function<void()> requestAccessibilityTrust;
        std::function<PermissionStatus()> microphonePermissionStatus;
        // Asks for the microphone; with reset true after a refusal.
        std::function<void(bool reset)> requestMicrophonePermission;
        std::function<void(const QString& name, const QVariantMap& data)> track;
        std::function<QString()> hotkeyString;
    };
    static Environment defaultEnvironment();
    static void setEnvironment(std::optional<Environment> environment);

    FloatingPillView(std::shared_ptr<RecordingStore> store, HoverChanged onHoverChanged,
        RecordingHoverChanged onRecordingHoverChanged, QWidget* parent = nullptr);
    ~FloatingPillView() override;

    // The visual state this view draws, from the store's state and its own hover.
    PillVisualState computePillState(const RecordingState& state) const;
    bool isHoveringPill() const { return m_isHoveringPill; }
    // The content widget shown now.
    QWidget* currentContent() const;
    IdlePillContent* idleContent() const { return m_idle; }
    RecordingPillContent* recordingContent() const { return m_recording; }
    ProcessingPillContent* processingContent() const { return m_processing; }
    ErrorPillContent* errorContent() const { return m_error; }
    bool hasEscapeMonitor() const { return m_escapeMonitorInstalled; }

    // The pointer entering and leaving (the leave takes effect 0.15 s later).
    void pointerEntered();
    void pointerLeft();
    // A complete click on the pill at point.
    void click(const QPointF& point);
    void stopTapped();

    static QColor meetingColor() { return QColor::fromRgbF(0.2, 0.78, 0.35); }
    static QColor inactiveColor() { return QColor::fromRgbF(1, 1, 1, 0.15); }
    QColor borderColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void statusChanged(const RecordingState::Status& status);
    void setHoveringPill(bool hovering);
    void cancelHideHint();
    void setupEscapeMonitor();
    void removeEscapeMonitor();
    bool handleEscape();
    bool shouldDrawAttention() const;
    const Environment& environment() const;

    std::shared_ptr<RecordingStore> m_store;
    HoverChanged m_onHoverChanged;
    RecordingHoverChanged m_onRecordingHoverChanged;
    RecordingStore::ObserverId m_observer = 0;
    bool m_isHoveringPill = false;
    quint64 m_hideHintWorkItem = 0;
    bool m_escapeMonitorInstalled = false;
    std::optional<RecordingState::Status> m_lastStatus;
    DSAnimatedValue* m_hoverAmount;
    IdlePillContent* m_idle;
    RecordingPillContent* m_recording;
    ProcessingPillContent* m_processing;
    ErrorPillContent* m_error;
};
