#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"

#include <QAbstractButton>
#include <QApplication>

#include <algorithm>

namespace {

QString textOf(const QWidget* widget)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty())
        return button->text();
    return widget->accessibleName();
}

// Whether widget was hidden on purpose, or one of its parents below area: a
// control on its way out is. A control just added to a layout is hidden only
// until the layout shows it, on the next turn of the event loop.
bool hiddenOnPurpose(const QWidget* widget, const QWidget* area)
{
    for (const QWidget* w = widget; w && w != area; w = w->parentWidget()) {
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return true;
    }
    return false;
}

// Shows now what the layouts would show on the next turn, so that widget can
// take the focus at once.
void showPending(QWidget* widget, const QWidget* area)
{
    QList<QWidget*> chain;
    for (QWidget* w = widget; w && w != area; w = w->parentWidget())
        chain.prepend(w);
    for (QWidget* w : chain) {
        if (w->isHidden() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            w->setVisible(true);
    }
}

// The controls of area that can take the focus from the keyboard, of one
// class and object name, in the order they were made.
QList<QWidget*> candidates(const QWidget* area, const QString& className, const QString& name)
{
    QList<QWidget*> found;
    for (QWidget* widget : area->findChildren<QWidget*>()) {
        if (widget->objectName() != name || QString::fromLatin1(widget->metaObject()->className()) != className)
            continue;
        if (hiddenOnPurpose(widget, area) || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        found.append(widget);
    }
    return found;
}

} // namespace

DSFocusKeeper::DSFocusKeeper(QWidget* area)
    : m_area(area)
{
    QWidget* focus = QApplication::focusWidget();
    if (!area || !focus || !area->isAncestorOf(focus))
        return;
    m_had = true;
    m_className = QString::fromLatin1(focus->metaObject()->className());
    m_name = focus->objectName();
    m_text = textOf(focus);
    m_index = int(candidates(area, m_className, m_name).indexOf(focus));
    area->setFocus(Qt::OtherFocusReason);
}

bool DSFocusKeeper::restore() const
{
    if (!m_had || !m_area)
        return false;
    const QList<QWidget*> found = candidates(m_area, m_className, m_name);
    QWidget* target = nullptr;
    for (QWidget* widget : found) {
        if (textOf(widget) == m_text) {
            target = widget;
            break;
        }
    }
    if (!target && !found.isEmpty())
        target = found.value(std::clamp(m_index, 0, int(found.size()) - 1));
    if (target && target->isEnabled()) {
        showPending(target, m_area);
        target->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // Nothing replaces it: the keys go on from the area's first control.
    if (QApplication::focusWidget() == m_area) {
        for (QWidget* next = m_area->nextInFocusChain(); next && next != m_area; next = next->nextInFocusChain()) {
            if (!m_area->isAncestorOf(next))
                break;
            if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && !hiddenOnPurpose(next, m_area)) {
                showPending(next, m_area);
                next->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    return false;
}
