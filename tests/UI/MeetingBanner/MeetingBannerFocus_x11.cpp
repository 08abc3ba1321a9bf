// On a real X server the banner appears, is clicked and disappears while a
// window of ours keeps the keyboard focus: the banner never takes it.
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Platform/Windowing/CompositingManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MeetingBanner/MeetingBannerView.h"
#include "UI/MeetingBanner/MeetingBannerWindow.h"
#include "support/TestWindowManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "support/X11Properties.h"

namespace {

// Holds a connection to the X server of its own, beside the one Qt uses, so the tests see what the
// server and other clients see rather than what Qt believes. Time is split: timers of the banner
// run on the TestClock and move when a test advances it, while waits for the server run on real
// time in spinUntil().
class MeetingBannerFocusX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
        display = XOpenDisplay(nullptr);
        // A failure here skips the test body but TearDown still runs, which is why it checks
        // display for null.
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        DSAnimatedValue::setAnimationsEnabled(true);
        // The shared pointers lead to members of this fixture, so they are cleared before those
        // members go.
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    unsigned long cardinalProperty(Window window, const char* name)
    {
        return x11CardinalProperty(display, window, name);
    }
    // Asks the server, which answers for all clients; the result may also be None or PointerRoot
    // instead of a real window.
    Window inputFocus()
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return focus;
    }
    // Only the X server's answers are awaited, with a safety limit.
    template <typename Condition> bool spinUntil(Condition condition, int limitMs = 3000)
    {
        QElapsedTimer timer;
        timer.start();
        // Each pass handles Qt's events for up to 10 ms. The condition is evaluated once more
        // after the loop, so it must bear being called repeatedly, and a success in the last pass
        // still counts.
        while (!condition() && timer.elapsed() < limitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }
    void settle()
    {
        // The condition is never met, so this spends the full 200 ms. It stands before checks that
        // something did not happen, giving a late focus change time to arrive.
        spinUntil([] { return false; }, 200);
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    Display* display = nullptr;
};

TEST_F(MeetingBannerFocusX11Test, FocusedWindowKeepsTheFocusWhileTheBannerComesAndGoes)
{
    QLineEdit editor;
    editor.setWindowTitle(QStringLiteral("focus holder"));
    editor.resize(300, 40);
    editor.move(100, 300);
    editor.show();
    const Window editorWindow = editor.winId();
    ASSERT_TRUE(spinUntil([&] { return editor.windowHandle() && editor.windowHandle()->isExposed(); }));
    editor.activateWindow();
    ASSERT_TRUE(spinUntil([&] { return editor.isActiveWindow(); })) << "the test window did not get the focus";
    // Qt's view and the server's are awaited separately, because the later comparisons use both
    // and need a known starting point.
    ASSERT_TRUE(spinUntil([&] { return inputFocus() == editorWindow; }));

    MeetingBannerWindowController controller;
    int starts = 0;
    controller.show(
        QStringLiteral("Call in progress"), QStringLiteral("Record meeting"), [&] { ++starts; }, [] {});
    ASSERT_NE(controller.window(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return controller.window()->isVisible(); }));
    settle();
    EXPECT_EQ(inputFocus(), editorWindow);
    EXPECT_TRUE(editor.isActiveWindow());
    EXPECT_EQ(QApplication::focusWidget(), &editor);

    // A click on the start button runs the callback and takes nothing.
    MeetingBannerStartButton* button = controller.view()->startButton();
    // The click goes through the server as a real pointer's would, so a window that takes focus on
    // a click would be caught. An event made inside Qt would bypass that.
    const QPoint target = button->mapToGlobal(button->rect().center());
    // Screen -1 means the screen the pointer is on.
    XTestFakeMotionEvent(display, -1, target.x(), target.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    // Sends the requests and waits until the server has handled them. Qt receives the resulting
    // events on its own connection later, hence the wait on starts.
    XSync(display, False);
    ASSERT_TRUE(spinUntil([&] { return starts == 1; }));
    EXPECT_FALSE(controller.isBannerVisible());
    // The panel outlives the click until the hide time has passed on the TestClock, so without
    // this step window() would still be set.
    clock.advance(Clock::Duration(MeetingBannerWindowController::hideDurationMs));
    EXPECT_EQ(controller.window(), nullptr);
    settle();
    EXPECT_EQ(inputFocus(), editorWindow);
    EXPECT_TRUE(editor.isActiveWindow());
}

// Standing in for the window manager: the banner asks to be kept on every
// workspace.
TEST_F(MeetingBannerFocusX11Test, BannerAsksToBeShownOnAllWorkspaces)
{
    const Window root = DefaultRootWindow(display);
    // Requests meant for a window manager are sent to the root window and reach the client that
    // selects these masks. X lets one client at a time select the redirect mask, so no window
    // manager may be running. Map requests are redirected too, so the test does not wait for the
    // banner to become visible. The selection must be in force before show().
    XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display, False);

    MeetingBannerWindowController controller;
    controller.show(
        QStringLiteral("Call in progress"), QStringLiteral("Record meeting"), [] {}, [] {});
    ASSERT_NE(controller.window(), nullptr);
    const Window banner = controller.window()->winId();
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
    const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    bool askedSticky = false;
    bool askedAllDesktops = false;
    spinUntil([&] {
        // XNextEvent() blocks on an empty queue, so XPending() is asked first and the condition
        // returns to the Qt loop when nothing is left.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.window != banner)
                continue;
            // In a _NET_WM_STATE message the first value 1 means add, and the second names the
            // state to add.
            if (event.xclient.message_type == state && event.xclient.data.l[0] == 1
                && Atom(event.xclient.data.l[1]) == sticky)
                askedSticky = true;
            // All workspaces is written as 32 one bits. The field is a long, so on 64 bits the
            // value may arrive as -1 or as 4294967295; the mask makes both equal.
            if (event.xclient.message_type == desktop && (event.xclient.data.l[0] & 0xFFFFFFFFL) == 0xFFFFFFFFL)
                askedAllDesktops = true;
        }
        // The two requests may come in either order and in different passes, so the flags are kept
        // outside the lambda.
        return askedSticky && askedAllDesktops;
    });
    EXPECT_TRUE(askedSticky);
    EXPECT_TRUE(askedAllDesktops);
    XSelectInput(display, root, NoEventMask);
    XSync(display, False);
}

// The banner's native window is made anew when a compositing manager comes
// or goes; the new window is asked onto every workspace again. Seen through a
// window manager, which writes the workspace it keeps each window on.
TEST_F(MeetingBannerFocusX11Test, TheBannerStaysOnAllWorkspacesWhenItsNativeWindowIsMadeAnew)
{
    TestWindowManager wm;
    if (TestWindowManager::program().isEmpty())
        GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    // The first window has to be made without a compositing manager, or the selection taken below
    // would bring no change to observe.
    ASSERT_EQ(XGetSelectionOwner(display, selection), Window(None)) << "the test display has no compositor";
    const bool composited = CompositingManager::shared().isRunning();
    ASSERT_FALSE(composited);

    MeetingBannerWindowController controller;
    controller.show(
        QStringLiteral("Call in progress"), QStringLiteral("Record meeting"), [] {}, [] {});
    ASSERT_NE(controller.window(), nullptr);
    MeetingBannerWindow& banner = *controller.window();
    // Waits rather than reads once, since the window manager writes the property some time after
    // the window is mapped.
    const auto onAllWorkspaces = [&](Window window) {
        return spinUntil([&] { return (cardinalProperty(window, "_NET_WM_DESKTOP") & 0xFFFFFFFFul) == 0xFFFFFFFFul; });
    };
    const Window first = banner.winId();
    EXPECT_TRUE(onAllWorkspaces(first));

    // A compositing manager appears (here the test owns its selection): the
    // banner gets a window with an alpha channel, on every workspace as well.
    const Window compositor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Owning the _NET_WM_CM_S0 selection is how a compositing manager for screen 0 announces
    // itself; the owner need not draw anything, so a 1 by 1 window that is not mapped will do.
    XSetSelectionOwner(display, selection, compositor, CurrentTime);
    XFlush(display);
    ASSERT_TRUE(spinUntil([] { return CompositingManager::shared().isRunning(); }));
    // A changed id proves that the native window was replaced, while the MeetingBannerWindow
    // object stays the same. The id must be read afresh after this.
    ASSERT_TRUE(spinUntil([&] { return banner.isVisible() && Window(banner.winId()) != first; }));
    EXPECT_TRUE(onAllWorkspaces(banner.winId())) << "the new window was left on one workspace";

    // The server drops a selection when its owner window is destroyed, which looks like the
    // compositing manager quitting.
    XDestroyWindow(display, compositor);
    XFlush(display);
    ASSERT_TRUE(spinUntil([] { return !CompositingManager::shared().isRunning(); }));
    EXPECT_TRUE(onAllWorkspaces(banner.winId()));
    // The banner is taken down while the window manager still runs.
    controller.hide();
    clock.advance(Clock::Duration(MeetingBannerWindowController::hideDurationMs));
    wm.stop();
}

} // namespace
