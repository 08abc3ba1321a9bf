// On a real X server the banner appears, is clicked and disappears while a
// window of ours keeps the keyboard focus: the banner never takes it.
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MeetingBanner/MeetingBannerView.h"
#include "UI/MeetingBanner/MeetingBannerWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

class MeetingBannerFocusX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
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
        while (!condition() && timer.elapsed() < limitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }
    void settle()
    {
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
    const QPoint target = button->mapToGlobal(button->rect().center());
    XTestFakeMotionEvent(display, -1, target.x(), target.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(spinUntil([&] { return starts == 1; }));
    EXPECT_FALSE(controller.isBannerVisible());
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
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.window != banner)
                continue;
            if (event.xclient.message_type == state && event.xclient.data.l[0] == 1
                && Atom(event.xclient.data.l[1]) == sticky)
                askedSticky = true;
            if (event.xclient.message_type == desktop && (event.xclient.data.l[0] & 0xFFFFFFFFL) == 0xFFFFFFFFL)
                askedAllDesktops = true;
        }
        return askedSticky && askedAllDesktops;
    });
    EXPECT_TRUE(askedSticky);
    EXPECT_TRUE(askedAllDesktops);
    XSelectInput(display, root, NoEventMask);
    XSync(display, False);
}

} // namespace
