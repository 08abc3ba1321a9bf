#pragma once

#include <QList>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>

class QSocketNotifier;
typedef struct _XDisplay Display;

// What the X server tells of where the user is: which client's window has
// the keyboard, and whether the user has clicked or typed since a moment.
// Nothing without an X11 display (Qt on another platform). Main thread only.
namespace X11Keyboard {

enum class Holder {
    nobody,        // no window, the root, the pointer's window, the window manager's check window
    ourWindow,     // a window within one of ourWindows
    anotherClient, // a window of another application
};

// Where the X input focus is; ourWindows are the ids of the program's
// top-level windows. None without an X11 display.
std::optional<Holder> holder(const QList<quintptr>& ourWindows);

} // namespace X11Keyboard

// The user's presses on the whole display from its creation on: a pointer
// button anywhere, or a key of a real keyboard. The program's own synthetic
// keys (a paste) come from the XTest keyboard, whose keys are therefore not
// counted; the program never sends pointer buttons, so every button counts.
// A dedicated display connection selecting XInput2 raw events on the root.
class X11UserPresses : public QObject {
    Q_OBJECT
public:
    X11UserPresses();
    ~X11UserPresses() override;

    // False without an X11 display or without XInput2.
    bool isWatching() const { return m_display != nullptr; }
    // Presses so far; everything the server saw before the call is read.
    int count();

private:
    void readEvents();

    Display* m_display = nullptr;
    int m_xiOpcode = -1;
    QSet<int> m_masterDevices;
    QSet<int> m_xtestKeyboards;
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_count = 0;
};
