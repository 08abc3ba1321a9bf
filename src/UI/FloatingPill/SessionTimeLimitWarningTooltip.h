#pragma once

#include "UI/FloatingPill/PillTooltips.h"

#include <functional>

class DSAnimatedValue;

// The capsule above the pill while a recording session nears its length
// limit: a pulsing warning symbol, the session-ending label and a live
// countdown (amber, red in the last ten seconds). Four seconds after reaching
// 0:00 it asks to be dismissed; while the pointer is over it a close button
// dismisses it at once. It never hides itself: onDismiss does. Timers run on
// the shared Clock. Main thread only.
class SessionTimeLimitWarningTooltip : public PillTooltip {
    Q_OBJECT
public:
    SessionTimeLimitWarningTooltip(int totalSeconds, std::function<void()> onDismiss, QWidget* parent = nullptr);
    ~SessionTimeLimitWarningTooltip() override;

    int remainingSeconds() const { return m_remainingSeconds; }
    // "m:ss" of the remaining seconds.
    QString timeText() const;
    QColor timeColor() const;
    bool isHovering() const { return m_isHovering; }
    bool isCountingDown() const { return m_timer != 0; }
    bool isDismissalPending() const { return m_dismissTimer != 0; }
    // The close button's area, shown while hovering.
    QRectF closeButtonRect() const;
    void setHovering(bool hovering);
    // The close button: dismisses now and stops the countdown and the
    // automatic dismissal, so that the dismissal is announced once.
    void dismissNow();

    QSizeF naturalSize() const override;
    QMargins shadowMargins() const override;

    static QColor warningRed() { return QColor::fromRgbF(0.95, 0.30, 0.25); }
    static QColor amber() { return QColor::fromRgbF(1.0, 0.7, 0.2); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void scheduleTick();
    void tick();
    void cancelTimers();

    std::function<void()> m_onDismiss;
    int m_remainingSeconds;
    quint64 m_timer = 0;
    quint64 m_dismissTimer = 0;
    bool m_isHovering = false;
    DSAnimatedValue* m_pulseOpacity;
    DSAnimatedValue* m_hover;
};
