// Where a dictation goes when the user ends it over the program's own main
// window: whole runs through the store on the test display, managed by
// openbox, against the test peer's live socket. The dictation starts in a
// window of another client, one that names its process (_NET_WM_PID) or one
// that names none (as Tk's windows); the insertion notes which window is
// active when it is asked to paste.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/TextInjection/TextInjectionServiceProtocol.h"
#include "support/TestWindowManager.h"

#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

// After Qt's and the program's headers: Xlib's macros clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const QString kDictated = QStringLiteral("Hello from the development service."); // the peer's final text

class ActiveWindowAtPaste : public TextInjectionServiceProtocol {
public:
    QCoro::Task<void> inject(QString text, InjectionMode, bool, CancellationToken) override
    {
        const auto front = X11Workspace::frontmostApplication();
        pastes.push_back({text, front ? front->window : 0});
        co_return;
    }
    QCoro::Task<bool> hasFocusedTextField() override { co_return true; }
    std::optional<QString> getActiveApplicationName() override { return std::nullopt; }

    std::vector<std::pair<QString, quintptr>> pastes; // the text and the active window
};

class RecordingTargetWindowTest : public RecordingRunFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RecordingRunFixture::SetUp());
        if (TestWindowManager::program().isEmpty())
            GTEST_SKIP() << "openbox is not installed";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
        handler->textInjectionService = injector;

        ownWindow.setWindowTitle(QStringLiteral("Murmelo"));
        ownWindow.setGeometry(50, 50, 400, 300);
        ownWindow.show();
        ASSERT_TRUE(waitFor([&] { return ownWindow.windowHandle() && ownWindow.windowHandle()->isExposed(); }));
    }

    void TearDown() override
    {
        RecordingRunFixture::TearDown();
        ownWindow.hide();
        if (display) {
            if (startWindow)
                XDestroyWindow(display, startWindow);
            XSync(display, False);
            wm.stop();
            XCloseDisplay(display);
        }
    }

    // Another client's window, of the class Tk; with a process id when pid is set.
    void openStartWindow(std::optional<unsigned long> pid)
    {
        startWindow = XCreateSimpleWindow(display, DefaultRootWindow(display), 600, 100, 300, 200, 0, 0, 0xffffff);
        XClassHint hint {const_cast<char*>("wish"), const_cast<char*>("Tk")};
        XSetClassHint(display, startWindow, &hint);
        if (pid)
            XChangeProperty(display, startWindow, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                PropModeReplace, reinterpret_cast<const unsigned char*>(&*pid), 1);
        XMapWindow(display, startWindow);
        XSync(display, False);
        ASSERT_TRUE(waitFor([&] { return X11Workspace::hasWindow(startWindow); })) << "openbox did not manage it";
    }

    // The user brings window to the front, as from the task bar.
    void userGoesTo(quintptr window)
    {
        ASSERT_TRUE(X11Workspace::activateWindow(window));
        ASSERT_TRUE(waitFor([&] { return activeWindow() == window; })) << "the active window is " << activeWindow();
    }

    static quintptr activeWindow()
    {
        const auto front = X11Workspace::frontmostApplication();
        return front ? front->window : 0;
    }

    // Waits on the X server and the event loop, moving the test clock along.
    bool waitFor(const std::function<bool()>& condition) { return pump(condition, 5000); }

    // A dictation that starts in the start window and ends with the key-up
    // over the program's own window.
    void dictateAndEndOverTheOwnWindow(const std::function<void()>& beforeTheKeyUp = {})
    {
        ASSERT_NO_FATAL_FAILURE(userGoesTo(startWindow));
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }));
        capture->feed(3);
        ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk")).size() == 3; }));
        ASSERT_NO_FATAL_FAILURE(userGoesTo(ownWindow.winId()));
        if (beforeTheKeyUp)
            beforeTheKeyUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(stopAndFinish());
    }

    Display* display = nullptr;
    TestWindowManager wm;
    QWidget ownWindow;
    Window startWindow = 0;
    std::shared_ptr<ActiveWindowAtPaste> injector = std::make_shared<ActiveWindowAtPaste>();
};

// The start window, known by its process or by itself, is brought back to the
// front and takes the text; the program's own window never does.
TEST_F(RecordingTargetWindowTest, TheStartWindowIsActivatedAndTakesTheText)
{
    for (const std::optional<unsigned long> pid : {std::optional<unsigned long>(), std::optional<unsigned long>(424242)}) {
        SCOPED_TRACE(pid ? "window with a process id" : "window without a process id");
        actions.clear();
        injector->pastes.clear();
        ASSERT_NO_FATAL_FAILURE(openStartWindow(pid));
        ASSERT_NO_FATAL_FAILURE(dictateAndEndOverTheOwnWindow());

        ASSERT_EQ(injector->pastes.size(), 1u);
        EXPECT_EQ(injector->pastes[0].first, kDictated);
        EXPECT_EQ(injector->pastes[0].second, startWindow) << "pasted with another window active";
        EXPECT_TRUE(seen<A::TextInjected>());
        EXPECT_FALSE(seen<A::ShowSavedToHistory>());
        XDestroyWindow(display, startWindow);
        startWindow = 0;
        XSync(display, False);
    }
}

// A start window without a process id that is gone by the key-up leaves
// nothing to hand the text to: it is kept, not pasted into the program.
TEST_F(RecordingTargetWindowTest, AStartWindowThatIsGoneLeavesTheTextKeptNotPastedIntoTheProgram)
{
    ASSERT_NO_FATAL_FAILURE(openStartWindow(std::nullopt));
    ASSERT_NO_FATAL_FAILURE(dictateAndEndOverTheOwnWindow([&] {
        const quintptr gone = startWindow;
        XDestroyWindow(display, startWindow);
        startWindow = 0;
        XSync(display, False);
        ASSERT_TRUE(waitFor([&] { return !X11Workspace::hasWindow(gone); }));
    }));

    EXPECT_TRUE(injector->pastes.empty());
    EXPECT_FALSE(seen<A::TextInjected>());
    EXPECT_TRUE(seen<A::ShowSavedToHistory>());
    EXPECT_TRUE(logText().contains(QStringLiteral("Text not pasted into Murmelo's own window")));
}

} // namespace
