// The focused element read from a real accessibility bus: a window of its own
// (a text field, a button, a password field) runs on a session bus of the
// test's own whose accessibility bus is started on demand, as on a desktop,
// with a window manager that makes it the active window. The test ends the
// window, the bus and everything started on it.
#include "Platform/Accessibility/AtSpiAccessibilityFocus.h"
#include "Platform/Input/Clipboard.h"
#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/Logging/LoggingService.h"
#include "Services/TextInjection/TextInjectionService.h"
#include "support/TestSessionBus.h"
#include "support/TestWindowManager.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

QByteArray logFileContents()
{
    LoggingService::shared().flush();
    QFile file(LoggingService::defaultLogFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

std::optional<TextInjectionError::Kind> injectionError(TextInjectionService& service, InjectionMode mode)
{
    std::optional<TextInjectionError::Kind> kind;
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await service.inject(QStringLiteral("hunter2"), mode, true);
        } catch (const TextInjectionError& e) {
            kind = e.kind();
        }
        done = true;
    };
    auto task = run();
    waitFor([&] { return done; });
    return kind;
}

class TextInjectionAccessibilityTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (TestWindowManager::program().isEmpty() || QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "openbox or dbus-daemon is not installed";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
        ASSERT_TRUE(sessionBus.start()) << sessionBus.errorString().toStdString();
        session.emplace(QDBusConnection::connectToBus(sessionBus.address(), sessionName));
        ASSERT_TRUE(session->isConnected());
    }

    void TearDown() override
    {
        if (window.state() != QProcess::NotRunning) {
            window.write("quit\n");
            if (!window.waitForFinished(10000)) {
                window.kill();
                window.waitForFinished(5000);
            }
        }
        qunsetenv("AT_SPI_BUS_ADDRESS");
        session.reset();
        QDBusConnection::disconnectFromBus(sessionName);
        // What this test named on the root window goes with its buses.
        if (display && !rootWindowBus().isEmpty()
            && (rootWindowBus() == accessibilityBus || rootWindowBus() == leftover.address()))
            nameOnTheRootWindow({});
        sessionBus.stop();
        leftover.stop();
        wm.stop();
        if (display)
            XCloseDisplay(display);
    }

    // The display's root window names the accessibility bus of an earlier
    // session that is still there, as a program that ran before on the
    // display can leave it.
    void leaveAnotherSessionsBusOnTheRootWindow()
    {
        ASSERT_TRUE(leftover.start()) << leftover.errorString().toStdString();
        nameOnTheRootWindow(leftover.address());
        ASSERT_EQ(rootWindowBus(), leftover.address());
    }

    // Sets the root window's AT_SPI_BUS, or deletes it when address is empty.
    void nameOnTheRootWindow(const QString& address)
    {
        const Atom property = XInternAtom(display, "AT_SPI_BUS", False);
        if (address.isEmpty()) {
            XDeleteProperty(display, DefaultRootWindow(display), property);
        } else {
            const QByteArray bytes = address.toLatin1();
            XChangeProperty(display, DefaultRootWindow(display), property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
        }
        XSync(display, False);
    }

    QString rootWindowBus() { return AtSpiAccessibilityFocus::rootWindowBusAddress(); }

    // Starts the window on the test's session bus. When the session's
    // accessibility bus already runs, the window and the questions of this
    // process are pointed at it, whatever an earlier program left on the
    // display: the questions by AT_SPI_BUS_ADDRESS, the window by the root
    // window's AT_SPI_BUS, where the session's bus launcher names it (Qt 6.4
    // connects to a bus given by AT_SPI_BUS_ADDRESS but never registers its
    // application there). Otherwise the root window names no bus and the
    // window finds the bus on the session bus once something has started it
    // there, as applications on a desktop do.
    void startWindow()
    {
        QProcessEnvironment environment = sessionBus.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        nameOnTheRootWindow(accessibilityBus);
        if (!accessibilityBus.isEmpty())
            qputenv("AT_SPI_BUS_ADDRESS", accessibilityBus.toUtf8());
        window.setProcessEnvironment(environment);
        window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        window.start(QCoreApplication::applicationDirPath() + "/accessibility_test_window", {});
        const QByteArray ready = readAnswer("ready ");
        ASSERT_TRUE(ready.startsWith("ready ")) << ready.constData();
        ASSERT_TRUE(waitFor([this] {
            const auto app = X11Workspace::frontmostApplication();
            return app && app->processId == window.processId();
        })) << "the window is active";
        windowProcess = window.processId();
    }

    // The window's answer that starts with prefix; other lines it writes
    // (Qt's own messages) are passed over.
    QByteArray readAnswer(const QByteArray& prefix)
    {
        QByteArray answer;
        waitFor([&] {
            while (answer.isEmpty() && window.canReadLine()) {
                const QByteArray line = window.readLine().trimmed();
                if (line.startsWith(prefix))
                    answer = line;
            }
            return !answer.isEmpty() || window.state() == QProcess::NotRunning;
        });
        return answer;
    }

    void focus(const QByteArray& name)
    {
        window.write("focus " + name + '\n');
        ASSERT_EQ(readAnswer("focused "), "focused " + name);
    }

    // Waits until the bus reports the role: the window's application
    // registers on the bus some time after it started.
    void expectFocusedRole(quint32 role)
    {
        AtSpiAccessibilityFocus bus(*session, 5s);
        std::optional<AccessibleElement> focused;
        EXPECT_TRUE(waitFor([&] {
            focused = bus.focusedElement(windowProcess);
            return focused && focused->role == role;
        })) << "focused role " << (focused ? int(focused->role) : -1);
        // Without a process to look in: the application with the active window.
        focused = bus.focusedElement(0);
        EXPECT_TRUE(focused && focused->role == role);
    }

    std::unique_ptr<TextInjectionService> service()
    {
        return std::make_unique<TextInjectionService>(std::make_unique<AtSpiAccessibilityFocus>(*session, 5s));
    }

    const QString sessionName = QStringLiteral("accessibility-test-session");
    Display* display = nullptr;
    TestWindowManager wm;
    TestSessionBus sessionBus;
    TestSessionBus leftover;
    QString accessibilityBus; // of the test's session, once started
    QProcess window;
    std::optional<QDBusConnection> session;
    qint64 windowProcess = 0;
};

// Whatever ran before on the display: its root window names another
// session's accessibility bus.
TEST_F(TextInjectionAccessibilityTest, TheFocusedElementTellsATextFieldAButtonAndAPasswordField)
{
    leaveAnotherSessionsBusOnTheRootWindow();
    accessibilityBus = sessionBus.accessibilityBusAddress();
    ASSERT_FALSE(accessibilityBus.isEmpty());
    startWindow();
    const auto injection = service();

    focus("entry");
    expectFocusedRole(AccessibleElement::roleText);
    qsizetype mark = logFileContents().size();
    EXPECT_TRUE(injection->hasFocusedTextField());
    EXPECT_FALSE(injection->isSecureEventInputEnabled());
    EXPECT_FALSE(logFileContents().mid(mark).contains("🔍")) << "a text field is not logged";

    focus("button");
    expectFocusedRole(AccessibleElement::rolePushButton);
    mark = logFileContents().size();
    EXPECT_FALSE(injection->hasFocusedTextField());
    EXPECT_TRUE(logFileContents().mid(mark).contains("🔍 Focused role=push button — no text field"));
    EXPECT_FALSE(injection->isSecureEventInputEnabled());

    focus("password");
    expectFocusedRole(AccessibleElement::rolePasswordText);
    EXPECT_TRUE(injection->isSecureEventInputEnabled());
    EXPECT_TRUE(injection->hasFocusedTextField());
    Clipboard::setText(QStringLiteral("copied before"));
    for (const auto mode : {InjectionMode::paste, InjectionMode::type})
        EXPECT_EQ(injectionError(*injection, mode), TextInjectionError::secureInputEnabled);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
    window.write("texts\n");
    EXPECT_EQ(readAnswer("texts "), "texts |0") << "nothing was typed or pasted";

    // Back in the text field the same text is typed.
    focus("entry");
    expectFocusedRole(AccessibleElement::roleText);
    EXPECT_EQ(injectionError(*injection, InjectionMode::type), std::nullopt);
    EXPECT_TRUE(waitFor([&] {
        window.write("texts\n");
        return readAnswer("texts ") == "texts hunter2|0";
    }));
}

// The window runs before the accessibility bus does, as applications on a
// desktop run before anything asks for it. The first question starts the bus
// and its registry; the window registers once it sees the bus. The registry's
// first list is empty: the question asks again within its budget and answers.
TEST_F(TextInjectionAccessibilityTest, TheFirstQuestionAfterTheBusStartsIsAnswered)
{
    startWindow();
    AtSpiAccessibilityFocus bus(*session, 10s);
    const auto focused = bus.focusedElement(windowProcess);
    ASSERT_TRUE(focused) << "the first question was not answered";
    EXPECT_EQ(focused->role, AccessibleElement::roleText);
}

} // namespace
