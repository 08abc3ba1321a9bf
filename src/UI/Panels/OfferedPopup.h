#pragma once

#include <QWidget>

#include <functional>
#include <optional>

// A pop-up card that the program may show by itself, a while after the
// user's click (when the desktop's opener has answered, say). A pop-up holds
// the keyboard and the pointer while it is shown, on X11 also while another
// application has the focus, so offer() shows it only while the program is
// active, and otherwise once the program is active again.
//
// Closed by the user (Escape, a click elsewhere), by dismiss() or with the
// window it belongs to (hidden), it is done.
// Closed any other way, it is put away: when the program loses the focus
// (another application takes it, a browser window that opened late), Qt
// closes its pop-ups, and this one closes itself should Qt not. A pop-up put
// away is offered again once the program is active again, while
// setReturnsWhile's condition holds.
//
// Only what the user does once it is up answers it. The click that brings
// the user back reaches the program after the focus does (the window manager
// hands it on once it has handled it), often after the pop-up came up: a
// click made before the pop-up came up neither closes it nor presses what
// came up under the pointer. On X11 the server's time stamps tell them apart
// (X11ServerTime); elsewhere every click counts.
class OfferedPopup : public QWidget {
    Q_OBJECT
public:
    explicit OfferedPopup(QWidget* parent);

    // Shows it now when the program is active, else once it is.
    void offer();
    // Hides it for good: it does not come back.
    void dismiss();
    // Ends an offer that waits for the program to be active.
    void withdraw() { m_waiting = false; }
    // It waits for the program to be active before it shows.
    bool isWaiting() const { return m_waiting; }

    // Runs just before each show: places the pop-up.
    void setPlacement(std::function<void()> place) { m_place = std::move(place); }
    // Whether a pop-up put away comes back; always, unless set.
    void setReturnsWhile(std::function<bool()> condition) { m_returnsWhile = std::move(condition); }

signals:
    // The user closed it, or dismiss() did.
    void dismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void focusChanged();
    void showNow();
    // A button of the mouse pressed or released for this pop-up or its
    // children before it came up.
    bool madeBeforeItCameUp(QObject* receiver, QEvent* event) const;

    std::function<void()> m_place;
    std::function<bool()> m_returnsWhile;
    bool m_waiting = false;
    // The hide under way is the user's (or dismiss()'s).
    bool m_ending = false;
    // When it came up last, by the clock that stamps the user's input (none
    // where that clock cannot be read).
    std::optional<quint32> m_cameUpAt;
};
