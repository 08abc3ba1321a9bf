#include "UI/DesignSystem/Modifiers/DSScrollPlace.h"

#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

namespace {

// Whether layout holds widget, itself or in a layout inside it.
bool holds(const QLayout* layout, const QWidget* widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget || (item->layout() && holds(item->layout(), widget)))
            return true;
    }
    return false;
}

// Shows now the widgets below widget that their layouts show on the next
// turn of the event loop: those added while their parent was on screen.
void showPending(QWidget* widget)
{
    for (QObject* child : widget->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w || w->isWindow())
            continue;
        if (w->isHidden() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->layout()
            && holds(widget->layout(), w))
            w->setVisible(true);
        if (!w->isHidden())
            showPending(w);
    }
}

// Lays out area's window down to area's content now, as its layouts would
// on the next turn; false when the area is not on screen.
bool layOutNow(QScrollArea* area)
{
    QWidget* window = area->window();
    if (!window->isVisible())
        return false;
    showPending(window);
    if (!area->isVisible())
        return false;
    // Outside in: each layout places the next widget, down to the area.
    QList<QWidget*> chain;
    for (QWidget* w = area; w; w = w->isWindow() ? nullptr : w->parentWidget())
        chain.prepend(w);
    for (QWidget* w : chain) {
        if (QLayout* layout = w->layout())
            layout->activate();
    }
    // The area measures its content again, which then places its rows.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(area, &request);
    if (QWidget* content = area->widget(); content && content->layout())
        content->layout()->activate();
    return true;
}

} // namespace

DSScrollPlace::DSScrollPlace(const QScrollArea* area)
    : m_value(area ? area->verticalScrollBar()->value() : 0)
{
    const QWidget* content = area ? area->widget() : nullptr;
    const QWidget* focus = area ? area->window()->focusWidget() : nullptr;
    if (content && focus && content->isAncestorOf(focus) && focus->isVisible()) {
        const QRect shown(focus->mapTo(area->viewport(), QPoint(0, 0)), focus->size());
        m_focusInView = area->viewport()->rect().intersects(shown);
    }
}

void DSScrollPlace::restore(QScrollArea* area) const
{
    if (!area)
        return;
    layOutNow(area);
    area->verticalScrollBar()->setValue(m_value);
}

void DSScrollPlace::showFocus(QScrollArea* area) const
{
    if (!m_focusInView)
        return;
    QWidget* content = area ? area->widget() : nullptr;
    QWidget* focus = area ? area->window()->focusWidget() : nullptr;
    if (!content || !focus || !content->isAncestorOf(focus) || !layOutNow(area))
        return;
    // The control with its ring, in the content's coordinates.
    const qreal out = DSFocusIndicator::outset + 1;
    const QRect ring = DSKeyboardFocus::shapeRect(focus)
                           .adjusted(-out, -out, out, out)
                           .toAlignedRect()
                           .translated(focus->mapTo(content, QPoint(0, 0)));
    const QPoint centre = ring.center();
    area->ensureVisible(centre.x(), centre.y(), ring.width() / 2 + 1, ring.height() / 2 + 1);
}
