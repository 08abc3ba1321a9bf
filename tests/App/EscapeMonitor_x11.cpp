// Escape pressed in another application reaches the delegate through the X11
// key listener, which only listens: the press is not taken from that application.
// A press the X server sends to the program's own window reaches both the key
// listener and the application's event filter.
#include "AppDelegateFakes.h"

#include "Async/Clock.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status // Xlib's macro; the name is the recording status here

namespace {

using Status = RecordingState::Status;

class EscapeMonitorX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        RecordingText::setLookup([](const QString& key) -> QString { return key; });
        keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
    }
    void TearDown() override
    {
        delegate.reset();
        spin();
        if (keyboard)
            XCloseDisplay(keyboard);
        RecordingText::setLookup({});
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    void tap(KeySym keysym)
    {
        const KeyCode code = XKeysymToKeycode(keyboard, keysym);
        ASSERT_NE(code, 0);
        XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
        XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
        XSync(keyboard, False);
    }
    // Only the listener's socket reads are awaited, with a safety limit.
    template <typename Condition>
    bool spinUntil(Condition condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }

    // The X server's keyboard focus goes to window (no window manager runs
    // here); only the server is waited for.
    void focus(Window window)
    {
        XSetInputFocus(keyboard, window, RevertToParent, CurrentTime);
        XSync(keyboard, False);
        Window focused = 0;
        int revert = 0;
        ASSERT_TRUE(spinUntil([&] {
            XGetInputFocus(keyboard, &focused, &revert);
            return focused == window;
        }));
    }

    UserDefaults defaults { QString() };
    TestClock clock;
    Display* keyboard = nullptr;
    std::unique_ptr<FakeAppDelegate> delegate = std::make_unique<FakeAppDelegate>();
};

// A window of the program that notes the keys it receives.
class ProgramWindow : public QWidget {
public:
    QList<int> pressed;
    QList<int> released;

protected:
    void keyPressEvent(QKeyEvent* event) override { pressed << event->key(); }
    void keyReleaseEvent(QKeyEvent* event) override { released << event->key(); }
};

enum class Keyboard { programWindow, leftForAnotherWindow };

struct Row {
    const char* name;
    bool settingOn;
    bool busy;
    Keyboard keyboard;
    bool cancels;
    bool reachesTheProgramWindow;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class EscapeWhereTheKeyboardIsX11Test : public EscapeMonitorX11Test, public ::testing::WithParamInterface<Row> { };

// Holds: with the setting on, Escape cancels a busy run once wherever the X
// server sends it, also to another window the user has just gone to from the
// program's window; the press that cancelled is taken from the program's window
// it was sent to, and every other Escape typed there does what it does there
// (the program's window receives it), as does every Escape with the setting off.
TEST_P(EscapeWhereTheKeyboardIsX11Test, EscapeCancelsABusyRunAndOnlyTheCancellingPressIsTaken)
{
    const Row& row = GetParam();
    defaults.setValue("cancelRecordingOnEscape", row.settingOn);
    delegate->realKeyMonitors = true;
    delegate->setupAfterAuth();
    spin();
    ASSERT_EQ(bool(delegate->escapeMonitor), row.settingOn);
    auto& store = *delegate->recordingStore;
    if (row.busy) {
        store.send(RecordingAction::startRecording());
        store.send(RecordingAction::sessionStarted("s", false, std::nullopt));
        ASSERT_EQ(store.state().status, Status::recording());
    }

    ProgramWindow window;
    window.setWindowTitle("program window");
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    ASSERT_NO_FATAL_FAILURE(focus(Window(window.winId())));
    ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow(); })) << "the program's window has no focus";
    Window other = 0;
    if (row.keyboard == Keyboard::leftForAnotherWindow) {
        other = XCreateSimpleWindow(keyboard, DefaultRootWindow(keyboard), 300, 0, 200, 100, 0, 0, 0xffffff);
        XSelectInput(keyboard, other, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(keyboard, other);
        XSync(keyboard, False);
        ASSERT_TRUE(spinUntil([&] {
            XWindowAttributes attributes;
            return XGetWindowAttributes(keyboard, other, &attributes) && attributes.map_state == IsViewable;
        }));
        ASSERT_NO_FATAL_FAILURE(focus(other));
    }

    tap(XK_Escape);
    if (row.keyboard == Keyboard::programWindow) {
        // The release is never taken: once it is there, the press has been seen.
        ASSERT_TRUE(spinUntil([&] { return window.released.contains(Qt::Key_Escape); }));
    } else {
        // The other window receives the press; the program follows it or not.
        bool received = false;
        ASSERT_TRUE(spinUntil([&] {
            while (XPending(keyboard)) {
                XEvent event;
                XNextEvent(keyboard, &event);
                received = received || (event.type == KeyPress && event.xkey.window == other);
            }
            return received && (!row.cancels || store.state().status == Status::idle());
        })) << "the other window received the press: " << received;
        XDestroyWindow(keyboard, other);
        XSync(keyboard, False);
    }
    EXPECT_EQ(store.state().status, row.cancels ? Status::idle() : (row.busy ? Status::recording() : Status::idle()));
    EXPECT_EQ(window.pressed.contains(Qt::Key_Escape), row.reachesTheProgramWindow);
}

INSTANTIATE_TEST_SUITE_P(Roads, EscapeWhereTheKeyboardIsX11Test,
    ::testing::Values(Row {"ProgramWindow_Busy", true, true, Keyboard::programWindow, true, false},
        Row {"ProgramWindow_Idle", true, false, Keyboard::programWindow, false, true},
        Row {"SettingOff_ProgramWindow_Busy", false, true, Keyboard::programWindow, false, true},
        Row {"AnotherWindowJustGoneTo_Busy", true, true, Keyboard::leftForAnotherWindow, true, false},
        Row {"SettingOff_AnotherWindowJustGoneTo_Busy", false, true, Keyboard::leftForAnotherWindow, false, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST_F(EscapeMonitorX11Test, EscapeInAnotherApplicationCancelsTheRecording)
{
    defaults.setValue("cancelRecordingOnEscape", true);
    delegate->realKeyMonitors = true;
    delegate->setupAfterAuth();
    spin();
    ASSERT_TRUE(delegate->escapeMonitor);
    ASSERT_TRUE(delegate->localEscapeMonitor);
    auto& store = *delegate->recordingStore;

    store.send(RecordingAction::startRecording());
    store.send(RecordingAction::sessionStarted("s", false, std::nullopt));
    ASSERT_EQ(store.state().status, Status::recording());
    tap(XK_a);
    spin();
    EXPECT_EQ(store.state().status, Status::recording());
    tap(XK_Escape);
    EXPECT_TRUE(spinUntil([&] { return store.state().status == Status::idle(); }));

    // Listen only: another client can still take Escape, so nobody holds it.
    static bool grabRefused;
    grabRefused = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) -> int {
        grabRefused = grabRefused || error->error_code == BadAccess;
        return 0;
    });
    const Window root = DefaultRootWindow(keyboard);
    const KeyCode escape = XKeysymToKeycode(keyboard, XK_Escape);
    XGrabKey(keyboard, escape, 0, root, True, GrabModeAsync, GrabModeAsync);
    XSync(keyboard, False);
    XUngrabKey(keyboard, escape, 0, root);
    XSync(keyboard, False);
    XSetErrorHandler(previous);
    EXPECT_FALSE(grabRefused);
}

} // namespace
