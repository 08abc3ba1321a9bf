#pragma once

#include <QObject>

#include <functional>
#include <memory>

class X11KeyEventTap;

// Watches key presses and hands each one to a handler, as a stored key code
// with the window system's time of the press (0 when the platform gives none).
// A local monitor sees the presses sent to this application's windows (an
// application event filter) and may consume them; a global monitor sees every
// press of the session (the X11 key listener, listen only: no key is grabbed,
// so every press still reaches the window it is sent to). Which window that is
// cannot be told from Qt's focus window, which lags behind the X server's focus:
// a press sent to this application reaches both monitors, with one time, and
// the handler acts on it once. Main thread only.
class KeyDownMonitor : public QObject {
    Q_OBJECT
public:
    // Returns true when the press is consumed (only a local monitor consumes).
    using Handler = std::function<bool(int keyCode, quint64 time)>;

    ~KeyDownMonitor() override;

    static std::unique_ptr<KeyDownMonitor> local(Handler handler);
    // Null when no X11 display with raw key events is there (Wayland, no display).
    static std::unique_ptr<KeyDownMonitor> global(Handler handler);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit KeyDownMonitor(Handler handler);

    Handler m_handler;
    std::unique_ptr<X11KeyEventTap> m_tap;
};
