// On a real X display the recorder holds the keyboard and reads native
// keysyms: Super_R pressed and released through XTest, as a real keyboard
// would send it, becomes the lone "Right Super" hotkey.
#include "Async/Clock.h"
#include "Platform/Input/X11KeyGrabProbe.h"
#include "UI/Settings/HotkeyRecorderView.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "Platform/Input/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

template <typename Condition> bool spinUntil(Condition condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

TEST(HotkeyRecorderX11Test, SuperRightFromTheKeyboardIsRecordedByRelease)
{
    TestClock clock; // the lone-modifier timeout never fires on its own
    Clock::setShared(&clock);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode superRight = XKeysymToKeycode(display, XK_Super_R);
    ASSERT_NE(superRight, 0) << "the keymap has no Super_R";

    std::optional<std::pair<qint64, qint64>> recorded;
    int resumed = 0;
    HotkeyPopover::Actions actions;
    actions.record = [&](qint64 code, qint64 flags) { recorded = std::pair(code, flags); };
    actions.onEnded = [&] { ++resumed; };
    auto* popover = new HotkeyPopover(QStringLiteral("Hold to dictate"), actions);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->move(100, 100);
    popover->show();
    ASSERT_TRUE(spinUntil([&] { return popover->isVisible() && QWidget::keyboardGrabber() != nullptr; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);

    XTestFakeKeyEvent(display, superRight, True, CurrentTime);
    XTestFakeKeyEvent(display, superRight, False, CurrentTime);
    XFlush(display);
    EXPECT_TRUE(spinUntil([&] { return recorded.has_value(); }));
    EXPECT_EQ(recorded, std::pair(qint64(54), qint64(0)));
    EXPECT_TRUE(spinUntil([&] { return resumed == 1; })) << "the popover ended and resumed the listener";
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << "the keyboard is given back";

    XCloseDisplay(display);
    Clock::setShared(nullptr);
}

// A combination another client holds (as a window manager holds Alt+Space)
// is seen as taken; once let go, it is free again.
TEST(HotkeyRecorderX11Test, TheProbeSeesAGrabOfAnotherProgram)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode k = XKeysymToKeycode(other, XK_k);
    const Window root = DefaultRootWindow(other);
    constexpr qint64 ctrlAlt = 0xC0000;
    EXPECT_EQ(X11KeyGrabProbe::isTakenByAnotherProgram(40, ctrlAlt), false);
    {
        X11ErrorTrap trap(other);
        XGrabKey(other, k, ControlMask | Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
        ASSERT_EQ(trap.errors(), 0);
    }
    EXPECT_EQ(X11KeyGrabProbe::isTakenByAnotherProgram(40, ctrlAlt), true);
    EXPECT_EQ(X11KeyGrabProbe::isTakenByAnotherProgram(40, 0x40000), false) << "another combination is free";
    XUngrabKey(other, k, ControlMask | Mod1Mask, root);
    XSync(other, False);
    EXPECT_EQ(X11KeyGrabProbe::isTakenByAnotherProgram(40, ctrlAlt), false);
    XCloseDisplay(other);
}

} // namespace
