#pragma once

// Another application on the test display, for tests of what the program may
// show while the user types elsewhere: openbox manages the screen, and a plain
// window of another client stands for the application the user types in (a
// browser, an e-mail program), noting the keys it receives. Include it after
// Qt's and the program's headers: Xlib's macros clash with code that follows.

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "support/TestWindowManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPoint>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

// Takes the keys a window of the program receives, so that they do nothing
// there. Xlib's macros, if a file included it first, name the key events too.
#pragma push_macro("KeyPress")
#pragma push_macro("KeyRelease")
#undef KeyPress
#undef KeyRelease
struct KeyCatcher : QObject {
    int presses = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress)
            ++presses;
        return event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
    }
};
#pragma pop_macro("KeyRelease")
#pragma pop_macro("KeyPress")

// The mouse buttons that reach the program's windows (before any widget).
class ClicksSeen : public QObject {
public:
    ClicksSeen() { qApp->installEventFilter(this); }
    int presses = 0;
    int releases = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched->isWindowType() && event->type() == QEvent::MouseButtonPress)
            ++presses;
        if (watched->isWindowType() && event->type() == QEvent::MouseButtonRelease)
            ++releases;
        return false;
    }
};

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

class AnotherApplication {
public:
    AnotherApplication() = default;
    AnotherApplication(const AnotherApplication&) = delete;
    AnotherApplication& operator=(const AnotherApplication&) = delete;
    ~AnotherApplication() { stop(); }

    static bool available() { return !TestWindowManager::program().isEmpty(); }

    // Starts the window manager and maps the other application's window
    // (fatal failures on the way).
    void start()
    {
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
        ASSERT_TRUE(m_wm.start(m_display)) << m_wm.errorString().toStdString();
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 600, 100, 300, 200, 0, 0, 0xffffff);
        XStoreName(m_display, m_window, "another application");
        XSelectInput(m_display, m_window, KeyPressMask);
        // A window manager that is still starting may drop the first map
        // request: it is repeated until the window is viewable.
        QElapsedTimer sinceMap;
        ASSERT_TRUE(spinUntil([&] {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(m_display, m_window, &attributes) && attributes.map_state == IsViewable)
                return true;
            if (!sinceMap.isValid() || sinceMap.elapsed() > 300) {
                XMapWindow(m_display, m_window);
                XSync(m_display, False);
                sinceMap.start();
            }
            return false;
        }));
        // Its task bar entry: a strip of its own at the foot of the screen,
        // above the windows and outside the window manager's hands, taking
        // its clicks itself.
        const Screen* screen = DefaultScreenOfDisplay(m_display);
        XSetWindowAttributes strip {};
        strip.override_redirect = True;
        strip.event_mask = ButtonPressMask | ButtonReleaseMask;
        m_taskBarEntry = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, HeightOfScreen(screen) - 24, 160, 24,
            0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &strip);
        XMapRaised(m_display, m_taskBarEntry);
        settle();
    }
    void stop()
    {
        if (!m_display)
            return;
        if (m_taskBarEntry)
            XDestroyWindow(m_display, m_taskBarEntry);
        m_taskBarEntry = 0;
        if (m_window)
            XDestroyWindow(m_display, m_window);
        m_window = 0;
        m_wm.stop();
        XCloseDisplay(m_display);
        m_display = nullptr;
    }

    Display* display() const { return m_display; }
    Window window() const { return m_window; }

    // Waits on the X server's and the program's answers only, with a safety limit.
    template <typename Condition> static bool spinUntil(Condition condition, int limitMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < limitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }
    // Gives the window manager and the program their turn: round trips to
    // the server and the events they bring.
    void settle()
    {
        for (int i = 0; i < 10; ++i) {
            XSync(m_display, False);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    Window focused() const
    {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(m_display, &window, &revert);
        return window;
    }
    bool hasTheFocus() const { return focused() == m_window; }
    static bool programActive() { return QGuiApplication::focusWindow() != nullptr; }

    // The user's pointer and keys, through XTest.
    void click(const QPoint& at)
    {
        XTestFakeMotionEvent(m_display, -1, at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
    }
    // A click on what the user sees: Qt calls a window visible as soon as it
    // asks for it to be shown, and on a busy machine a click sent before the
    // X server has put it on screen goes to what is beneath it.
    void clickOn(QWidget* widget)
    {
        ASSERT_TRUE(spinUntil([&] {
            const QWindow* window = widget->window()->windowHandle();
            return widget->isVisible() && window && window->isExposed();
        }));
        click(widget->mapToGlobal(widget->rect().center()));
    }
    void type(KeySym symbol)
    {
        const KeyCode code = XKeysymToKeycode(m_display, symbol);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XSync(m_display, False);
    }

    // The user comes to the program with a click on widget.
    void userComesBackTo(QWidget* widget)
    {
        ASSERT_NO_FATAL_FAILURE(clickOn(widget));
        ASSERT_TRUE(spinUntil([] { return programActive(); })) << "the program did not get the focus";
    }
    // The user goes to this application, as from the task bar (a request of
    // the user's to the window manager: it is raised and gets the focus).
    void userGoesHere()
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = m_window;
        event.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a pager or task bar: the user's choice
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(
            m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(m_display, False);
        ASSERT_TRUE(spinUntil([&] { return hasTheFocus(); })) << "the focus is on " << focused();
        ASSERT_TRUE(spinUntil([] { return !programActive(); }));
    }
    // The user goes to this application from its task bar entry: a click
    // there and the task bar's request to the window manager.
    void userGoesHereFromTheTaskBar()
    {
        const Screen* screen = DefaultScreenOfDisplay(m_display);
        click(QPoint(80, HeightOfScreen(screen) - 12));
        ASSERT_NO_FATAL_FAILURE(userGoesHere());
    }
    // The user leaves this application for the bare desktop: it is
    // minimized, and so are the program's windows that are open (else the
    // window manager would hand one of them the focus). No application has
    // the keyboard.
    void userGoesToNoApplication(const QList<QWidget*>& programWindows = {})
    {
        for (QWidget* window : programWindows)
            XIconifyWindow(m_display, Window(window->winId()), DefaultScreen(m_display));
        XSync(m_display, False);
        settle();
        XIconifyWindow(m_display, m_window, DefaultScreen(m_display));
        XSync(m_display, False);
        ASSERT_TRUE(spinUntil([&] { return !hasTheFocus(); })) << "the focus stayed here";
        ASSERT_TRUE(spinUntil([] { return !programActive(); }));
        settle();
        ASSERT_FALSE(programActive()) << "the window manager gave the focus to the program";
    }
    // No application has the keyboard: none of the program's windows has
    // the focus, nobody holds the keyboard, and this application's window
    // (minimized) gets no key.
    void expectNoApplicationHasTheKeyboard(const char* when)
    {
        SCOPED_TRACE(when);
        settle();
        EXPECT_FALSE(programActive()) << "a window of the program took the focus";
        EXPECT_FALSE(hasTheFocus());
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
        const int grab
            = XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        EXPECT_EQ(grab, GrabSuccess) << "the keyboard is held by another client";
        if (grab == GrabSuccess)
            XUngrabKeyboard(m_display, CurrentTime);
        XSync(m_display, False);
    }

    // As the window manager does for a window that opens: this application
    // gets the focus, without a click of the user.
    void takesTheFocus()
    {
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        ASSERT_TRUE(spinUntil([&] { return hasTheFocus(); })) << "the focus is on " << focused();
        spinUntil([] { return !programActive(); }, 2000);
    }

    // The keyboard is this application's: it has the focus, nobody holds the
    // keyboard (another client may grab it), and a key typed arrives here.
    void expectTheKeyboardStaysHere(const char* when)
    {
        SCOPED_TRACE(when);
        settle();
        EXPECT_TRUE(hasTheFocus()) << "the focus went to " << focused();
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
        const int grab = XGrabKeyboard(m_display, m_window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        EXPECT_EQ(grab, GrabSuccess) << "the keyboard is held by another client";
        if (grab == GrabSuccess)
            XUngrabKeyboard(m_display, CurrentTime);
        XSync(m_display, False);
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
        type(XK_a);
        int keys = 0;
        spinUntil([&] {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == KeyPress && event.xkey.window == m_window)
                    ++keys;
            }
            return keys > 0;
        });
        EXPECT_EQ(keys, 1) << "the key typed in the other application did not arrive there";
    }

    // A key typed now reaches window, one of the program's, and not this
    // application.
    void expectATypedKeyLandsIn(QWindow* window, const char* when)
    {
        SCOPED_TRACE(when);
        ASSERT_NE(window, nullptr);
        settle();
        discardEvents();
        KeyCatcher catcher;
        window->installEventFilter(&catcher);
        type(XK_a);
        EXPECT_TRUE(spinUntil([&] { return catcher.presses > 0; })) << "the key did not reach the program's window";
        settle();
        window->removeEventFilter(&catcher);
        EXPECT_EQ(catcher.presses, 1);
        int keys = 0;
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress && event.xkey.window == m_window)
                ++keys;
        }
        EXPECT_EQ(keys, 0) << "the key landed in the other application";
    }

private:
    void discardEvents()
    {
        XSync(m_display, False);
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
    }

    TestWindowManager m_wm;
    Display* m_display = nullptr;
    Window m_window = 0;
    Window m_taskBarEntry = 0;
};

// A test fixture (built on Base, a gtest fixture) for the program beside
// another application: a fresh settings store and a test clock in force,
// animations off, the interface in English, and the other application on a
// display that openbox manages. Skipped where openbox is not installed.
template <typename Base> class BesideAnotherApplication : public Base {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        if (!AnotherApplication::available())
            GTEST_SKIP() << "openbox is not installed";
        ASSERT_NO_FATAL_FAILURE(other.start());
    }
    void TearDown() override
    {
        other.stop();
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    AnotherApplication other;
};
