#pragma once

#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QWidget;
class X11UserPresses;

// Whether the program has the keyboard, and windows the program brings up by
// itself. On X11 a pop-up grabs the keyboard as it is shown, also while
// another application has the focus, and a window that is mapped or asks to
// be activated is given the focus by the window manager: what the program
// shows by itself (after a timer, a network answer, a child process's end)
// rather than in answer to the user's input in it must not take the keyboard
// from the application the user types in. Main thread only.
namespace WindowActivation {

// One of the program's windows has the keyboard focus.
bool programIsActive();

// Calls changed a moment after each change of the window that has the focus
// (the program became active or inactive, or another of its windows took the
// focus), while context lives. The program's state is settled by then.
QMetaObject::Connection onFocusChange(QObject* context, std::function<void()> changed);

// Calls then once the program is active: at once when it is, else at the
// first change of the focus that makes it so, unless context is gone first.
void whenActive(QObject* context, std::function<void()> then);

// Brings up a window that the program shows by itself: while the program is
// active it is shown, raised and activated; otherwise it is shown without
// asking for the focus (the window manager is told it wants attention), and
// the user comes to it when they choose. The program counts as active here
// only by the user's act: a window shown this way that the window manager
// gave the focus to (no application had it) does not count until the user
// clicks or types in one of the program's windows.
void showByItself(QWidget* window);

// The user's own act in the program (a sign-out) whose window comes only
// after an answer of the service, while its handling may first close the
// window the user acted in. The desktop then hands the keyboard to another
// application's window: that window holds it by the desktop's choice, not
// the user's, so whether the program still has a window, or the keyboard,
// says nothing of where the user is. Made where the act is handled, before
// any window closes, and kept until its answer is handled; while one lives,
// a ShownByItself that begins asks it (the latest one) instead of the
// program's focus.
class UserAct {
public:
    UserAct();
    ~UserAct();
    UserAct(const UserAct&) = delete;
    UserAct& operator=(const UserAct&) = delete;

    // The user has given the keyboard to another application since the act:
    // a window of another application has it now, and the user has clicked
    // or typed since (a click in a window or a task bar, a key that switches
    // windows). Read from the X server; false where it cannot tell.
    bool userWentElsewhere() const;

private:
    std::unique_ptr<X11UserPresses> m_presses;
};

// Whether a window of another application has the keyboard, as the X server
// tells; none where it cannot tell (no X11).
std::optional<bool> anotherApplicationHasTheKeyboard();

// While one lives, what the program brings up answers a later event (a
// network answer, a timer), not the user's input. Placed where such an event
// is handled, around the calls that may open windows; it notes whether the
// program was active when the event came, before its handling closes any
// window of the program's own (a forced sign-out closes the one the user was
// in). An event that answers a UserAct reads the act instead.
class ShownByItself {
public:
    ShownByItself();
    ~ShownByItself();
    ShownByItself(const ShownByItself&) = delete;
    ShownByItself& operator=(const ShownByItself&) = delete;

    static bool isOn();
    // Inside one: the program was active when the outermost began (or, for
    // the answer to a UserAct, the user had not gone elsewhere).
    static bool programWasActive();
};

// Brings a window forward: shown, raised and activated while the user acts
// in the program or the program was active when the event came; otherwise,
// inside a ShownByItself, shown without asking for the focus (showByItself).
void bringForward(QWidget* window);

// An alert or question that would take the keyboard: run now, unless it
// answers an event that came while another application had the keyboard;
// then it waits until the user is back in the program: their first click
// or key in one of its windows (the window manager may give the program the
// focus by itself, which is not the user's return).
void whenTheUserIsHere(QObject* context, std::function<void()> then);

// Brings forward a window the user asked for outside the program (a sign-in
// finished in the web browser): restored, shown, raised and activated, also
// while another application has the keyboard; the window manager is asked as
// for the user's own choice, so that the window takes the keyboard.
void bringForwardAsAsked(QWidget* window);

} // namespace WindowActivation
