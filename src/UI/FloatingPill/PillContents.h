#pragma once

#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class DSAnimatedValue;
class PillAttentionController;
class QVariantAnimation;
class WaveformView;

// The four faces of the pill. Each fills the pill view and draws its content
// centred in it, light on the dark pill background; none takes the mouse
// itself (the pill view routes clicks).

// Nothing is recorded: a small microphone disc that brightens under the
// pointer; an outline ring asks for attention while attentionActive.
class IdlePillContent : public QWidget {
    Q_OBJECT
public:
    explicit IdlePillContent(QWidget* parent = nullptr);
    void setHovering(bool hovering);
    void setAttentionActive(bool active);
    bool isHovering() const { return m_isHovering; }
    bool attentionActive() const { return m_attentionActive; }
    PillAttentionController& attention() const { return *m_attention; }
    // How far each nudge layer is towards its pulse (0 at rest, 1 at the peak).
    qreal ringPulse() const;
    qreal discPulse() const;
    qreal iconPulse() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // One layer's pulse: to the peak with one timing, back with another.
    struct Pulse {
        QVariantAnimation* toOn = nullptr;
        QVariantAnimation* toOff = nullptr;
        qreal value = 0;
    };
    void setUpPulse(Pulse& pulse, const DSAnimationSpec& toOn, const DSAnimationSpec& toOff);
    void playPulses();

    bool m_isHovering = false;
    bool m_attentionActive = false;
    DSAnimatedValue* m_hover;
    PillAttentionController* m_attention;
    Pulse m_ring;
    Pulse m_disc;
    Pulse m_icon;
};

// Recording: a breathing microphone dot (a tap stops), the level waveform and,
// in hands-off mode, a stop button at the right end.
class RecordingPillContent : public QWidget {
    Q_OBJECT
public:
    explicit RecordingPillContent(QWidget* parent = nullptr);
    void setAudioLevel(float level);
    void setShowStopButton(bool show);
    bool showStopButton() const { return m_showStopButton; }
    WaveformView* waveform() const { return m_waveform; }
    // Whether a click at point (in this widget) lands on the dot or the visible
    // stop button: both stop the recording.
    bool hitsStopTarget(const QPointF& point) const;

    static QColor recordingColor() { return QColor::fromRgbF(0.96, 0.76, 0.22); }
    static QColor stopColor() { return QColor::fromRgbF(0.92, 0.32, 0.32); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF frame() const;
    QRectF dotRect() const;
    QRectF stopRect() const;

    bool m_showStopButton = false;
    WaveformView* m_waveform;
    DSAnimatedValue* m_maskWidth;
    DSAnimatedValue* m_stopVisibility;
};

// After recording: a turning gradient arc and one line of status text.
class ProcessingPillContent : public QWidget {
    Q_OBJECT
public:
    explicit ProcessingPillContent(QWidget* parent = nullptr);
    void setStatusMessage(const std::optional<QString>& message);
    // The status message when present (even empty), else the default text.
    QString displayText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::optional<QString> m_statusMessage;
    DSAnimatedValue* m_spinAngle;
};

// An error: a warning symbol (or a red cancel symbol when the recording was
// cancelled) and the error text, on one line or, when it is longer than the
// widest pill, on two (a text longer still is cut at the end of the second).
class ErrorPillContent : public QWidget {
    Q_OBJECT
public:
    explicit ErrorPillContent(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    const QString& message() const { return m_message; }
    bool isCancelled() const;
    QString icon() const;
    QColor iconColor() const;
    // The width of the row that shows message, from 120 to 200 points.
    static double rowWidth(const QString& message);
    // The lines shown for the message in the row this content is given.
    QStringList shownLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_message;
};
