// What the text insertion makes of the focused element the accessibility bus
// reports: whether it is a text field, and whether a password field stops the
// insertion. The bus is the in-memory twin here.
#include "Async/Clock.h"
#include "Platform/Accessibility/AtSpiAccessibilityFocus.h"
#include "Platform/Accessibility/InMemoryAccessibilityFocus.h"
#include "Platform/Input/Clipboard.h"
#include "Services/Logging/LoggingService.h"
#include "Services/TextInjection/TextInjectionService.h"
#include "support/RunTask.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <gtest/gtest.h>

namespace {

QByteArray logFileContents()
{
    LoggingService::shared().flush();
    QFile file(LoggingService::defaultLogFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The log written since the mark was taken.
struct LogMark {
    qsizetype start = logFileContents().size();
    QString since() const { return QString::fromUtf8(logFileContents().mid(start)); }
};

AccessibleElement element(quint32 role, const char* roleName)
{
    AccessibleElement e;
    e.role = role;
    e.roleName = QString::fromLatin1(roleName);
    return e;
}

class TextInjectionFocusTest : public testing::Test {
protected:
    TextInjectionFocusTest()
    {
        auto twin = std::make_unique<InMemoryAccessibilityFocus>();
        focus = twin.get();
        service = std::make_unique<TextInjectionService>(std::move(twin));
    }

    InMemoryAccessibilityFocus* focus;
    std::unique_ptr<TextInjectionService> service;
};

TEST_F(TextInjectionFocusTest, TheFocusedRoleAndItsTextSignsTellATextField)
{
    const auto with = [](AccessibleElement e, auto change) {
        change(e);
        return e;
    };
    const auto none = [](AccessibleElement&) {};
    struct Case {
        const char* what;
        std::optional<AccessibleElement> focused;
        bool textField;
        const char* logged; // nullptr: no log line
    };
    const Case cases[] = {
        {"no element", std::nullopt, true, "🔍 Can't get focused element in ? — assuming text field"},
        {"entry", element(AccessibleElement::roleEntry, "entry"), true, nullptr},
        {"text", element(AccessibleElement::roleText, "text"), true, nullptr},
        {"password text", element(AccessibleElement::rolePasswordText, "password text"), true, nullptr},
        {"combo box", element(AccessibleElement::roleComboBox, "combo box"), true, nullptr},
        {"terminal", element(AccessibleElement::roleTerminal, "terminal"), true, nullptr},
        {"document text", element(AccessibleElement::roleDocumentText, "document text"), true, nullptr},
        {"push button", element(AccessibleElement::rolePushButton, "push button"), false,
         "🔍 Focused role=push button — no text field"},
        {"menu item", element(AccessibleElement::roleMenuItem, "menu item"), false,
         "🔍 Focused role=menu item — no text field"},
        {"tree table", element(AccessibleElement::roleTreeTable, "tree table"), false,
         "🔍 Focused role=tree table — no text field"},
        {"label", element(AccessibleElement::roleLabel, "label"), false, "🔍 Focused role=label — no text field"},
        // Text signs come before the list of roles that take no text.
        {"label reporting characters",
         with(element(AccessibleElement::roleLabel, "label"), [](auto& e) { e.hasText = true; }), true, nullptr},
        {"editable table cell list",
         with(element(AccessibleElement::roleList, "list"), [](auto& e) { e.editable = true; }), true, nullptr},
        {"button with editable text",
         with(element(AccessibleElement::rolePushButton, "push button"), [](auto& e) { e.hasEditableText = true; }),
         true, nullptr},
        {"a role in neither list", with(element(39, "panel"), none), true,
         "🔍 Focused role=panel — assuming text field"},
        {"unreadable role", element(AccessibleElement::roleInvalid, ""), true,
         "🔍 Focused role= — assuming text field"},
    };
    for (const Case& c : cases) {
        focus->element = c.focused;
        const LogMark mark;
        EXPECT_EQ(runTask(service->hasFocusedTextField()).value, c.textField) << c.what;
        const QString logged = mark.since();
        if (c.logged) {
            EXPECT_TRUE(logged.contains(QString::fromUtf8(c.logged))) << c.what << ": " << logged.toStdString();
            EXPECT_TRUE(logged.contains(QStringLiteral("DEBUG"))) << c.what;
        } else {
            EXPECT_FALSE(logged.contains(QStringLiteral("TextInjection"))) << c.what << ": " << logged.toStdString();
        }
    }
}

// A focused password field stops both kinds of insertion before anything is
// touched: the clipboard keeps its text, no key is sent (offscreen there is
// no display, so an attempt would fail for want of one), and each insertion
// asks anew.
TEST_F(TextInjectionFocusTest, AFocusedPasswordFieldStopsEveryInsertionAndLeavesTheClipboard)
{
    TestClock clock;
    Clock::setShared(&clock);
    Clipboard::setText(QStringLiteral("copied before"));
    const auto outcome = [this](InjectionMode mode) -> std::optional<TextInjectionError::Kind> {
        std::optional<TextInjectionError::Kind> kind;
        bool done = false;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await service->inject(QStringLiteral("secret words"), mode, true);
            } catch (const TextInjectionError& e) {
                kind = e.kind();
            }
            done = true;
        };
        auto task = run();
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        return kind;
    };

    focus->element = element(AccessibleElement::rolePasswordText, "password text");
    for (const auto mode : {InjectionMode::paste, InjectionMode::type}) {
        const LogMark mark;
        const int asked = focus->queryCount;
        EXPECT_EQ(outcome(mode), TextInjectionError::secureInputEnabled) << injectionModeName(mode).toStdString();
        EXPECT_GT(focus->queryCount, asked);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
        EXPECT_TRUE(mark.since().contains(mode == InjectionMode::paste
                                              ? QStringLiteral("🔒 Secure Input enabled — cannot paste")
                                              : QStringLiteral("🔒 Secure Input enabled — cannot type-inject")));
    }
    // The password field still answers as a text field. The focus moves on
    // later than an insertion would take that answer as its own.
    EXPECT_EQ(runTask(service->hasFocusedTextField()).value, true);
    clock.advance(TextInjectionService::answerReuse + std::chrono::milliseconds(1));

    // Focus elsewhere, or none to be told: the insertion goes ahead (and
    // fails here only for want of a display).
    for (const auto& other : {std::optional(element(AccessibleElement::roleEntry, "entry")),
                              std::optional<AccessibleElement>()}) {
        focus->element = other;
        EXPECT_EQ(outcome(InjectionMode::paste), TextInjectionError::failedToCreateEventSource);
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("secret words"));

    // An application on the bus that did not tell its focus in time may have
    // a password field focused: neither insertion goes ahead, and the
    // clipboard keeps its text. It still counts as a text field.
    Clipboard::setText(QStringLiteral("copied before"));
    focus->element.reset();
    focus->onTheBus = true;
    for (const auto mode : {InjectionMode::paste, InjectionMode::type}) {
        const LogMark mark;
        EXPECT_EQ(outcome(mode), TextInjectionError::focusNotTold) << injectionModeName(mode).toStdString();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied before"));
        EXPECT_TRUE(mark.since().contains(QStringLiteral("🔒 Focused element not told in time — cannot ")));
    }
    EXPECT_EQ(runTask(service->hasFocusedTextField()).value, true);
    Clock::setShared(nullptr);
}

// Holds: the stop road's question (is a text field focused?) is the paste's
// own check when the paste follows it at once: the bus is asked once per
// stop, and a password field found by it refuses the paste. An answer is
// taken once, only within answerReuse, and not when the process may still
// register on a new bus; otherwise the insertion asks anew.
TEST_F(TextInjectionFocusTest, TheStopsQuestionIsThePastesCheck)
{
    TestClock clock;
    Clock::setShared(&clock);
    const AccessibleElement entry = element(AccessibleElement::roleEntry, "entry");
    const AccessibleElement password = element(AccessibleElement::rolePasswordText, "password text");
    const auto outcome = [this](InjectionMode mode) -> std::optional<TextInjectionError::Kind> {
        std::optional<TextInjectionError::Kind> kind;
        bool done = false;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await service->inject(QStringLiteral("words"), mode, false);
            } catch (const TextInjectionError& e) {
                kind = e.kind();
            }
            done = true;
        };
        auto task = run();
        for (int turn = 0; turn < 400 && !done; ++turn)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        EXPECT_TRUE(done);
        return kind;
    };
    // Offscreen there is no display: a paste that goes ahead fails for want
    // of one, after its check.
    const auto wentAhead = std::optional(TextInjectionError::failedToCreateEventSource);
    struct Row {
        const char* name;
        AccessibleElement atTheQuestion;
        AccessibleElement atThePaste;
        std::chrono::milliseconds between;
        bool mayRegisterLater;
        std::optional<TextInjectionError::Kind> pasted;
        int questions;
    };
    using namespace std::chrono_literals;
    const Row rows[] = {
        {"a text field, pasted at once", entry, entry, 0ms, false, wentAhead, 1},
        {"a password field, pasted at once", password, password, 0ms, false, TextInjectionError::secureInputEnabled, 1},
        {"focus moved within the reuse: the question's answer stands", entry, password, TextInjectionService::answerReuse, false,
         wentAhead, 1},
        {"a password field focused after the reuse", entry, password, TextInjectionService::answerReuse + 1ms,
         false, TextInjectionError::secureInputEnabled, 2},
        {"a process that may still register", entry, password, 0ms, true, TextInjectionError::secureInputEnabled,
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        focus->queryCount = 0;
        focus->element = row.atTheQuestion;
        focus->mayRegisterLater = row.mayRegisterLater;
        EXPECT_EQ(runTask(service->hasFocusedTextField()).value, true);
        clock.advance(row.between);
        focus->element = row.atThePaste;
        EXPECT_EQ(outcome(InjectionMode::paste), row.pasted);
        EXPECT_EQ(focus->queryCount, row.questions);
        // The answer serves one insertion: the next one asks.
        EXPECT_EQ(outcome(InjectionMode::type), row.atThePaste.role == AccessibleElement::rolePasswordText
                                                      ? std::optional(TextInjectionError::secureInputEnabled)
                                                      : wentAhead);
        EXPECT_EQ(focus->queryCount, row.questions + 1);
    }
    Clock::setShared(nullptr);
}

} // namespace

// No accessibility bus at all: the answers are the defaults (a text field,
// secure input off), at once.
TEST(TextInjectionNoAccessibilityBusTest, AnswersTheDefaultsWithinTheBound)
{
    const QString name = QStringLiteral("no-accessibility-bus");
    {
        const QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name);
        ASSERT_FALSE(nowhere.isConnected());
        qunsetenv("AT_SPI_BUS_ADDRESS");
        TextInjectionService service(std::make_unique<AtSpiAccessibilityFocus>(nowhere));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(runTask(service.hasFocusedTextField()).value, true);
        EXPECT_EQ(runTask(service.isSecureEventInputEnabled()).value, false);
        EXPECT_LT(timer.elapsed(), 500);
    }
    QDBusConnection::disconnectFromBus(name);
}
