// Text insertion into a real xterm on the test display, with a window manager
// that gives it the focus. A stock xterm binds no key to the clipboard: it
// pastes the primary selection with Shift+Insert. Its shell runs cat into a
// file, in non-canonical mode, so each pasted byte reaches the file at once.
#include "Async/Clock.h"
#include "Platform/Input/Clipboard.h"
#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/TextInjection/TextInjectionService.h"
#include "support/TestWindowManager.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

// The selections must be the real X11 ones (see TextInjectionService_x11.cpp).
const bool useXcbForXterm = [] {
    if (qEnvironmentVariableIsSet("MURMELO_TEST_SERVERS_ENV") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// What another program gets when it asks for the selection's text now, on a
// connection of its own; none when nobody holds the selection or the holder
// does not answer.
std::optional<QString> selectionText(Display* display, const char* selection)
{
    const Atom name = XInternAtom(display, selection, False);
    if (XGetSelectionOwner(display, name) == None)
        return std::nullopt;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "MURMELO_XTERM_TEST", False);
    XConvertSelection(display, name, XInternAtom(display, "UTF8_STRING", False), property, window, CurrentTime);
    XFlush(display);
    std::optional<QString> text;
    bool answered = false;
    spinUntil([&] {
        XEvent event;
        while (!answered && XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            answered = true;
            if (event.xselection.property == None)
                break;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                               &remaining, &data);
            text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
            if (data)
                XFree(data);
        }
        return answered;
    }, 5000);
    XDestroyWindow(display, window);
    XFlush(display);
    return text;
}

class TextInjectionXtermTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xterm")).isEmpty() || TestWindowManager::program().isEmpty())
            GTEST_SKIP() << "xterm or openbox is not installed";
        ASSERT_TRUE(folder.isValid());
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
        Clock::setShared(&clock);
        startXterm();
    }

    void TearDown() override
    {
        Clock::setShared(nullptr);
        if (xterm.state() != QProcess::NotRunning) {
            xterm.kill();
            xterm.waitForFinished(5000);
        }
        wm.stop();
        if (display)
            XCloseDisplay(display);
    }

    void startXterm()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        xterm.setProcessEnvironment(environment);
        xterm.setWorkingDirectory(folder.path());
        xterm.start(QStringLiteral("xterm"),
                    {QStringLiteral("-u8"), QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("stty -icanon -echo && : > ready && exec cat > typed")});
        ASSERT_TRUE(xterm.waitForStarted(5000));
        ASSERT_TRUE(spinUntil([this] { return QFile::exists(folder.filePath(QStringLiteral("ready"))); }))
            << "the shell in the xterm did not start";
        ASSERT_TRUE(spinUntil([] {
            const auto app = X11Workspace::frontmostApplication();
            return app && app->applicationId == QLatin1String("xterm");
        })) << "the xterm is not the active window";
    }

    QByteArray typed() const
    {
        QFile file(folder.filePath(QStringLiteral("typed")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs inject() to its end with the clock standing still.
    std::exception_ptr paste(const QString& text)
    {
        bool done = false;
        std::exception_ptr error;
        auto body = [&]() -> QCoro::Task<void> {
            try {
                co_await service.inject(text, InjectionMode::paste, true);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        auto task = body();
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return error;
    }

    QTemporaryDir folder;
    Display* display = nullptr;
    TestWindowManager wm;
    QProcess xterm;
    TestClock clock;
    TextInjectionService service;
};

// Holds: the dictated text reaches the program in the xterm whole, non-ASCII
// characters too, through the primary selection and Shift+Insert; the paste
// counts as taken once the xterm has read it; afterwards the primary
// selection holds again what it held before (nothing, when it was empty) and
// the clipboard was never touched.
TEST_F(TextInjectionXtermTest, DictatedTextArrivesWholeAndTheSelectionsComeBack)
{
    struct Row {
        const char* name;
        std::optional<QString> primaryBefore;
        QString text;
    };
    const Row rows[] = {
        {"a selection held before", QStringLiteral("picked before"), QStringLiteral("Grüße, 東京 — ok 👍")},
        {"no selection before", std::nullopt, QStringLiteral("naïve café, second dictation")},
    };
    QByteArray expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QGuiApplication::clipboard()->setText(QStringLiteral("copied before"), QClipboard::Clipboard);
        if (row.primaryBefore)
            QGuiApplication::clipboard()->setText(*row.primaryBefore, QClipboard::Selection);
        else
            Clipboard::clear(Clipboard::Selection::primary);
        ASSERT_EQ(selectionText(display, "PRIMARY"), row.primaryBefore);

        EXPECT_FALSE(paste(row.text));
        std::optional<InsertionReceipt> receipt;
        auto awaitReceipt = [&]() -> QCoro::Task<void> { receipt = co_await service.insertionReceipt(); };
        auto receiptTask = awaitReceipt();

        expected += row.text.toUtf8();
        EXPECT_TRUE(spinUntil([&] { return typed().size() >= expected.size(); }))
            << "arrived: " << typed().toStdString();
        EXPECT_EQ(QString::fromUtf8(typed()), QString::fromUtf8(expected));
        EXPECT_TRUE(spinUntil([&] { return receipt.has_value(); })) << "the xterm's read was not seen";
        EXPECT_EQ(receipt, InsertionReceipt::taken);

        clock.advance(TextInjectionService::restoreDelay);
        EXPECT_TRUE(spinUntil([&] { return selectionText(display, "PRIMARY") == row.primaryBefore; }))
            << "primary selection now: " << selectionText(display, "PRIMARY").value_or("<none>").toStdString();
        EXPECT_EQ(selectionText(display, "CLIPBOARD"), QStringLiteral("copied before"));
        // Nothing else arrives later.
        clock.advance(TextInjectionService::restoreBound);
        EXPECT_EQ(selectionText(display, "PRIMARY"), row.primaryBefore);
        EXPECT_EQ(typed(), expected);
    }
}

} // namespace
