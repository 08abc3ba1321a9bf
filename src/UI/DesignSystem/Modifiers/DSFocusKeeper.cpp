#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>

#include <algorithm>

namespace {

const char* const kDestructive = "dsDestructive";
const QString kPendingName = QStringLiteral("dsFocusKeeper.pending");

QString textOf(const QWidget* widget)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty())
        return button->text();
    return widget->accessibleName();
}

DSFocusKeeper::Mark markOf(const QWidget* widget)
{
    const QVariant key = widget->property("focusKey");
    return {QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
        key.isValid() ? key.toString() : textOf(widget)};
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

bool isStop(const QWidget* widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy();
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

// The stops of area that can take the focus now, in the order of the Tab road.
QList<QWidget*> liveStops(const QWidget* area)
{
    QList<QWidget*> stops = DSFocusKeeper::tabStops(area, DSFocusKeeper::Order::road);
    stops.removeIf([area](const QWidget* w) { return hiddenOnPurpose(w, area); });
    return stops;
}

// The live controls of area of one class and object name, in the order they were made.
QList<QWidget*> candidates(const QWidget* area, const DSFocusKeeper::Mark& mark)
{
    QList<QWidget*> found;
    for (QWidget* widget : area->findChildren<QWidget*>(mark.name)) {
        if (QString::fromLatin1(widget->metaObject()->className()) == mark.className && isStop(widget)
            && !hiddenOnPurpose(widget, area))
            found.append(widget);
    }
    return found;
}

// A control the keeper may hand the focus to in place of the noted one.
bool fallbackFor(const QWidget* widget)
{
    return widget && widget->isEnabled() && !DSFocusKeeper::isDestructive(widget);
}

QWidget* named(const QWidget* area, const DSFocusKeeper::Mark& mark)
{
    for (QWidget* widget : candidates(area, mark)) {
        if (markOf(widget) == mark)
            return widget;
    }
    return nullptr;
}

QWidget* replacement(const QWidget* area, const DSFocusKeeper::Noted& noted)
{
    const QList<QWidget*> found = candidates(area, noted.mark);
    QWidget* same = named(area, noted.mark);
    if (same && same->isEnabled())
        return same;
    if (!same && found.size() == noted.count && noted.index >= 0 && noted.index < found.size()
        && fallbackFor(found[noted.index]))
        return found[noted.index];
    for (const QList<DSFocusKeeper::Mark>* side : {&noted.after, &noted.before}) {
        for (const DSFocusKeeper::Mark& mark : *side) {
            if (QWidget* neighbour = named(area, mark); fallbackFor(neighbour))
                return neighbour;
        }
    }
    for (QWidget* widget : liveStops(area)) {
        if (fallbackFor(widget))
            return widget;
    }
    return nullptr;
}

// Whether the window's focus already stands on a control of area that stays.
bool settled(const QWidget* area)
{
    const QWidget* focus = area->window()->focusWidget();
    return focus && focus != area && area->isAncestorOf(focus) && !hiddenOnPurpose(focus, area);
}

bool give(QWidget* area, const DSFocusKeeper::Noted& noted, Qt::FocusReason reason)
{
    if (settled(area))
        return true;
    QWidget* target = replacement(area, noted);
    if (!target)
        return false;
    showPending(target, area);
    target->setFocus(reason);
    return true;
}

// A restore that waits for the popup that has the keys: taking the focus now
// would take it from the popup. It names the control, not a widget, so that
// it finds the one built last when the popup goes.
class PendingRestore : public QObject {
public:
    PendingRestore(QWidget* area, QWidget* popup, DSFocusKeeper::Noted noted)
        : QObject(area)
        , m_area(area)
        , m_noted(std::move(noted))
    {
        setObjectName(kPendingName);
        popup->installEventFilter(this);
        connect(popup, &QObject::destroyed, this, [this] { finish(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            finish();
        return false;
    }

private:
    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        if (m_area)
            give(m_area, m_noted, Qt::PopupFocusReason);
        deleteLater();
    }

    QPointer<QWidget> m_area;
    DSFocusKeeper::Noted m_noted;
    bool m_done = false;
};

} // namespace

DSFocusKeeper::DSFocusKeeper(QWidget* area, const QWidget* kept)
    : m_area(area)
{
    if (!area)
        return;
    // The window's own focus control: the application's focus, or where it
    // goes back to when a popup of another window closes.
    QWidget* focus = area->window()->focusWidget();
    if (!focus || !area->isAncestorOf(focus))
        return;
    m_had = true;
    m_noted.mark = markOf(focus);
    const QList<QWidget*> alike = candidates(area, m_noted.mark);
    m_noted.index = alike.indexOf(focus);
    m_noted.count = alike.size();
    const QList<QWidget*> stops = liveStops(area);
    const qsizetype at = stops.indexOf(focus);
    if (at >= 0) {
        for (qsizetype i = at + 1; i < stops.size(); ++i)
            m_noted.after.append(markOf(stops[i]));
        for (qsizetype i = at - 1; i >= 0; --i)
            m_noted.before.append(markOf(stops[i]));
    }
    const bool inKept = kept && (kept == focus || kept->isAncestorOf(focus));
    if (QApplication::focusWidget() == focus && !inKept)
        area->setFocus(Qt::OtherFocusReason);
}

bool DSFocusKeeper::restore() const
{
    if (!m_had || !m_area)
        return false;
    QWidget* popup = QApplication::activePopupWidget();
    if (popup && popup != m_area->window()) {
        // The last rebuild under the popup decides.
        for (QObject* older : m_area->findChildren<QObject*>(kPendingName, Qt::FindDirectChildrenOnly))
            delete older;
        new PendingRestore(m_area, popup, m_noted);
        return true;
    }
    return give(m_area, m_noted, Qt::OtherFocusReason);
}

void DSFocusKeeper::markDestructive(QWidget* control)
{
    control->setProperty(kDestructive, true);
}

bool DSFocusKeeper::isDestructive(const QWidget* control)
{
    return control->property(kDestructive).toBool();
}

QList<QWidget*> DSFocusKeeper::tabStops(const QWidget* part, Order order)
{
    QList<QWidget*> stops;
    if (!part)
        return stops;
    if (order == Order::built) {
        // Children of part that are windows of their own (a popup, a menu)
        // have their own road, as do the controls inside them.
        const QWidget* window = part->window();
        for (QWidget* w : part->findChildren<QWidget*>()) {
            if (isStop(w) && w->window() == window)
                stops.append(w);
        }
        return stops;
    }
    for (QWidget* w = part->nextInFocusChain(); w && w != part; w = w->nextInFocusChain()) {
        if (part->isAncestorOf(w) && isStop(w))
            stops.append(w);
    }
    return stops;
}

void DSFocusKeeper::layTabRoad(const QList<QWidget*>& controls, QWidget* start)
{
    QWidget* previous = start;
    // One window's road: a control of another window has no place on it.
    const QWidget* window = start ? start->window() : nullptr;
    for (QWidget* w : controls) {
        if (!w || w == previous)
            continue;
        if (!window)
            window = w->window();
        else if (w->window() != window)
            continue;
        if (previous) {
            // setTabOrder leaves out a widget that takes no focus, as a page
            // or a column does: each is given one for the call.
            const Qt::FocusPolicy before = previous->focusPolicy();
            const Qt::FocusPolicy own = w->focusPolicy();
            if (!(before & Qt::TabFocus))
                previous->setFocusPolicy(Qt::TabFocus);
            if (!(own & Qt::TabFocus))
                w->setFocusPolicy(Qt::TabFocus);
            QWidget::setTabOrder(previous, w);
            previous->setFocusPolicy(before);
            w->setFocusPolicy(own);
        }
        previous = w;
    }
}
