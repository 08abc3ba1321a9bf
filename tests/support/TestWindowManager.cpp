#include "support/TestWindowManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

Atom managerSelection(Display* display)
{
    const QByteArray name = "WM_S" + QByteArray::number(DefaultScreen(display));
    return XInternAtom(display, name.constData(), False);
}

Window supportingWindow(Display* display)
{
    const Atom atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window window = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1, False, XA_WINDOW, &type, &format, &count,
            &after, &data)
            == Success
        && data && count == 1 && format == 32)
        window = *reinterpret_cast<Window*>(data);
    if (data)
        XFree(data);
    return window;
}

// Waits for condition with the X server's answers and the event loop turning;
// false after timeoutMs.
template <typename Condition> bool waitUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

} // namespace

QString TestWindowManager::program()
{
    return QStandardPaths::findExecutable(QStringLiteral("openbox"));
}

bool TestWindowManager::isManaged(Display* display)
{
    XSync(display, False);
    const Window owner = XGetSelectionOwner(display, managerSelection(display));
    return owner != 0 && supportingWindow(display) == owner;
}

bool TestWindowManager::start(Display* display, int timeoutMs)
{
    stop();
    m_error.clear();
    m_display = display;
    const QString openbox = program();
    if (openbox.isEmpty()) {
        m_error = QStringLiteral("openbox is not installed");
        return false;
    }
    // Another test's window manager that is still going would keep the screen.
    if (!waitUntil([&] { return XGetSelectionOwner(display, managerSelection(display)) == 0; }, timeoutMs)) {
        m_error = QStringLiteral("another window manager still holds the screen");
        return false;
    }
    XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(display, False);

    // On display's server, whatever DISPLAY says.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(DisplayString(display)));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start(openbox, {});
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("openbox did not start: ") + m_process.errorString();
        return false;
    }
    if (!waitUntil([&] { return m_process.state() != QProcess::Running || isManaged(display); }, timeoutMs)
        || m_process.state() != QProcess::Running) {
        m_error = m_process.state() == QProcess::Running ? QStringLiteral("openbox did not take the screen in time")
                                                         : QStringLiteral("openbox exited at start");
        stop();
        return false;
    }
    if (!showsAWindow(display, timeoutMs)) {
        m_error = QStringLiteral("openbox took the screen but shows no window");
        stop();
        return false;
    }
    return true;
}

// openbox announces itself (the selection, the check window) before it is
// ready for the windows it now manages: a window asked to be shown in the
// first few milliseconds after that is dropped and never shown. Up means a
// window of ours asked to be shown is shown; the request is made again while
// it is not. On a connection of its own, so that none of this reaches the
// caller's event queue.
bool TestWindowManager::showsAWindow(Display* display, int timeoutMs)
{
    Display* probe = XOpenDisplay(DisplayString(display));
    if (!probe)
        return false;
    const Window window = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 16, 16, 0, 0, 0);
    XSelectInput(probe, window, StructureNotifyMask);
    bool shown = false;
    QElapsedTimer timer;
    timer.start();
    while (!shown && timer.elapsed() < timeoutMs && m_process.state() == QProcess::Running) {
        XMapWindow(probe, window);
        XSync(probe, False);
        QElapsedTimer asked;
        asked.start();
        while (!shown && asked.elapsed() < 100) {
            while (XPending(probe)) {
                XEvent event;
                XNextEvent(probe, &event);
                if (event.type == MapNotify && event.xmap.window == window)
                    shown = true;
            }
            if (!shown)
                QThread::msleep(5);
        }
    }
    XDestroyWindow(probe, window);
    XCloseDisplay(probe);
    return shown;
}

void TestWindowManager::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // The selection goes with its owner's window; the next start waits for it.
    if (m_display)
        waitUntil([this] { return XGetSelectionOwner(m_display, managerSelection(m_display)) == 0; }, 3000);
    m_display = nullptr;
}
