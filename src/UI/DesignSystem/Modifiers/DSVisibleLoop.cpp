#include "UI/DesignSystem/Modifiers/DSVisibleLoop.h"

#include <QAbstractAnimation>
#include <QEvent>
#include <QWidget>

DSVisibleLoop::DSVisibleLoop(QWidget* widget, QAbstractAnimation* animation)
    : QObject(animation)
    , m_widget(widget)
    , m_animation(animation)
    , m_shown(widget && widget->isVisible())
{
    if (widget)
        widget->installEventFilter(this);
}

void DSVisibleLoop::setWanted(bool wanted)
{
    const bool wasWanted = m_wanted;
    m_wanted = wanted;
    if (wanted)
        apply();
    else if (wasWanted && m_animation->state() != QAbstractAnimation::Stopped)
        m_animation->stop();
}

bool DSVisibleLoop::eventFilter(QObject* watched, QEvent* event)
{
    // Only the loop is this object's business: a one-shot move the owner
    // runs on the same animation is left alone.
    if (watched == m_widget) {
        // A window's children hear of its hiding, minimising included (where
        // isVisible() stays true), through these events.
        if (event->type() == QEvent::Show) {
            m_shown = true;
            if (m_wanted)
                apply();
        } else if (event->type() == QEvent::Hide) {
            m_shown = false;
            if (m_wanted)
                apply();
        }
    }
    return QObject::eventFilter(watched, event);
}

void DSVisibleLoop::apply()
{
    if (m_wanted && m_shown && m_widget) {
        if (m_animation->state() != QAbstractAnimation::Running)
            m_animation->start();
    } else if (m_animation->state() != QAbstractAnimation::Stopped) {
        m_animation->stop();
    }
}
