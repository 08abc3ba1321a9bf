/*
 * Clamps a window's top-left corner into the usable area of a screen, and separately reports each
 * resize of a visible window through a callback, so that its owner can place it again.
 */
#include "UI/DesignSystem/Modifiers/DSScreenPlacement.h"

#include <QEvent>
#include <QObject>
#include <QPoint>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace DSScreenPlacement {

void place(QWidget* window, const QPoint& wanted, const QWidget* anchor)
{
    QPoint at = wanted;
    if (const QScreen* screen = anchor ? anchor->screen() : window->screen()) {
        const QRect area = screen->availableGeometry();
        // With whatever frame the window system gives it, once it has one.
        const QSize size = window->frameGeometry().size();
        // QRect::right() is left + width - 1, hence the + 1. On an area from 0 to 1920, a window
        // 300 wide stops at 1620. The inner max keeps the upper bound from falling below the lower
        // one, which std::clamp requires.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    window->move(at);
}

namespace {

class SizeWatch : public QObject {
public:
    SizeWatch(QWidget* window, std::function<void()> place)
        : QObject(window)
        , m_place(std::move(place))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && static_cast<QWidget*>(watched)->isVisible() && m_place)
            m_place();
        return false;
    }

private:
    std::function<void()> m_place;
};

} // namespace

void followSize(QWidget* window, std::function<void()> place)
{
    // The window owns the watcher as its parent and deletes it.
    new SizeWatch(window, std::move(place));
}

} // namespace DSScreenPlacement
