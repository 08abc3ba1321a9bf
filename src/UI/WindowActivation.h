#pragma once

#include <QMetaObject>

#include <functional>

class QObject;
class QWidget;

// Whether the program has the keyboard, and windows the program brings up by
// itself. On X11 a pop-up grabs the keyboard as it is shown, also while
// another application has the focus, and a window that asks to be activated
// may be given the focus: what the program shows by itself (after a timer, a
// network answer, a child process's end) rather than in answer to the user's
// input in it must not take the keyboard from the application the user types
// in. Main thread only.
namespace WindowActivation {

// One of the program's windows has the keyboard focus.
bool programIsActive();

// Calls changed a moment after each change of the window that has the focus
// (the program became active or inactive, or another of its windows took the
// focus), while context lives. The program's state is settled by then.
QMetaObject::Connection onFocusChange(QObject* context, std::function<void()> changed);

// Brings up a window that the program shows by itself: while the program is
// active it is shown, raised and activated; otherwise it is shown without
// asking for the focus (the window manager is told it wants attention), and
// the user comes to it when they choose.
void showByItself(QWidget* window);

} // namespace WindowActivation
