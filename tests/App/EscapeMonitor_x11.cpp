// Escape pressed in another application reaches the delegate through the X11
// key listener, which only listens: the press is not taken from that application.
#include "AppDelegateFakes.h"

#include "Async/Clock.h"

#include <QElapsedTimer>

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

    UserDefaults defaults { QString() };
    TestClock clock;
    Display* keyboard = nullptr;
    std::unique_ptr<FakeAppDelegate> delegate = std::make_unique<FakeAppDelegate>();
};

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
