#include "UI/Panels/OfferedPopup.h"

#include "Platform/Windowing/X11ServerTime.h"
#include "UI/WindowActivation.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <utility>

OfferedPopup::OfferedPopup(QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    WindowActivation::onFocusChange(this, [this] { focusChanged(); });
    if (parent)
        parent->window()->installEventFilter(this);
}

void OfferedPopup::offer()
{
    if (isVisible())
        return;
    m_waiting = true;
    if (WindowActivation::programIsActive())
        showNow();
}

void OfferedPopup::dismiss()
{
    m_waiting = false;
    if (!isVisible())
        return;
    m_ending = true;
    hide();
}

void OfferedPopup::showNow()
{
    m_waiting = false;
    if (m_place)
        m_place();
    show();
}

void OfferedPopup::focusChanged()
{
    if (WindowActivation::programIsActive()) {
        if (m_waiting && !isVisible())
            showNow();
    } else if (isVisible()) {
        // Another application has the keyboard: a pop-up must not keep it.
        hide();
    }
}

bool OfferedPopup::eventFilter(QObject* watched, QEvent* event)
{
    // The window it belongs to left the screen: what it offers goes with it.
    if (event->type() == QEvent::Hide && parentWidget() && watched == parentWidget()->window() && !event->spontaneous())
        dismiss();
    // While it is up the application's events pass here too (showEvent):
    // Qt hands every click to the open pop-up, also one the user made before
    // it came up, which is dropped.
    if (madeBeforeItCameUp(watched, event))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool OfferedPopup::madeBeforeItCameUp(QObject* receiver, QEvent* event) const
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: break;
    default: return false;
    }
    if (!m_cameUpAt || !receiver->isWidgetType() || !isAncestorOf(static_cast<QWidget*>(receiver)))
        return false;
    const quint64 stamp = static_cast<QMouseEvent*>(event)->timestamp();
    // A click made up by the program itself has no time.
    return stamp != 0 && X11ServerTime::isAtOrBefore(stamp, *m_cameUpAt);
}

void OfferedPopup::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel))
        m_ending = true;
    QWidget::keyPressEvent(event);
}

void OfferedPopup::mousePressEvent(QMouseEvent* event)
{
    // A click outside a pop-up closes it.
    if (!rect().contains(event->position().toPoint()))
        m_ending = true;
    QWidget::mousePressEvent(event);
}

void OfferedPopup::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_cameUpAt = X11ServerTime::now();
    if (m_cameUpAt)
        qApp->installEventFilter(this);
}

void OfferedPopup::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    qApp->removeEventFilter(this);
    if (std::exchange(m_ending, false)) {
        m_waiting = false;
        emit dismissed();
        return;
    }
    m_waiting = !m_returnsWhile || m_returnsWhile();
}
