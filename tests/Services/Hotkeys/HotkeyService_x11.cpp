// The hotkey service on a real X server: key events synthesised with XTest
// from a second connection reach its raw-event listener.
#include "Async/Clock.h"
#include "Platform/Input/X11KeySynthesizer.h"
#include "Platform/Input/X11Session.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Logging/LoggingService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;

namespace {

QByteArray logFileContents()
{
    LoggingService::shared().flush();
    QFile file(LoggingService::defaultLogFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class HotkeyServiceX11Test : public testing::Test
{
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        HotkeyConfig::setSettingsReader([this](const QString& key) { return settings.value(key); });
        keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
        service.setOnHotkeyDown([this] { calls << "down"; });
        service.setOnHotkeyUp([this] { calls << "up"; });
        service.setOnHandsOffModeChanged([this](bool on) { calls << (on ? "handsOff" : "handsOn"); });
    }
    void TearDown() override
    {
        service.stop();
        if (keyboard)
            XCloseDisplay(keyboard);
        HotkeyConfig::setSettingsReader(nullptr);
        Clock::setShared(nullptr);
    }

    void key(KeySym keysym, bool press)
    {
        const KeyCode code = XKeysymToKeycode(keyboard, keysym);
        ASSERT_NE(code, 0);
        XTestFakeKeyEvent(keyboard, code, press ? True : False, CurrentTime);
        XSync(keyboard, False);
        // Let the listener's socket notifier read what the server sent.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    void tap(KeySym keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }
    // Waits for the expected callbacks; only socket reads are awaited here.
    QStringList takeAfter(int expected)
    {
        QElapsedTimer timer;
        timer.start();
        while (calls.size() < expected && timer.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
        QStringList out = calls;
        calls.clear();
        return out;
    }

    TestClock clock;
    QHash<QString, QVariant> settings;
    Display* keyboard = nullptr;
    HotkeyService service;
    QStringList calls;
};

TEST_F(HotkeyServiceX11Test, SessionCountsAsTrustedAndIsAskedOnce)
{
    EXPECT_TRUE(X11Session::isAvailable());
    // A later call answers without asking the display again: a session that
    // would now read as Wayland keeps the first answer.
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", "wayland-test");
    const bool again = X11Session::isAvailable();
    if (wayland.isNull())
        qunsetenv("WAYLAND_DISPLAY");
    else
        qputenv("WAYLAND_DISPLAY", wayland);
    EXPECT_TRUE(again);
}

TEST_F(HotkeyServiceX11Test, HoldReleaseAndDoubleTapWithTheModifierOnlyKey)
{
    service.start();
    ASSERT_TRUE(service.isRunning());
    key(XK_Super_R, true);
    EXPECT_EQ(takeAfter(1), QStringList{"down"});
    key(XK_Super_R, true); // auto-repeat of a held modifier: nothing
    key(XK_Super_R, false);
    clock.advance(150ms);
    EXPECT_EQ(takeAfter(1), QStringList{"up"});

    tap(XK_Super_L); // not the hotkey
    key(XK_Super_R, true);
    key(XK_Super_R, false);
    clock.advance(100ms);
    key(XK_Super_R, true);
    EXPECT_EQ(takeAfter(2), (QStringList{"down", "handsOff"}));
    key(XK_Super_R, false);
    clock.advance(1000ms);
    tap(XK_Super_R);
    EXPECT_EQ(takeAfter(2), (QStringList{"handsOn", "up"}));
}

TEST_F(HotkeyServiceX11Test, ToggleWithAltSpaceAndHoldKeyRepeats)
{
    settings["hotkeyKeyCode"] = 2; // D
    settings["hotkeyModifiers"] = qint64(0x40000); // Control
    service.start();
    ASSERT_TRUE(service.isRunning());

    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    EXPECT_EQ(takeAfter(2), (QStringList{"handsOff", "down"}));
    clock.advance(600ms);
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    EXPECT_EQ(takeAfter(2), (QStringList{"handsOn", "up"}));

    key(XK_Control_L, true);
    key(XK_d, true);
    key(XK_d, true); // repeats of the held key start nothing new
    key(XK_d, true);
    EXPECT_EQ(takeAfter(1), QStringList{"down"});
    key(XK_d, false);
    key(XK_Control_L, false);
    clock.advance(150ms);
    EXPECT_EQ(takeAfter(1), QStringList{"up"});
}

TEST_F(HotkeyServiceX11Test, OtherKeysAndEscapeDoNothingAndAreNeverLogged)
{
    service.start();
    ASSERT_TRUE(service.isRunning());
    const QByteArray before = logFileContents();
    for (KeySym keysym : {XK_Escape, XK_a, XK_q, XK_1, XK_space, XK_Return})
        tap(keysym);
    key(XK_Alt_L, true);
    tap(XK_x);
    key(XK_Alt_L, false);
    clock.advance(1000ms);
    EXPECT_TRUE(takeAfter(0).isEmpty());
    const QByteArray after = logFileContents();
    ASSERT_FALSE(before.isEmpty()); // the start lines are there
    EXPECT_EQ(after.size(), before.size()) << after.mid(before.size()).toStdString();
}

TEST_F(HotkeyServiceX11Test, ToggleKeyIsTakenFromTheFocusedWindowAlsoUnderCapsLock)
{
    Window window = XCreateSimpleWindow(keyboard, DefaultRootWindow(keyboard), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(keyboard, window, KeyPressMask);
    XMapRaised(keyboard, window);
    XSync(keyboard, False);
    XSetInputFocus(keyboard, window, RevertToParent, CurrentTime);
    XSync(keyboard, False);
    const auto spacesSeen = [&] {
        XSync(keyboard, False);
        int spaces = 0;
        while (XPending(keyboard) > 0) {
            XEvent event;
            XNextEvent(keyboard, &event);
            if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_space)
                ++spaces;
        }
        return spaces;
    };

    service.start();
    ASSERT_TRUE(service.isRunning());
    tap(XK_space); // Space alone is not the toggle hotkey
    EXPECT_EQ(spacesSeen(), 1);
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    EXPECT_EQ(takeAfter(2), (QStringList{"handsOff", "down"}));
    EXPECT_EQ(spacesSeen(), 0);

    clock.advance(600ms);
    tap(XK_Caps_Lock); // Caps Lock on
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    tap(XK_Caps_Lock);
    EXPECT_EQ(takeAfter(2), (QStringList{"handsOn", "up"}));
    EXPECT_EQ(spacesSeen(), 0);

    service.stop();
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    EXPECT_EQ(spacesSeen(), 1); // released with the service
    XDestroyWindow(keyboard, window);
}

// A window manager already holds Alt+Space: our grab fails, the raw events
// still arrive, and the hotkey must stay silent (the other program's menu
// takes the focus) while the service tells that its key is taken.
TEST_F(HotkeyServiceX11Test, ToggleKeyHeldByAnotherProgramIsReportedAndDoesNotFire)
{
    const Window root = DefaultRootWindow(keyboard);
    const KeyCode spaceCode = XKeysymToKeycode(keyboard, XK_space);
    XGrabKey(keyboard, spaceCode, Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
    XSync(keyboard, False);
    QObject observer;
    QList<bool> changes;
    service.connectHotkeyTakenChanged(&observer, [&](bool taken) { changes << taken; });

    service.start();
    ASSERT_TRUE(service.isRunning());
    EXPECT_TRUE(service.isHotkeyTaken());
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    clock.advance(1000ms);
    EXPECT_TRUE(takeAfter(0).isEmpty());
    key(XK_Super_R, true); // the hold hotkey is not affected
    EXPECT_EQ(takeAfter(1), QStringList {"down"});
    key(XK_Super_R, false);
    clock.advance(150ms);
    EXPECT_EQ(takeAfter(1), QStringList {"up"});

    // Stopped, the service asks the server itself: the other program still
    // holds the combination.
    service.stop();
    EXPECT_EQ(changes, (QList<bool> {true, false}));
    EXPECT_TRUE(service.isToggleTaken());
    EXPECT_FALSE(service.isHoldTaken());
    XUngrabKey(keyboard, spaceCode, Mod1Mask, root);
    XSync(keyboard, False);
}

// With Left Control as the hold hotkey, the Control of our own paste shortcut
// must not start a recording; the user's own Control still does.
TEST_F(HotkeyServiceX11Test, OwnSyntheticKeysAreNoHotkeyPresses)
{
    settings["hotkeyKeyCode"] = 59; // Left Control
    service.start();
    ASSERT_TRUE(service.isRunning());
    X11KeySynthesizer synthesizer;
    ASSERT_EQ(synthesizer.sendPasteShortcut(), X11KeySynthesizer::Result::ok);
    ASSERT_EQ(synthesizer.typeText(QStringLiteral("a")), X11KeySynthesizer::Result::ok);
    key(XK_Control_L, true);
    EXPECT_EQ(takeAfter(1), QStringList {"down"});
    key(XK_Control_L, false);
    clock.advance(150ms);
    EXPECT_EQ(takeAfter(1), QStringList {"up"});
}

} // namespace
