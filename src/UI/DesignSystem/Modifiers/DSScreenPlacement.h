#pragma once

#include <functional>

class QPoint;
class QWidget;

// Pop-ups that open beside a control and stay within the screen, also when
// their content grows or shrinks while they are open.
namespace DSScreenPlacement {

// Moves window to wanted (its top-left corner), or to the nearest point at
// which it lies within the available area of anchor's screen. A window larger
// than that area keeps its top-left corner on the screen.
void place(QWidget* window, const QPoint& wanted, const QWidget* anchor);

// Calls place whenever window's size changes while it is shown (a part of its
// content appeared or went), so that it can be placed again.
void followSize(QWidget* window, std::function<void()> place);

} // namespace DSScreenPlacement
