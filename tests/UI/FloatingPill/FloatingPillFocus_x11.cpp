// The pill never takes the keyboard from the application the user dictates
// into: with a window manager running, another client's focused window keeps
// the focus while the pill appears, changes state and disappears.
#include "PillTestSupport.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "UI/FloatingPill/FloatingHintWindow.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"
#include "UI/FloatingPill/PillTooltips.h"
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"
#include "support/TestWindowManager.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "support/X11Properties.h"
#undef Status // Xlib's macro; the name is the recording status here

namespace {

using RecordingStatus = RecordingState::Status;

class FloatingPillFocusX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        if (TestWindowManager::program().isEmpty())
            GTEST_SKIP() << "openbox is not installed";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
    }
    void TearDown() override
    {
        if (editor)
            XDestroyWindow(display, editor);
        wm.stop();
        if (display)
            XCloseDisplay(display);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // Waits on the X server's answers only, with a safety limit.
    template <typename Condition> bool spinUntil(Condition condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }
    Window windowProperty(Window window, const char* name)
    {
        const Atom atom = XInternAtom(display, name, False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window result = 0;
        if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data)
                == Success
            && data && count == 1 && format == 32)
            result = *reinterpret_cast<Window*>(data);
        if (data)
            XFree(data);
        return result;
    }
    unsigned long cardinalProperty(Window window, const char* name)
    {
        return x11CardinalProperty(display, window, name);
    }
    Window focused()
    {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        return window;
    }
    // The top-level window that holds the pointer (input shapes count).
    Window windowUnderPointer()
    {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return child;
    }
    // The child of the root that holds window (a frame of the window manager,
    // or the window itself).
    Window topLevelOf(Window window)
    {
        while (true) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == root)
                return window;
            window = parent;
        }
    }
    Window active() { return windowProperty(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW"); }
    bool editorHasFocus() { return focused() == editor && active() == editor; }

    // The application the user dictates into: a plain window of another
    // client, mapped and given the keyboard.
    void makeFocusedEditor()
    {
        editor = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0xffffff);
        XStoreName(display, editor, "editor");
        // A window manager that is still starting may drop the first map
        // request: it is repeated until the window shows in the frame the
        // window manager gives it (its place on the screen is settled then).
        QElapsedTimer sinceMap;
        ASSERT_TRUE(spinUntil([&] {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, editor, &attributes) && attributes.map_state == IsViewable
                && topLevelOf(editor) != editor)
                return true;
            if (!sinceMap.isValid() || sinceMap.elapsed() > 300) {
                XMapWindow(display, editor);
                XSync(display, False);
                sinceMap.start();
            }
            return false;
        }));
        XSetInputFocus(display, editor, RevertToParent, CurrentTime);
        XSync(display, False);
        ASSERT_TRUE(spinUntil([this] { return focused() == editor; }));
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    TestWindowManager wm;
    Display* display = nullptr;
    Window editor = 0;
};

TEST_F(FloatingPillFocusX11Test, AnotherApplicationKeepsTheFocusThroughoutThePillsLife)
{
    ASSERT_NO_FATAL_FAILURE(makeFocusedEditor());
    PillTestStore pill;
    FloatingPillWindowController controller;
    controller.setUp(pill.store, {}, {});
    FloatingPillWindow& window = controller.window();
    auto viewable = [&] {
        XWindowAttributes attributes;
        return window.isVisible() && XGetWindowAttributes(display, window.winId(), &attributes)
            && attributes.map_state == IsViewable;
    };

    controller.show();
    ASSERT_TRUE(spinUntil(viewable));
    // Give the window manager its turn to act on the new window.
    XSync(display, False);
    spinEvents(20);
    EXPECT_TRUE(editorHasFocus()) << "focus went to " << focused();
    EXPECT_FALSE(window.isActiveWindow());
    // It floats on every workspace.
    EXPECT_TRUE(spinUntil(
        [&] { return (cardinalProperty(window.winId(), "_NET_WM_DESKTOP") & 0xFFFFFFFFul) == 0xFFFFFFFFul; }));

    pill.set(pillState(RecordingStatus::recording(), 0.5f, true));
    controller.updateState(pill.store->state().pillState(), pill.store->state().status, true);
    ASSERT_TRUE(spinUntil([&] { return window.width() == 114; }));
    EXPECT_TRUE(editorHasFocus());

    pill.set(pillState(RecordingStatus::processing()));
    controller.updateState(pill.store->state().pillState(), pill.store->state().status, false);
    EXPECT_TRUE(editorHasFocus());

    controller.hide();
    ASSERT_TRUE(spinUntil([&] { return !viewable(); }));
    EXPECT_TRUE(editorHasFocus());
}

TEST_F(FloatingPillFocusX11Test, SatellitesComeAndTheirPromptIsClickedWhileAnotherApplicationKeepsTheFocus)
{
    ASSERT_NO_FATAL_FAILURE(makeFocusedEditor());
    PillTestStore pill;
    FloatingPillWindowController controller;
    controller.setUp(pill.store, {}, {});
    controller.show();
    ASSERT_TRUE(spinUntil([&] { return controller.window().isVisible(); }));
    auto viewable = [&](QWidget* window) {
        XWindowAttributes attributes;
        return window && window->isVisible() && XGetWindowAttributes(display, window->winId(), &attributes)
            && attributes.map_state == IsViewable;
    };
    auto settle = [&] {
        XSync(display, False);
        spinEvents(20);
    };

    // With the pill just below the editor's middle, the hint lies over the
    // editor: a click on the hint passes through to it. The pill is placed
    // from where the editor is once the window manager has stopped moving it.
    const auto editorOnScreen = [&] {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, editor, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return QRect(x, y, 300, 200);
    };
    QRect editorRect;
    ASSERT_TRUE(spinUntil([&] {
        const QRect before = editorOnScreen();
        settle();
        editorRect = editorOnScreen();
        return editorRect == before;
    }));
    const double flip = FloatingPillGeometry::fromQt(QRect(0, 0, 0, 0)).y();
    controller.window().positionAtBottomCenter(editorRect.center().x(), flip - (editorRect.center().y() + 24 + 40));
    // The window manager leaves the pill where it was put.
    const QRect placed = FloatingPillGeometry::toQt(controller.window().pillFrame());
    EXPECT_TRUE(spinUntil([&] {
        int x = 0, y = 0;
        Window unused = 0;
        XTranslateCoordinates(display, controller.window().winId(), DefaultRootWindow(display), 0, 0, &x, &y, &unused);
        return QPoint(x, y) == placed.topLeft();
    }));
    controller.showHint(QStringLiteral("⌃K"));
    ASSERT_TRUE(spinUntil([&] { return viewable(controller.hintWindow()); }));
    controller.hintWindow()->finishFade();
    settle();
    // Both windows may still be settling under a busy window manager: read them
    // until they agree, within the usual limit.
    QRect hint;
    ASSERT_TRUE(spinUntil([&] {
        hint = controller.hintWindow()->geometry();
        return editorOnScreen().contains(hint.center());
    })) << "the hint does not lie over the editor: hint " << hint.x() << "," << hint.y() << " " << hint.width() << "x"
        << hint.height() << ", editor " << editorOnScreen().x() << "," << editorOnScreen().y();
    XTestFakeMotionEvent(display, -1, hint.center().x(), hint.center().y(), CurrentTime);
    XSync(display, False);
    EXPECT_EQ(windowUnderPointer(), topLevelOf(editor)) << "the hint catches the pointer";

    controller.showSavedToHistoryTooltip(std::nullopt);
    controller.showSessionTimeLimitWarning(120);
    controller.showMeetingBadge();
    for (QWidget* window : std::initializer_list<QWidget*> {controller.hintWindow(), controller.notificationWindow(),
             controller.sessionWarningWindow(), controller.meetingBadgeWindow()}) {
        ASSERT_TRUE(spinUntil([&] { return viewable(window); }));
        settle();

        EXPECT_TRUE(editorHasFocus()) << "focus went to " << focused();
        EXPECT_FALSE(window->isActiveWindow());
        // Left alone by the window manager, like any tooltip: on every
        // workspace and without a frame that would catch clicks.
        XWindowAttributes attributes;
        ASSERT_TRUE(XGetWindowAttributes(display, window->winId(), &attributes));
        EXPECT_TRUE(attributes.override_redirect);
    }

    // The prompt takes a click on its accept button, and nothing else.
    int accepted = 0;
    const auto observer = NotificationCenter::shared().observe(
        NotificationNames::meetingSwitchAccepted, nullptr, [&accepted](const Notification&) { ++accepted; });
    controller.showMeetingSwitchPrompt(QStringLiteral("pill.meetingQuestion"), QStringLiteral("mic.fill"), 120);
    FloatingHintWindow* promptWindow = controller.meetingSwitchWindow();
    ASSERT_TRUE(spinUntil([&] { return viewable(promptWindow); }));
    promptWindow->finishFade();
    settle();
    EXPECT_TRUE(editorHasFocus());
    auto* prompt = static_cast<MeetingSwitchPromptView*>(promptWindow->content());
    const QPoint target = prompt->mapToGlobal(prompt->acceptButtonRect().center().toPoint());
    XTestFakeMotionEvent(display, -1, target.x(), target.y(), CurrentTime);
    XSync(display, False);
    spinUntil([&] { return prompt->isAcceptHovered(); });
    EXPECT_EQ(windowUnderPointer(), topLevelOf(promptWindow->winId()));
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(spinUntil([&] { return accepted == 1; }));
    ASSERT_TRUE(spinUntil([&] { return !viewable(promptWindow); }));
    settle();
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(editorHasFocus()) << "focus went to " << focused();
    NotificationCenter::shared().removeObserver(observer);

    // The countdown's close button dismisses it once, also without the focus.
    int dismissed = 0;
    const auto dismissal = NotificationCenter::shared().observe(
        NotificationNames::sessionWarningDismissedByUser, nullptr, [&dismissed](const Notification&) { ++dismissed; });
    controller.sessionWarningWindow()->finishFade();
    auto* warning = static_cast<SessionTimeLimitWarningTooltip*>(controller.sessionWarningWindow()->content());
    const QPoint close = warning->mapToGlobal(warning->closeButtonRect().center().toPoint());
    XTestFakeMotionEvent(display, -1, close.x(), close.y(), CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(spinUntil([&] { return warning->isHovering(); }));
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(spinUntil([&] { return dismissed == 1; }));
    EXPECT_FALSE(controller.isSessionWarningVisible());
    clock.advance(std::chrono::seconds(130));
    settle();
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(editorHasFocus()) << "focus went to " << focused();
    NotificationCenter::shared().removeObserver(dismissal);

    controller.hide();
    for (QWidget* window : std::initializer_list<QWidget*> {controller.hintWindow(), controller.notificationWindow(),
             controller.sessionWarningWindow(), controller.meetingBadgeWindow()})
        EXPECT_TRUE(spinUntil([&] { return !viewable(window); }));
    EXPECT_TRUE(editorHasFocus());
}

} // namespace
