#pragma once

// openbox on the test display, for tests that need a window manager (focus,
// stacking, frames). start() returns once this openbox manages windows: it owns
// the screen's WM_Sn manager selection, has put its own check window on the
// root, and shows a window asked to be shown. A check property left behind by
// an earlier window manager never counts, because the window it names died
// with that window manager.
#include <QProcess>
#include <QString>

// Xlib's own declaration, without its macros.
typedef struct _XDisplay Display;

class TestWindowManager {
public:
    TestWindowManager() = default;
    TestWindowManager(const TestWindowManager&) = delete;
    TestWindowManager& operator=(const TestWindowManager&) = delete;
    ~TestWindowManager() { stop(); }

    // Empty when openbox is not installed.
    static QString program();

    // Starts openbox on display's server and waits, at most timeoutMs, until it
    // manages windows; false (with the reason in errorString()) otherwise.
    bool start(Display* display, int timeoutMs = 10000);
    // Ends it and waits until the screen has no window manager any more.
    void stop();
    QString errorString() const { return m_error; }

    // Whether some window manager that is still alive manages display's screen.
    static bool isManaged(Display* display);

private:
    bool showsAWindow(Display* display, int timeoutMs);

    QProcess m_process;
    Display* m_display = nullptr;
    QString m_error;
};
