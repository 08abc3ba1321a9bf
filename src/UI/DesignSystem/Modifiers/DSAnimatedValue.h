#pragma once

#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QObject>

#include <optional>

class DSVisibleLoop;
class QVariantAnimation;
class QWidget;

// A number a component draws with (a scale, a blend between two looks) that
// moves to a new target over a timing and repaints its widget as it goes.
// The target is known at once; the drawn value follows.
class DSAnimatedValue : public QObject {
    Q_OBJECT
public:
    DSAnimatedValue(QWidget* owner, qreal initial);

    qreal value() const { return m_value; }
    qreal target() const { return m_target; }
    void animateTo(qreal target, const DSAnimationSpec& spec);
    // Repeats from `from` to `to` for ever (auto-reversing when asked), while
    // the owner is on screen: hidden, the loop rests and wakes nothing.
    void loop(qreal from, qreal to, const DSAnimationSpec& spec, bool autoReverse);
    // Whether the value moves now (a loop off screen does not).
    bool isRunning() const;
    // With animations off (reduced motion, snapshots), moves jump to their
    // target and loops rest at their start.
    static void setAnimationsEnabled(bool enabled);
    static bool animationsEnabled();
    // Jumps to the end of the current move.
    void finish();
    // Ends a move or loop where it is and settles on value.
    void reset(qreal value);

private:
    struct Loop {
        qreal from;
        qreal to;
        QEasingCurve easing;
        bool autoReverse;
    };
    qreal loopValue(qreal progress) const;

    QWidget* m_owner;
    std::optional<Loop> m_loop;
    QVariantAnimation* m_animation;
    DSVisibleLoop* m_visibleLoop;
    qreal m_value;
    qreal m_target;
};
