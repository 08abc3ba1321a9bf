#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;
typedef struct _XDisplay Display;

// Whether a compositing manager draws the screen, so that the transparent
// pixels of a window show what lies behind it; without one an X server shows
// them black. On X11 a compositing manager owns the selection
// "_NET_WM_CM_S<screen>" of the default screen; its owner is followed through
// XFixes selection events on a display connection of our own, read through a
// socket notifier (no polling). Where the application does not draw through
// an X server (Wayland, offscreen) the screen is always composited. Without
// XFixes the state found at the start stays. Main thread only.
class CompositingManager : public QObject {
    Q_OBJECT
public:
    // The process-wide instance; it starts following at its first use.
    static CompositingManager& shared();

    bool isRunning() const { return m_running; }

signals:
    void runningChanged(bool running);

private:
    CompositingManager();
    ~CompositingManager() override;

    void readEvents();
    void update();

    Display* m_display = nullptr;
    unsigned long m_selection = 0;
    int m_xfixesEventBase = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_running = true;
};
