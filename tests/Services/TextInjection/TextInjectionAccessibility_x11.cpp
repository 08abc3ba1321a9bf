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
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <functional>
#include <sys/types.h>
#include <thread>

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

// One question to the bus: its answer and how long it took.
struct Asked {
    std::optional<AccessibleElement> answer;
    qint64 elapsedMs = 0;
};

// Asks the real bus and notes every question the text insertion asks of it.
class NotedFocus : public AccessibilityFocus {
public:
    NotedFocus(std::unique_ptr<AccessibilityFocus> bus, std::vector<Asked>& asked)
        : m_bus(std::move(bus))
        , m_asked(asked)
    {
    }

    std::optional<AccessibleElement> focusedElement(qint64 processId) override
    {
        if (beforeQuestion)
            beforeQuestion(m_asked.size());
        QElapsedTimer timer;
        timer.start();
        auto answer = m_bus->focusedElement(processId);
        m_asked.push_back({answer, timer.elapsed()});
        return answer;
    }

    // Run before each question with its index (0 for the first).
    std::function<void(std::size_t)> beforeQuestion;

private:
    std::unique_ptr<AccessibilityFocus> m_bus;
    std::vector<Asked>& m_asked;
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

    // Ends the window, the session's buses and everything started on them.
    void endSession()
    {
        quitWindow();
        qunsetenv("AT_SPI_BUS_ADDRESS");
        session.reset();
        QDBusConnection::disconnectFromBus(sessionName);
        // What this test named on the root window goes with its buses.
        if (display && !rootWindowBus().isEmpty()
            && (rootWindowBus() == accessibilityBus || rootWindowBus() == leftover.address()))
            nameOnTheRootWindow({});
        accessibilityBus.clear();
        if (sessionBus)
            sessionBus->stop();
    }

    // Ends the window's process (going on first if it was held).
    void quitWindow()
    {
        if (window.state() != QProcess::NotRunning) {
            ::kill(pid_t(window.processId()), SIGCONT);
            window.write("quit\n");
            if (!window.waitForFinished(10000)) {
                window.kill();
                window.waitForFinished(5000);
            }
        }
        windowProcess = 0;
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

    // Whether the session's accessibility registry lists no application, as
    // the registry itself answers.
    bool registryListsNothing()
    {
        const QString name = QStringLiteral("accessibility-test-registry");
        bool empty = false;
        {
            const QDBusConnection bus = QDBusConnection::connectToBus(sessionBus->accessibilityBusAddress(), name);
            QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"),
                QStringLiteral("/org/a11y/atspi/accessible/root"), QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"));
            get << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("ChildCount");
            const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
            empty = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                && reply.arguments().constFirst().value<QDBusVariant>().variant().toInt() == 0;
        }
        QDBusConnection::disconnectFromBus(name);
        return empty;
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

    QString sessionName;
    int sessions = 0;
    Display* display = nullptr;
    TestWindowManager wm;
    std::unique_ptr<TestSessionBus> sessionBus;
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
    accessibilityBus = sessionBus->accessibilityBusAddress();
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

// The rule: on a bus whose registry has not listed an application yet, no
// question takes the empty list as its answer while its budget lasts, and a
// focused password field is neither pasted into nor typed into. Each question
// costs at most its one budget, also on a desktop whose applications never
// register. The questions have the program's own budget, and the stop road
// asks them in its order: whether a text field has the focus, then the
// paste's own check; a typing run asks once more.
TEST_F(TextInjectionAccessibilityTest, APasswordFieldIsNeverInsertedIntoWhileTheRegistryFillsUp)
{
    using namespace std::chrono;
    const qint64 budget = duration_cast<milliseconds>(AtSpiAccessibilityFocus::defaultBudget).count();
    // How much later than its budget a question may end on a busy machine.
    const qint64 slack = budget;
    // A question that looked until its budget ran out ends at most this much before it.
    const qint64 pollTolerance = 30;
    // How far into the paste's own check the window of the reused-connection
    // rows comes back and registers: well before the end of its budget, long
    // after its first look at the registry.
    const auto resumeAfter = 100ms;

    enum class When {
        // The stop road's first question starts the bus; the window, already
        // running, registers once it sees the bus.
        firstQuestionOnAFreshBus,
        // The window is held while the first question starts the bus and ends
        // with nothing listed, and goes on only during the paste's own check,
        // which reuses the first question's connection.
        laterQuestionOnTheReusedConnection,
        // The registry has listed the window before the road's first question.
        afterTheRegistryListed,
        // The window never registers.
        registryNeverLists,
    };
    enum class Expect {
        answered, // the focused element
        answeredOrWholeBudget, // the focused element, or nothing once the budget ran out
        untoldAfterWholeBudget, // nothing, once the budget ran out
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
    for (const auto& [name, when] : {std::pair {"first question on a fresh bus", When::firstQuestionOnAFreshBus},
             std::pair {"later question on the reused connection", When::laterQuestionOnTheReusedConnection},
             std::pair {"after the registry listed", When::afterTheRegistryListed},
             std::pair {"registry never lists", When::registryNeverLists}})
        for (const Element& element : {password, entry, button})
            rows.push_back({name, when, element});

    bool firstRow = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.when) + ", " + row.element.name.toStdString());
        if (!firstRow) {
            endSession();
            startSession();
        }
        firstRow = false;
        const bool isPassword = row.element.role == password.role;

        startWindow(row.interleaving != When::registryNeverLists);
        ASSERT_FALSE(HasFatalFailure());
        focus(row.element.name);
        ASSERT_FALSE(HasFatalFailure());
        if (row.interleaving == When::afterTheRegistryListed) {
            AtSpiAccessibilityFocus bus(*session, 10s);
            ASSERT_TRUE(waitFor([&] {
                const auto focused = bus.focusedElement(windowProcess);
                return focused && focused->role == row.element.role;
            })) << "the registry lists the window";
        }

        std::vector<Asked> asked;
        auto notedFocus = std::make_unique<NotedFocus>(std::make_unique<AtSpiAccessibilityFocus>(*session), asked);
        NotedFocus* noted = notedFocus.get();
        std::thread resume;
        if (row.interleaving == When::laterQuestionOnTheReusedConnection) {
            ::kill(pid_t(windowProcess), SIGSTOP);
            noted->beforeQuestion = [&, process = windowProcess](std::size_t index) {
                if (index == 1)
                    resume = std::thread([process, resumeAfter] {
                        std::this_thread::sleep_for(resumeAfter);
                        ::kill(pid_t(process), SIGCONT);
                    });
            };
        }
        TextInjectionService injection(std::move(notedFocus));
        Clipboard::setText(QStringLiteral("copied before"));
        const qsizetype mark = logFileContents().size();

        // The stop road: is a text field focused, then the paste; then a
        // typing run. The paste is let land before the typing run: the window
        // reads it from this process, which a question to the window holds up.
        const bool textField = injection.hasFocusedTextField();
        std::optional<TextInjectionError::Kind> pasted;
        std::optional<TextInjectionError::Kind> typed;
        const auto texts = [&](const QByteArray& expected) {
            QByteArray answer;
            EXPECT_TRUE(waitFor(
                [&] {
                    window.write("texts\n");
                    answer = readAnswer("texts ");
                    return answer == expected;
                },
                5000))
                << answer.constData();
        };
        const bool insert = !(row.interleaving == When::registryNeverLists && isPassword);
        if (insert) {
            pasted = injectionError(injection, InjectionMode::paste);
            if (resume.joinable())
                resume.join();
            if (row.element.role == entry.role && !pasted)
                texts("texts hunter2|0");
            typed = injectionError(injection, InjectionMode::type);
        } else {
            // The window tells nobody what has its focus: its password field
            // cannot be told from a text field, and an insertion goes ahead as
            // into any field that cannot be told. Only the answers here.
            EXPECT_FALSE(injection.isSecureEventInputEnabled());
        }
        if (resume.joinable())
            resume.join();

        // Each question: its answer and its cost.
        ASSERT_EQ(asked.size(), insert ? 3u : 2u);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            SCOPED_TRACE("question " + std::to_string(i + 1));
            Expect expect = Expect::answered;
            if (row.interleaving == When::registryNeverLists)
                expect = Expect::untoldAfterWholeBudget;
            else if (i == 0 && row.interleaving == When::firstQuestionOnAFreshBus)
                expect = Expect::answeredOrWholeBudget;
            else if (i == 0 && row.interleaving == When::laterQuestionOnTheReusedConnection)
                expect = Expect::untoldAfterWholeBudget;
            const Asked& question = asked[i];
            if (question.answer) {
                EXPECT_EQ(question.answer->role, row.element.role) << "a wrong element";
            }
            if (expect == Expect::answered) {
                EXPECT_TRUE(question.answer) << "not answered within " << budget << " ms";
            }
            if (expect == Expect::untoldAfterWholeBudget) {
                EXPECT_FALSE(question.answer);
            }
            if (!question.answer) {
                EXPECT_GE(question.elapsedMs, budget - pollTolerance) << "an empty list taken for the answer";
            }
            EXPECT_LE(question.elapsedMs, budget + slack) << "more than one budget";
        }

        // What the road made of the answers.
        const bool firstAnswered = asked[0].answer.has_value();
        EXPECT_EQ(textField, firstAnswered ? row.element.textField : true);
        EXPECT_EQ(logFileContents().mid(mark).contains("🔍 Can't get focused element in "), !firstAnswered);
        if (isPassword && insert) {
            EXPECT_EQ(pasted, TextInjectionError::secureInputEnabled) << "the password field was pasted into";
            EXPECT_EQ(typed, TextInjectionError::secureInputEnabled) << "the password field was typed into";
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
            texts("texts |0");
        } else if (insert) {
            EXPECT_EQ(pasted, std::nullopt);
            EXPECT_EQ(typed, std::nullopt);
            // The text field gets the text twice (pasted, then typed); a
            // button takes none of it.
            texts(row.element.role == entry.role ? "texts hunter2hunter2|0" : "texts |0");
        }

        if (row.interleaving == When::afterTheRegistryListed) {
            // The window goes. Once the registry lists nothing, a question
            // takes that for the answer at once: the registry has listed an
            // application before. Also on a connection opened after it.
            quitWindow();
            ASSERT_TRUE(waitFor([&] { return registryListsNothing(); }, 10000));
            AtSpiAccessibilityFocus later(*session);
            for (AccessibilityFocus* bus :
                {static_cast<AccessibilityFocus*>(noted), static_cast<AccessibilityFocus*>(&later)}) {
                QElapsedTimer timer;
                timer.start();
                EXPECT_FALSE(bus->focusedElement(0));
                EXPECT_LT(timer.elapsed(), budget / 2) << "a registry that listed before was asked again";
            }
        }
    }
}

} // namespace
