#include "UI/Panels/OfferedPopup.h"

#include "UI/WindowActivation.h"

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
    return QWidget::eventFilter(watched, event);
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

void OfferedPopup::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (std::exchange(m_ending, false)) {
        m_waiting = false;
        emit dismissed();
        return;
    }
    m_waiting = !m_returnsWhile || m_returnsWhile();
}
