/*
 * Moves a number over time by means of one QVariantAnimation, whose valueChanged handler stores
 * the value and asks the owner to repaint. The same animation serves single moves and loops, and
 * m_loop tells the handler which it is: without it the animation's output is the value, with it a
 * progress from 0 to 1 that loopValue converts. So each change of mode first withdraws the visible
 * loop and stops the animation, then sets or clears m_loop.
 */
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"

#include "UI/DesignSystem/Modifiers/DSVisibleLoop.h"

#include <QVariantAnimation>
#include <QWidget>

#include <atomic>

namespace {
std::atomic<bool> animationsOn {true};
} // namespace

void DSAnimatedValue::setAnimationsEnabled(bool enabled)
{
    // Read when a move or loop begins, so a single move already running goes on to its target.
    animationsOn = enabled;
}

bool DSAnimatedValue::animationsEnabled()
{
    return animationsOn;
}

DSAnimatedValue::DSAnimatedValue(QWidget* owner, qreal initial)
    : QObject(owner)
    , m_owner(owner)
    , m_animation(new QVariantAnimation(this))
    , m_visibleLoop(new DSVisibleLoop(owner, m_animation))
    , m_value(initial)
    , m_target(initial)
{
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_value = m_loop ? loopValue(v.toReal()) : v.toReal();
        m_owner->update();
    });
}

void DSAnimatedValue::animateTo(qreal target, const DSAnimationSpec& spec)
{
    // A loop keeps its far end in m_target, so a move to that very value must still get through to
    // end the loop.
    if (target == m_target && !m_loop)
        return;
    m_visibleLoop->setWanted(false);
    m_animation->stop();
    m_loop.reset();
    m_target = target;
    if (!animationsOn) {
        m_value = target;
        m_owner->update();
        return;
    }
    m_animation->setLoopCount(1);
    // Starting from the drawn value avoids a jump: turned back to 0 at 0.4, the move runs from 0.4
    // to 0.
    m_animation->setStartValue(m_value);
    m_animation->setEndValue(target);
    m_animation->setDuration(qMax(1, spec.milliseconds()));
    m_animation->setEasingCurve(spec.easing());
    m_animation->start();
}

void DSAnimatedValue::loop(qreal from, qreal to, const DSAnimationSpec& spec, bool autoReverse)
{
    m_visibleLoop->setWanted(false);
    m_animation->stop();
    m_value = from;
    m_target = to;
    m_loop = Loop {from, to, spec.easing(), autoReverse};
    if (!animationsOn)
        return;
    // The animation runs a linear progress; the value is eased from it, so an
    // auto-reversing loop eases both ways.
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setEasingCurve(QEasingCurve::Linear);
    // One cycle holds both directions, so 600 ms each way makes 1200 ms.
    m_animation->setDuration(qMax(1, spec.milliseconds()) * (autoReverse ? 2 : 1));
    m_animation->setLoopCount(-1);
    // Off screen the loop rests; it runs while its owner is shown.
    m_visibleLoop->setWanted(true);
}

// Needs m_loop set. With auto-reverse from 1 to 2, progress 0.75 gives t = 0.5, which a linear
// easing turns into 1.5 on the way back.
qreal DSAnimatedValue::loopValue(qreal progress) const
{
    const qreal t = m_loop->autoReverse ? (progress < 0.5 ? progress * 2 : (1 - progress) * 2) : progress;
    return m_loop->from + (m_loop->to - m_loop->from) * m_loop->easing.valueForProgress(t);
}

bool DSAnimatedValue::isRunning() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void DSAnimatedValue::finish()
{
    // An endless loop has no end to jump to; reset or animateTo ends it.
    if (m_loop)
        return;
    m_animation->stop();
    m_value = m_target;
    m_owner->update();
}

void DSAnimatedValue::reset(qreal value)
{
    m_visibleLoop->setWanted(false);
    m_animation->stop();
    m_loop.reset();
    m_value = value;
    m_target = value;
    m_owner->update();
}
