#pragma once

#include <QObject>

#include <functional>
#include <memory>

class X11KeyEventTap;

// Watches key presses and hands each one, as a stored key code, to a handler.
// A local monitor sees the presses sent to this application's windows (an
// application event filter) and may consume them; a global monitor sees the
// presses sent to other applications (the X11 key listener, listen only: no
// key is grabbed, so every press still reaches the focused application).
// Main thread only.
class KeyDownMonitor : public QObject {
    Q_OBJECT
public:
    // Returns true when the press is consumed (only a local monitor consumes).
    using Handler = std::function<bool(int keyCode)>;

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
