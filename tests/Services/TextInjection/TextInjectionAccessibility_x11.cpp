// The focused element read from a real accessibility bus: a window of its own
// (a text field, a button, a password field) runs on a session bus of the
// test's own whose accessibility bus is started on demand, as on a desktop,
// with a window manager that makes it the active window. The test ends the
// window, the bus and everything started on it.
#include "Async/Clock.h"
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
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>
#include <sys/types.h>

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

// Runs the task to its end, at most timeoutMs, while step() is called between
// turns of the event loop; the task's value, or none when it did not end.
template <class T>
std::optional<T> settle(QCoro::Task<T> task, const std::function<void()>& step = {}, int timeoutMs = 30000)
{
    std::optional<T> value;
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        value = co_await std::move(task);
        done = true;
    };
    auto running = run();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done && step)
            step();
    }
    return value;
}

// The error an insertion ended with, none when it went ahead.
QCoro::Task<std::optional<TextInjectionError::Kind>> insertionError(TextInjectionService& service,
                                                                  InjectionMode mode)
{
    std::optional<TextInjectionError::Kind> kind;
    const QString text = QStringLiteral("hunter2");
    try {
        co_await service.inject(text, mode, true);
    } catch (const TextInjectionError& e) {
        kind = e.kind();
    }
    co_return kind;
}

// The stop road's part: whether a text field has the focus, then at once the
// paste; the error the paste ended with, none when it went ahead.
QCoro::Task<std::optional<TextInjectionError::Kind>> stopRoad(TextInjectionService& service)
{
    co_await service.hasFocusedTextField();
    co_return co_await insertionError(service, InjectionMode::paste);
}

std::optional<TextInjectionError::Kind> injectionError(TextInjectionService& service, InjectionMode mode)
{
    return settle(insertionError(service, mode)).value_or(std::nullopt);
}

// One question to the bus: its answer, how long it took on the clock, and how
// often the main thread's ticker ran meanwhile.
struct Asked {
    std::optional<AccessibleElement> answer;
    bool onTheBus = false;
    std::chrono::milliseconds elapsed {0};
    int ticks = 0;
    Clock::TimePoint startedAt {};
    Clock::TimePoint endedAt {};
};

// Asks the real bus and notes every question the text insertion asks of it.
class NotedFocus : public AccessibilityFocus {
public:
    explicit NotedFocus(std::unique_ptr<AccessibilityFocus> bus)
        : m_bus(std::move(bus))
    {
    }

    QCoro::Task<FocusAnswer> focusAnswer(qint64 processId) override
    {
        const std::size_t index = asked.size();
        asked.emplace_back();
        if (beforeQuestion)
            beforeQuestion(index);
        const Clock::TimePoint start = Clock::shared().now();
        startOfPending = start;
        ticksAtStart = ticks;
        pending = true;
        auto answer = co_await m_bus->focusAnswer(processId);
        pending = false;
        if (afterQuestion)
            afterQuestion(index);
        Asked& noted = asked[index];
        noted.answer = answer.element;
        noted.onTheBus = answer.onTheBus;
        noted.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::shared().now() - start);
        noted.startedAt = start;
        noted.endedAt = Clock::shared().now();
        noted.ticks = ticks - ticksAtStart;
        co_return answer;
    }

    // Ticks of the main thread since the pending question began.
    int ticksOfThePendingQuestion() const { return ticks - ticksAtStart; }
    // How long the pending question has run on the clock.
    Clock::Duration runningFor() const
    {
        return std::chrono::duration_cast<Clock::Duration>(Clock::shared().now() - startOfPending);
    }

    std::vector<Asked> asked;
    bool pending = false;
    int ticks = 0; // counted by the test's ticker on the main thread
    // Run before and after each question with its index (0 for the first).
    std::function<void(std::size_t)> beforeQuestion;
    std::function<void(std::size_t)> afterQuestion;

private:
    std::unique_ptr<AccessibilityFocus> m_bus;
    int ticksAtStart = 0;
    Clock::TimePoint startOfPending {};
};

// The test's clock for the questions' budgets, installed while it lives.
struct InstalledTestClock {
    InstalledTestClock() { Clock::setShared(&clock); }
    ~InstalledTestClock() { Clock::setShared(nullptr); }
    TestClock clock;
};

class TextInjectionAccessibilityTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (TestWindowManager::program().isEmpty() || QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "openbox or dbus-daemon is not installed";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
        startSession();
    }

    void TearDown() override
    {
        endSession();
        leftover.stop();
        wm.stop();
        if (display)
            XCloseDisplay(display);
    }

    // A desktop session of its own: a session bus on which nothing has
    // started the accessibility bus yet.
    void startSession()
    {
        sessionBus = std::make_unique<TestSessionBus>();
        ASSERT_TRUE(sessionBus->start()) << sessionBus->errorString().toStdString();
        sessionName = QStringLiteral("accessibility-test-session-%1").arg(++sessions);
        session.emplace(QDBusConnection::connectToBus(sessionBus->address(), sessionName));
        ASSERT_TRUE(session->isConnected());
    }

    // Ends the windows, the session's buses and everything started on them.
    void endSession()
    {
        quit(window);
        quit(another);
        windowProcess = 0;
        qunsetenv("AT_SPI_BUS_ADDRESS");
        session.reset();
        QDBusConnection::disconnectFromBus(sessionName);
        QDBusConnection::disconnectFromBus(registryConnectionName());
        // What this test named on the root window goes with its buses.
        if (display && !rootWindowBus().isEmpty()
            && (rootWindowBus() == accessibilityBus || rootWindowBus() == leftover.address()))
            nameOnTheRootWindow({});
        accessibilityBus.clear();
        if (sessionBus)
            sessionBus->stop();
    }

    // Ends a window's process (going on first if it was held).
    static void quit(QProcess& process)
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGCONT);
            process.write("quit\n");
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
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

    QString registryConnectionName() const { return sessionName + QStringLiteral("-registry"); }

    // How many applications the session's accessibility registry lists, as
    // the registry itself answers; -1 when it does not answer.
    int registryCount()
    {
        QDBusConnection bus(registryConnectionName());
        if (!bus.isConnected()) {
            // A name that failed to connect keeps its failed connection.
            QDBusConnection::disconnectFromBus(registryConnectionName());
            bus = QDBusConnection::connectToBus(sessionBus->accessibilityBusAddress(), registryConnectionName());
        }
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"),
            QStringLiteral("/org/a11y/atspi/accessible/root"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("ChildCount");
        const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return -1;
        return reply.arguments().constFirst().value<QDBusVariant>().variant().toInt();
    }

    // Whether the session's accessibility registry runs, asked without
    // starting the bus or the registry.
    bool registryRuns()
    {
        if (!session->interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")).value())
            return false;
        QDBusConnection bus(registryConnectionName());
        if (!bus.isConnected()) {
            QDBusConnection::disconnectFromBus(registryConnectionName());
            bus = QDBusConnection::connectToBus(sessionBus->accessibilityBusAddress(), registryConnectionName());
        }
        return bus.isConnected()
            && bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.atspi.Registry")).value();
    }

    // Starts the window on the test's session bus. When the session's
    // accessibility bus already runs, the window and the questions of this
    // process are pointed at it, whatever an earlier program left on the
    // display: the questions by AT_SPI_BUS_ADDRESS, the window by the root
    // window's AT_SPI_BUS, where the session's bus launcher names it (Qt 6.4
    // connects to a bus given by AT_SPI_BUS_ADDRESS but never registers its
    // application there). Otherwise the root window names no bus and the
    // window finds the bus on the session bus once something has started it
    // there, as applications on a desktop do.
    //
    // A window that is not on the accessibility bus reaches no session bus:
    // it never registers, as applications without accessibility support.
    void startWindow(bool onTheAccessibilityBus = true)
    {
        launch(window, onTheAccessibilityBus);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitFor([this] {
            const auto app = X11Workspace::frontmostApplication();
            return app && app->processId == window.processId();
        })) << "the window is active";
        windowProcess = window.processId();
    }

    // Starts a window of the test program until it is shown and active.
    void launch(QProcess& process, bool onTheAccessibilityBus)
    {
        QProcessEnvironment environment = sessionBus->environment();
        if (!onTheAccessibilityBus)
            environment.insert(
                QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/session-bus"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        nameOnTheRootWindow(accessibilityBus);
        if (!accessibilityBus.isEmpty())
            qputenv("AT_SPI_BUS_ADDRESS", accessibilityBus.toUtf8());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationDirPath() + "/accessibility_test_window", {});
        const QByteArray ready = readAnswer(process, "ready ");
        ASSERT_TRUE(ready.startsWith("ready ")) << ready.constData();
    }

    // The answer of a window's process that starts with prefix; other lines
    // it writes (Qt's own messages) are passed over.
    static QByteArray readAnswer(QProcess& process, const QByteArray& prefix)
    {
        QByteArray answer;
        waitFor([&] {
            while (answer.isEmpty() && process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith(prefix))
                    answer = line;
            }
            return !answer.isEmpty() || process.state() == QProcess::NotRunning;
        });
        return answer;
    }
    QByteArray readAnswer(const QByteArray& prefix) { return readAnswer(window, prefix); }

    void focus(const QByteArray& name)
    {
        window.write("focus " + name + '\n');
        ASSERT_EQ(readAnswer("focused "), "focused " + name);
    }

    // Waits until the window's texts are as expected.
    void expectTexts(const QByteArray& expected)
    {
        QByteArray answer;
        EXPECT_TRUE(waitFor(
            [&] {
                window.write("texts\n");
                answer = readAnswer("texts ");
                return answer == expected;
            },
            5000))
            << answer.constData() << " instead of " << expected.constData();
    }

    // Waits until the bus reports the role: the window's application
    // registers on the bus some time after it started.
    void expectFocusedRole(quint32 role)
    {
        AtSpiAccessibilityFocus bus(*session, 5s);
        std::optional<AccessibleElement> focused;
        EXPECT_TRUE(waitFor([&] {
            focused = settle(bus.focusedElement(windowProcess)).value_or(std::nullopt);
            return focused && focused->role == role;
        })) << "focused role " << (focused ? int(focused->role) : -1);
        // Without a process to look in: the application with the active window.
        focused = settle(bus.focusedElement(0)).value_or(std::nullopt);
        EXPECT_TRUE(focused && focused->role == role);
    }

    std::unique_ptr<TextInjectionService> service()
    {
        return std::make_unique<TextInjectionService>(std::make_unique<AtSpiAccessibilityFocus>(*session, 5s));
    }

    QString sessionName;
    int sessions = 0;
    Display* display = nullptr;
    TestWindowManager wm;
    std::unique_ptr<TestSessionBus> sessionBus;
    TestSessionBus leftover;
    QString accessibilityBus; // of the test's session, once started
    QProcess window;          // the window in front
    QProcess another;         // another application's window, behind it
    std::optional<QDBusConnection> session;
    qint64 windowProcess = 0;
};

// Whatever ran before on the display: its root window names another
// session's accessibility bus.
TEST_F(TextInjectionAccessibilityTest, TheFocusedElementTellsATextFieldAButtonAndAPasswordField)
{
    leaveAnotherSessionsBusOnTheRootWindow();
    accessibilityBus = sessionBus->accessibilityBusAddress();
    ASSERT_FALSE(accessibilityBus.isEmpty());
    startWindow();
    const auto injection = service();
    const auto ask = [](QCoro::Task<bool> question) { return settle(std::move(question)); };

    focus("entry");
    expectFocusedRole(AccessibleElement::roleText);
    qsizetype mark = logFileContents().size();
    EXPECT_EQ(ask(injection->hasFocusedTextField()), true);
    EXPECT_EQ(ask(injection->isSecureEventInputEnabled()), false);
    EXPECT_FALSE(logFileContents().mid(mark).contains("🔍")) << "a text field is not logged";

    focus("button");
    expectFocusedRole(AccessibleElement::rolePushButton);
    mark = logFileContents().size();
    EXPECT_EQ(ask(injection->hasFocusedTextField()), false);
    EXPECT_TRUE(logFileContents().mid(mark).contains("🔍 Focused role=push button — no text field"));
    EXPECT_EQ(ask(injection->isSecureEventInputEnabled()), false);

    focus("password");
    expectFocusedRole(AccessibleElement::rolePasswordText);
    EXPECT_EQ(ask(injection->isSecureEventInputEnabled()), true);
    EXPECT_EQ(ask(injection->hasFocusedTextField()), true);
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
    expectTexts("texts hunter2|0");
}

// The window runs before the accessibility bus does, as applications on a
// desktop run before anything asks for it. The first question starts the bus
// and its registry; the window registers once it sees the bus. The registry's
// first list is empty: the question waits for the window within its budget
// and answers.
TEST_F(TextInjectionAccessibilityTest, TheFirstQuestionAfterTheBusStartsIsAnswered)
{
    startWindow();
    AtSpiAccessibilityFocus bus(*session, 10s);
    const auto focused = settle(bus.focusedElement(windowProcess));
    ASSERT_TRUE(focused) << "the question did not end";
    ASSERT_TRUE(*focused) << "the first question was not answered";
    EXPECT_EQ((*focused)->role, AccessibleElement::roleText);
}

// Holds: while the registry of a new bus has not listed the application of
// the window in front, a question waits for it, and only once its time has
// run out is the answer "cannot tell"; an application of another process
// that the registry lists meanwhile is not the one in front. A focused
// password field is then neither pasted nor typed into whenever the registry
// lists its application within that time. On a bus that the question itself
// started, its time lasts until the new bus's bound has run; once the bus has
// settled, a question about an application that the registry does not list
// is answered at once: the focus cannot be told, and the text is pasted as
// into a text field. The main thread goes on while a question waits (its
// ticker keeps running). A question about the program's own window is
// answered at once.
//
// The questions have the program's own budget on the test's clock, which
// stands still unless a row lets a question run out of time: what the bus
// answers decides, however slowly a loaded machine gets there. The stop road
// asks in its order: whether a text field has the focus, whose answer the
// paste takes as its own check, unless it was a wait on a new bus that did
// not see the process (the paste then asks again); a typing run asks anew.
TEST_F(TextInjectionAccessibilityTest, APasswordFieldIsNeverInsertedIntoWhileTheRegistryFillsUp)
{
    using namespace std::chrono;
    // How far the clock is moved at a time for a question that is to run out
    // of time.
    const milliseconds stride {250};
    // How often the ticker on the main thread runs during a question that
    // waits out its budget before the clock is moved.
    const int ticksWhileWaiting = 3;

    enum class When {
        // The stop road's first question starts the bus; the window, already
        // running, registers once it sees the bus.
        firstQuestionOnAFreshBus,
        // The window is held while the first question starts the bus and ends
        // with nothing listed, and goes on as the paste's own check begins,
        // which reuses the first question's connection.
        laterQuestionOnTheReusedConnection,
        // As the last, and another application registers while the first
        // question waits: the registry lists it before the window in front.
        anotherApplicationRegistersFirst,
        // The registry has listed the window before the road's first question.
        afterTheRegistryListed,
        // The window never registers.
        registryNeverLists,
        // The program's own window is in front; the window has registered
        // behind it.
        programsOwnWindowInFront,
    };
    enum class Expect {
        focused, // the focused element, with the clock standing still
        untoldAtTheNewBusBound, // nothing, once the clock has reached the new bus's bound
        untoldAtOnce, // nothing, with the clock standing still
    };
    struct Element {
        QByteArray name;
        quint32 role;
        bool textField;
    };
    const Element entry {"entry", AccessibleElement::roleText, true};
    const Element button {"button", AccessibleElement::rolePushButton, false};
    const Element password {"password", AccessibleElement::rolePasswordText, true};
    struct Row {
        const char* when;
        When interleaving;
        Element element;
    };
    std::vector<Row> rows;
    for (const auto& [name, when] :
         {std::pair {"first question on a fresh bus", When::firstQuestionOnAFreshBus},
          std::pair {"later question on the reused connection", When::laterQuestionOnTheReusedConnection},
          std::pair {"another application registers first", When::anotherApplicationRegistersFirst},
          std::pair {"after the registry listed", When::afterTheRegistryListed},
          std::pair {"registry never lists", When::registryNeverLists}})
        for (const Element& element : {password, entry, button})
            rows.push_back({name, when, element});
    rows.push_back({"the program's own window in front", When::programsOwnWindowInFront, password});

    const auto expected = [](When when, std::size_t question) {
        switch (when) {
        case When::firstQuestionOnAFreshBus:
        case When::afterTheRegistryListed:
            return Expect::focused;
        case When::laterQuestionOnTheReusedConnection:
        case When::anotherApplicationRegistersFirst:
            return question == 0 ? Expect::untoldAtTheNewBusBound : Expect::focused;
        case When::registryNeverLists:
            // The paste's own question waits once more for the process that
            // the first did not see register; then the bus has settled.
            return question <= 1 ? Expect::untoldAtTheNewBusBound : Expect::untoldAtOnce;
        case When::programsOwnWindowInFront:
            return Expect::untoldAtOnce;
        }
        return Expect::focused;
    };

    bool firstRow = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.when) + ", " + row.element.name.toStdString());
        if (!firstRow) {
            endSession();
            startSession();
        }
        firstRow = false;
        InstalledTestClock time;
        const bool held
            = row.interleaving == When::laterQuestionOnTheReusedConnection
            || row.interleaving == When::anotherApplicationRegistersFirst;

        if (row.interleaving == When::anotherApplicationRegistersFirst) {
            launch(another, true);
            ASSERT_FALSE(HasFatalFailure());
        }
        startWindow(row.interleaving != When::registryNeverLists);
        ASSERT_FALSE(HasFatalFailure());
        focus(row.element.name);
        ASSERT_FALSE(HasFatalFailure());
        if (row.interleaving == When::afterTheRegistryListed
            || row.interleaving == When::programsOwnWindowInFront) {
            AtSpiAccessibilityFocus bus(*session);
            ASSERT_TRUE(waitFor([&] {
                const auto focused = settle(bus.focusedElement(windowProcess)).value_or(std::nullopt);
                return focused && focused->role == row.element.role;
            })) << "the registry lists the window";
        }
        QLineEdit own;
        if (row.interleaving == When::programsOwnWindowInFront) {
            own.show();
            own.activateWindow();
            ASSERT_TRUE(waitFor([] {
                const auto app = X11Workspace::frontmostApplication();
                return app && app->processId == QCoreApplication::applicationPid();
            })) << "the program's own window is active";
        }

        auto notedFocus = std::make_unique<NotedFocus>(std::make_unique<AtSpiAccessibilityFocus>(*session));
        NotedFocus* noted = notedFocus.get();
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [noted] { ++noted->ticks; });
        ticker.start(5);
        if (held) {
            ::kill(pid_t(windowProcess), SIGSTOP);
            noted->beforeQuestion = [process = windowProcess](std::size_t index) {
                if (index == 1)
                    ::kill(pid_t(process), SIGCONT);
            };
        }
        TextInjectionService injection(std::move(notedFocus));
        Clipboard::setText(QStringLiteral("copied before"));
        const qsizetype mark = logFileContents().size();

        // Between questions the clock moves by the typing pauses. A question
        // that is to run out of time gets the clock moved on by a stride,
        // again and again, once the main thread has run during it, and on a
        // new bus once the question has started the registry (it knows the
        // bus is new by then) and, where another application registers
        // first, the registry lists that application.
        bool registryStarted = false;
        const auto step = [&] {
            if (!noted->pending) {
                time.clock.advance(TextInjectionService::typingPause);
                return;
            }
            const std::size_t question = noted->asked.size() - 1;
            const Expect expect = expected(row.interleaving, question);
            if (expect != Expect::untoldAtTheNewBusBound || noted->ticksOfThePendingQuestion() < ticksWhileWaiting)
                return;
            if (expect == Expect::untoldAtTheNewBusBound && !registryStarted && !(registryStarted = registryRuns()))
                return;
            if (row.interleaving == When::anotherApplicationRegistersFirst && question == 0 && registryCount() < 1)
                return;
            // Up to the end of its wait for the listing; what it asks after
            // that (whether the process is on the bus) is answered with the
            // clock standing still.
            if (noted->runningFor() >= Clock::Duration(AtSpiAccessibilityFocus::newBusBound))
                return;
            time.clock.advance(stride);
        };

        // The stop road: is a text field focused, then the paste; then a
        // typing run. The paste is let land before the typing run.
        const std::optional<bool> textField = settle(injection.hasFocusedTextField(), step);
        ASSERT_TRUE(textField) << "the first question did not end";
        const auto pasted = settle(insertionError(injection, InjectionMode::paste), step);
        ASSERT_TRUE(pasted) << "the paste did not end";
        const bool inFront = row.interleaving != When::programsOwnWindowInFront;
        const bool refused = row.element.role == password.role && row.interleaving != When::registryNeverLists
            && inFront;
        if (inFront && row.element.textField && !refused)
            expectTexts(row.element.role == entry.role ? "texts hunter2|0" : "texts |7");
        const auto typed = settle(insertionError(injection, InjectionMode::type), step);
        ASSERT_TRUE(typed) << "the typing run did not end";

        // Each question: its answer and its cost. The paste asks only after a
        // wait on the new bus that did not see the process.
        ASSERT_EQ(noted->asked.size(), held || row.interleaving == When::registryNeverLists ? 3u : 2u);
        for (std::size_t i = 0; i < noted->asked.size(); ++i) {
            SCOPED_TRACE("question " + std::to_string(i + 1));
            const Asked& question = noted->asked[i];
            switch (expected(row.interleaving, i)) {
            case Expect::focused:
                EXPECT_TRUE(question.answer && question.answer->role == row.element.role)
                    << "not the focused element: role "
                    << (question.answer ? int(question.answer->role) : -1);
                break;
            case Expect::untoldAtTheNewBusBound:
                EXPECT_FALSE(question.answer);
                EXPECT_FALSE(question.onTheBus) << "a window held before it reached the bus taken for one on it";
                EXPECT_GT(question.elapsed, stride) << "the new bus's applications were not waited for";
                EXPECT_LE(question.elapsed, AtSpiAccessibilityFocus::newBusBound);
                EXPECT_GE(question.ticks, ticksWhileWaiting) << "the main thread was held during the question";
                break;
            case Expect::untoldAtOnce:
                EXPECT_FALSE(question.answer);
                EXPECT_FALSE(question.onTheBus);
                EXPECT_EQ(question.elapsed, 0ms);
                break;
            }
        }

        // What the road made of the answers.
        const bool firstAnswered = noted->asked[0].answer.has_value();
        EXPECT_EQ(*textField, firstAnswered ? row.element.textField : true);
        EXPECT_EQ(logFileContents().mid(mark).contains("🔍 Can't get focused element in "), !firstAnswered);
        if (refused) {
            EXPECT_EQ(*pasted, TextInjectionError::secureInputEnabled) << "the password field was pasted into";
            EXPECT_EQ(*typed, TextInjectionError::secureInputEnabled) << "the password field was typed into";
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
            expectTexts("texts |0");
        } else {
            EXPECT_EQ(*pasted, std::nullopt);
            EXPECT_EQ(*typed, std::nullopt);
            // A text field gets the text twice (pasted, then typed); a button
            // takes none of it. The password field of a window that tells
            // nobody what has its focus takes it as a text field would.
            if (inFront)
                expectTexts(row.element.role == entry.role ? "texts hunter2hunter2|0"
                                : row.element.textField  ? "texts |14"
                                                         : "texts |0");
        }

        if (row.interleaving == When::afterTheRegistryListed) {
            // The window goes. Once the registry lists nothing, a question
            // without a process in front takes that for the answer at once:
            // the registry has listed an application before. Also on a
            // connection opened after it.
            quit(window);
            ASSERT_TRUE(waitFor([&] { return registryCount() == 0; }, 10000));
            AtSpiAccessibilityFocus later(*session);
            for (AccessibilityFocus* bus :
                 {static_cast<AccessibilityFocus*>(noted), static_cast<AccessibilityFocus*>(&later)}) {
                const Clock::TimePoint before = time.clock.now();
                const auto answer = settle(bus->focusedElement(0));
                ASSERT_TRUE(answer) << "a registry that listed before was waited for";
                EXPECT_FALSE(*answer);
                EXPECT_EQ(time.clock.now(), before);
            }
        }
    }
}

// Processes that keep every core they get busy while they live, as a build
// beside the program does; each ends on its own after a minute at most, also
// when the test does not end them.
class BusyLoops {
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto& loop = m_loops.emplace_back(std::make_unique<QProcess>());
            loop->start(QStringLiteral("/bin/bash"),
                        {QStringLiteral("-c"), QStringLiteral("while [ $SECONDS -lt 60 ]; do :; done")});
        }
    }
    ~BusyLoops()
    {
        for (auto& loop : m_loops) {
            loop->kill();
            loop->waitForFinished(5000);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<std::unique_ptr<QProcess>> m_loops;
};

// Holds: on the real clock with the program's own budget, on a busy machine,
// on a bus that the program's first question starts, a focused password
// field whose application registers late (held here for a second, as a
// loaded machine holds it) is not pasted into, alone or behind another
// application that registers first; the paste takes the first question's
// answer. A window that never registers costs the first question no more
// than the new bus's bound, and the paste's question after it no more than
// that bound again (it waits once more for the process that the first did
// not see register); its text is pasted, as it is not on the bus.
TEST_F(TextInjectionAccessibilityTest, OnTheRealClockAPasswordFieldRegisteringLateOnANewBusIsRefused)
{
    using namespace std::chrono;
    const milliseconds held {1000};
    const milliseconds slack {3000}; // for a question that runs out of time on a loaded machine
    struct Row {
        const char* name;
        bool another;
        bool registers;
    };
    const Row rows[] = {
        {"alone", false, true},
        {"another application registers first", true, true},
        {"never registers", false, false},
    };
    BusyLoops busy(4);
    bool firstRow = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!firstRow) {
            endSession();
            startSession();
        }
        firstRow = false;
        if (row.another) {
            launch(another, true);
            ASSERT_FALSE(HasFatalFailure());
        }
        startWindow(row.registers);
        ASSERT_FALSE(HasFatalFailure());
        focus("password");
        ASSERT_FALSE(HasFatalFailure());

        auto notedFocus = std::make_unique<NotedFocus>(std::make_unique<AtSpiAccessibilityFocus>(*session));
        NotedFocus* noted = notedFocus.get();
        QTimer resume;
        resume.setSingleShot(true);
        resume.setTimerType(Qt::PreciseTimer);
        QObject::connect(&resume, &QTimer::timeout, [process = windowProcess] { ::kill(pid_t(process), SIGCONT); });
        if (row.registers) {
            ::kill(pid_t(windowProcess), SIGSTOP);
            noted->beforeQuestion = [&resume, held](std::size_t index) {
                if (index == 0)
                    resume.start(held);
            };
        }
        TextInjectionService injection(std::move(notedFocus));
        Clipboard::setText(QStringLiteral("copied before"));

        const auto pasted = settle(stopRoad(injection));
        ASSERT_TRUE(pasted) << "the stop road did not end";
        ::kill(pid_t(windowProcess), SIGCONT);
        ASSERT_EQ(noted->asked.size(), row.registers ? 1u : 2u);
        const Asked& first = noted->asked[0];
        if (row.registers) {
            EXPECT_TRUE(first.answer && first.answer->role == AccessibleElement::rolePasswordText)
                << "the late application was not waited for: role " << (first.answer ? int(first.answer->role) : -1)
                << " after " << first.elapsed.count() << " ms";
            EXPECT_GE(first.elapsed, held - 10ms) << "told before the application ran again";
            EXPECT_EQ(*pasted, TextInjectionError::secureInputEnabled) << "the password field was pasted into";
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
            expectTexts("texts |0");
        } else {
            const Asked& second = noted->asked[1];
            EXPECT_FALSE(first.answer);
            EXPECT_GT(first.elapsed, held) << "the new bus's applications were not waited for";
            EXPECT_LE(first.elapsed, AtSpiAccessibilityFocus::newBusBound + slack);
            EXPECT_FALSE(second.answer);
            EXPECT_FALSE(second.onTheBus);
            EXPECT_LE(second.elapsed, AtSpiAccessibilityFocus::newBusBound + slack)
                << "the process was waited for longer than a new bus's bound";
            EXPECT_EQ(*pasted, std::nullopt);
            expectTexts("texts |7");
        }
    }
}

// Holds: on the real clock, a focused password field is never pasted into,
// on a bus that the program's first question starts and on one that has
// settled, whether its application answers at once, late (held for a second
// from the first question's start) or not at all through the first question
// (held until the first question has ended), on a quiet machine and beside
// eight busy loops per core. Where the application's answer comes in time
// the paste is refused for the password field; where it does not, the
// application is on the bus all the same and the paste is refused for want
// of an answer. A text field in the same window, on a quiet machine, is
// pasted into: a refusal there fails. Each row prints its questions' times
// and outcome.
TEST_F(TextInjectionAccessibilityTest, OnTheRealClockAFocusedPasswordFieldIsNeverPasted)
{
    using namespace std::chrono;
    enum class Holding { none, late, frozenThroughTheFirstQuestion };
    struct Row {
        bool newBus;
        Holding holding;
        bool busy;
        const char* element;
    };
    std::vector<Row> rows;
    for (const bool newBus : {true, false})
        for (const Holding holding : {Holding::none, Holding::late, Holding::frozenThroughTheFirstQuestion})
            for (const bool busy : {false, true})
                rows.push_back({newBus, holding, busy, "password"});
    rows.push_back({true, Holding::none, false, "entry"});
    rows.push_back({false, Holding::none, false, "entry"});
    const char* const holdings[] = {"at once", "late", "frozen through the first question"};
    const milliseconds held {1000};
    const milliseconds slack {3000};
    // Eight busy loops on every core; the loops end with the row.
    const int loops = 8 * qMax(1, QThread::idealThreadCount());

    bool firstRow = true;
    for (const Row& row : rows) {
        const bool password = QByteArray(row.element) == "password";
        const std::string name = std::string(row.newBus ? "new bus, " : "settled bus, ")
            + holdings[int(row.holding)] + (row.busy ? ", busy, " : ", quiet, ") + row.element;
        SCOPED_TRACE(name);
        if (!firstRow) {
            endSession();
            startSession();
        }
        firstRow = false;
        if (!row.newBus) {
            accessibilityBus = sessionBus->accessibilityBusAddress();
            ASSERT_FALSE(accessibilityBus.isEmpty());
        }
        startWindow();
        ASSERT_FALSE(HasFatalFailure());
        focus(row.element);
        ASSERT_FALSE(HasFatalFailure());
        if (!row.newBus) {
            // Listed, and then older than a new bus's bound.
            expectFocusedRole(password ? AccessibleElement::rolePasswordText : AccessibleElement::roleText);
            waitFor([] { return false; }, int(AtSpiAccessibilityFocus::newBusBound.count()) + 500);
        }

        auto notedFocus = std::make_unique<NotedFocus>(std::make_unique<AtSpiAccessibilityFocus>(*session));
        NotedFocus* noted = notedFocus.get();
        QTimer resume;
        resume.setSingleShot(true);
        resume.setTimerType(Qt::PreciseTimer);
        const qint64 process = windowProcess;
        QObject::connect(&resume, &QTimer::timeout, [process] { ::kill(pid_t(process), SIGCONT); });
        if (row.holding != Holding::none) {
            ::kill(pid_t(process), SIGSTOP);
            if (row.holding == Holding::late)
                noted->beforeQuestion = [&resume, held](std::size_t index) {
                    if (index == 0)
                        resume.start(held);
                };
            else
                noted->afterQuestion = [process](std::size_t index) {
                    if (index == 0)
                        ::kill(pid_t(process), SIGCONT);
                };
        }
        TextInjectionService injection(std::move(notedFocus));
        Clipboard::setText(QStringLiteral("copied before"));

        std::optional<std::optional<TextInjectionError::Kind>> pasted;
        {
            std::optional<BusyLoops> busy;
            if (row.busy)
                busy.emplace(loops);
            // The stop road: is a text field focused, then the paste.
            pasted = settle(stopRoad(injection));
            ::kill(pid_t(process), SIGCONT);
        }
        ASSERT_TRUE(pasted) << "the paste did not end";
        // The paste takes the first question's answer, unless that was a
        // wait on the new bus that did not see the held process register.
        ASSERT_GE(noted->asked.size(), 1u);
        ASSERT_LE(noted->asked.size(), 2u);
        std::string questions;
        for (const Asked& question : noted->asked)
            questions += std::to_string(question.elapsed.count()) + " ms ("
                + (question.answer ? "told" : question.onTheBus ? "on the bus, not told" : "not on the bus") + "), ";
        std::printf("[ row ] %s: %s%s\n", name.c_str(), questions.c_str(),
                    !*pasted ? "pasted"
                        : **pasted == TextInjectionError::secureInputEnabled ? "refused: password field"
                                                                                : "refused: not told");
        if (noted->asked.size() == 2) {
            // Or a test process starved for longer than the answer is taken.
            EXPECT_TRUE((row.newBus && row.holding == Holding::frozenThroughTheFirstQuestion)
                        || noted->asked[1].startedAt - noted->asked[0].endedAt > TextInjectionService::answerReuse)
                << "the paste asked again after a final answer";
            // A starved test process runs its timers late.
            EXPECT_LE(noted->asked[1].elapsed,
                      AtSpiAccessibilityFocus::newBusBound + AtSpiAccessibilityFocus::answerBound + slack)
                << "the paste's question ran past its bound";
        }
        if (password) {
            ASSERT_TRUE(*pasted) << "the password field was pasted into";
            EXPECT_TRUE(**pasted == TextInjectionError::secureInputEnabled
                        || **pasted == TextInjectionError::focusNotTold);
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
            expectTexts("texts |0");
        } else {
            EXPECT_EQ(*pasted, std::nullopt) << "an ordinary field was refused";
            expectTexts("texts hunter2|0");
        }
    }
}

// Holds: on the real clock, on a settled bus, the stop road asks the bus
// once (is a text field focused?) and the paste takes that answer. A window
// that is not on the bus is answered at once, without a wait for the
// registry to list it: the time from the stop road's question to the paste
// keys stays below the quarter second that a single such wait cost before.
// Both windows read the pasted text, and the paste counts as taken. Each row
// prints the question's time, the time to the paste keys and to the text in
// the field.
TEST_F(TextInjectionAccessibilityTest, OnTheRealClockTheStopAsksOnceAndAWindowOffTheBusIsNotWaitedFor)
{
    using namespace std::chrono;
    const milliseconds beforeThePasteBound {250};
    accessibilityBus = sessionBus->accessibilityBusAddress();
    ASSERT_FALSE(accessibilityBus.isEmpty());
    QElapsedTimer sinceTheBusStarted;
    sinceTheBusStarted.start();
    for (const bool onTheBus : {true, false}) {
        const char* name = onTheBus ? "on the bus" : "not on the bus";
        SCOPED_TRACE(name);
        quit(window);
        startWindow(onTheBus);
        ASSERT_FALSE(HasFatalFailure());
        focus("entry");
        ASSERT_FALSE(HasFatalFailure());
        if (onTheBus)
            expectFocusedRole(AccessibleElement::roleText);
        // Older than a new bus's bound.
        waitFor([&] { return sinceTheBusStarted.elapsed() > AtSpiAccessibilityFocus::newBusBound.count() + 500; },
                int(AtSpiAccessibilityFocus::newBusBound.count()) + 1000);

        auto notedFocus = std::make_unique<NotedFocus>(std::make_unique<AtSpiAccessibilityFocus>(*session));
        NotedFocus* noted = notedFocus.get();
        TextInjectionService injection(std::move(notedFocus));
        Clipboard::setText(QStringLiteral("copied before"));

        QElapsedTimer stop;
        stop.start();
        const auto pasted = settle(stopRoad(injection));
        const qint64 toThePaste = stop.elapsed();
        ASSERT_TRUE(pasted) << "the stop road did not end";
        EXPECT_EQ(*pasted, std::nullopt);
        const auto receipt = settle(injection.insertionReceipt());
        const qint64 toTheText = stop.elapsed();
        expectTexts("texts hunter2|0");
        EXPECT_EQ(receipt, InsertionReceipt::taken) << "the window's read of the paste was not seen";

        ASSERT_EQ(noted->asked.size(), 1u) << "the stop asked the bus more than once";
        const Asked& question = noted->asked[0];
        if (onTheBus) {
            EXPECT_TRUE(question.answer && question.answer->role == AccessibleElement::roleText);
        } else {
            EXPECT_FALSE(question.answer);
            EXPECT_FALSE(question.onTheBus);
            EXPECT_LT(milliseconds(toThePaste), beforeThePasteBound) << "the window off the bus was waited for";
        }
        std::printf("[ row ] %s: question %d ms, to the paste keys %lld ms, to the text read %lld ms\n", name,
                    int(question.elapsed.count()), static_cast<long long>(toThePaste),
                    static_cast<long long>(toTheText));
    }
}

} // namespace
