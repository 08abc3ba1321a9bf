#pragma once

#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QWidget>

#include <functional>
#include <vector>

class DSAnimatedValue;

// The level bars of the test dictation: a row of narrow bars, higher towards
// the middle, modulated by a wave that moves one step along the row with each
// new level, with a little random jitter. Bars move only when a new level
// arrives and fall flat when the dictation stops; each bar glides to its new
// height, and nothing runs while no bar moves. Main thread only.
class OnboardingWaveformView : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal barWidth = 3.5;
    static constexpr qreal barSpacing = 2.5;
    static constexpr qreal minimumHeight = 3;
    static constexpr qreal maximumHeight = 58;
    static constexpr qreal restingHeight = 2;

    // A value from 0.85 to 1.15; tests put a fixed one in place.
    using Jitter = std::function<double()>;

    explicit OnboardingWaveformView(int barCount = 24, QWidget* parent = nullptr);

    // The height of one bar for a level, given its wave phase and a jitter.
    static qreal barHeight(int index, int totalBars, float level, double phase, double jitter);
    // How a bar moves to a new height, the fall when the dictation stops
    // included: eased in and out over 0.12, 0.16 or 0.20 s along the row.
    static DSAnimationSpec heightAnimation(int index);

    void setJitter(Jitter jitter) { m_jitter = std::move(jitter); }
    // A new level and whether the dictation is connecting or recording; the
    // level counts only while active.
    void setLevel(float audioLevel, bool isActive);

    int barCount() const { return int(m_bars.size()); }
    // The height bar index moves to.
    qreal targetHeight(int index) const;
    // The height bar index is drawn at now (never below the minimum).
    qreal drawnHeight(int index) const;
    // Whether a bar is moving.
    bool isAnimating() const;
    bool isActive() const { return m_isActive; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<DSAnimatedValue*> m_bars;
    std::vector<double> m_phases;
    float m_level = 0;
    bool m_isActive = false;
    Jitter m_jitter;
};
