// The X servers the tests run on. The tests run one after another, so between
// two of them a display has no client at all; a server that reset itself then
// would drop a client connecting during the reset, and the next test would
// abort with "could not connect to display". A display must stay as it was
// when its last client leaves: a root-window property one client set is still
// there for the next. A window manager a test starts is ready for the test's
// windows at once.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "support/TestWindowManager.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

bool runServersScript(const QString& command, const QString& dir)
{
    QProcess process;
    process.start(QString::fromLocal8Bit(qgetenv("MURMELO_TEST_SERVERS_SCRIPT")), {command, dir});
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// An X server of its own, started by the script that starts the suite's, and
// ended with the test.
class OwnDisplay {
public:
    OwnDisplay()
    {
        if (!m_dir.isValid() || !runServersScript(QStringLiteral("start-x"), m_dir.path()))
            return;
        QFile display(m_dir.filePath(QStringLiteral("display")));
        if (display.open(QIODevice::ReadOnly))
            m_name = ":" + display.readAll().trimmed();
    }
    ~OwnDisplay() { runServersScript(QStringLiteral("stop"), m_dir.path()); }

    const QByteArray& name() const { return m_name; }

private:
    QTemporaryDir m_dir;
    QByteArray m_name;
};

// Connects as a new client, retrying for a while: a server that is resetting
// drops the connection.
Display* connectTo(const QByteArray& name)
{
    const QDeadlineTimer deadline(10000);
    for (;;) {
        if (Display* display = XOpenDisplay(name.constData()))
            return display;
        if (deadline.hasExpired())
            return nullptr;
        QThread::msleep(20);
    }
}

QByteArray rootStringProperty(Display* display, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QByteArray value;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, 64, False,
            XA_STRING, &type, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        value = QByteArray(reinterpret_cast<const char*>(data), int(count));
    if (data)
        XFree(data);
    return value;
}

} // namespace

TEST(TestDisplayTest, ARootPropertyOutlivesTheClientThatSetItAsTheLastOne)
{
    const OwnDisplay server;
    ASSERT_FALSE(server.name().isEmpty()) << "the servers script did not start an X server";

    // The first client, the only one, sets a property and leaves.
    Display* first = connectTo(server.name());
    ASSERT_NE(first, nullptr);
    const QByteArray value("set by the first client");
    XChangeProperty(first, DefaultRootWindow(first), XInternAtom(first, "MURMELO_TEST_MARK", False), XA_STRING, 8,
        PropModeReplace, reinterpret_cast<const unsigned char*>(value.constData()), int(value.size()));
    XSync(first, False);
    XCloseDisplay(first);

    // The next client finds the display as the first left it, several times
    // over, as one test after another would.
    for (int round = 0; round < 5; ++round) {
        Display* next = connectTo(server.name());
        ASSERT_NE(next, nullptr) << "round " << round;
        EXPECT_EQ(rootStringProperty(next, "MURMELO_TEST_MARK"), value) << "round " << round;
        XCloseDisplay(next);
    }
}

// A window asked to be shown right after the window manager started is shown,
// however often the window manager is started again, as one test after
// another does.
TEST(TestDisplayTest, AWindowShownAtOnceAfterTheWindowManagerStartsIsShown)
{
    if (TestWindowManager::program().isEmpty())
        GTEST_SKIP() << "openbox is not installed";
    const OwnDisplay server;
    ASSERT_FALSE(server.name().isEmpty()) << "the servers script did not start an X server";
    Display* display = connectTo(server.name());
    ASSERT_NE(display, nullptr);
    for (int round = 0; round < 3; ++round) {
        TestWindowManager wm;
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
        XSelectInput(display, window, StructureNotifyMask);
        XMapWindow(display, window);
        XSync(display, False);
        bool shown = false;
        const QDeadlineTimer deadline(5000);
        while (!shown && !deadline.hasExpired()) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                shown = shown || (event.type == MapNotify && event.xmap.window == window);
            }
            QThread::msleep(5);
        }
        EXPECT_TRUE(shown) << "round " << round;
        XDestroyWindow(display, window);
        XSync(display, False);
        wm.stop();
    }
    XCloseDisplay(display);
}
