// Escape pressed during a dictation, with the real program, its main window
// open, and another application on the display. The user dictates into the
// other application; the service holds the end of the session until the test
// sends it. Before Escape the user moves the keyboard to where the row says,
// as a user does just before pressing it: only the X server's focus is waited
// for, never the program's notion of it.
//
// Holds: Escape, when the setting is on, cancels a run that is recording or
// processing, or a press that waits for its run, wherever the keyboard is
// (another application, the program's own window, no window), exactly once:
// nothing is pasted. With the setting off, Escape in another application does
// nothing to the run.
#include "EndToEndFixture.h"

#include <X11/Xatom.h>

namespace {

using Peer = FakeTranscriptionPeer;

enum class Keyboard { otherApplication, mainWindow, noWindow };
enum class Stage { recording, processing, waitingPress };

struct Row {
    const char* name;
    Keyboard keyboard;
    Stage stage;
    bool settingOn = true;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class EscapeEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<Row> {
protected:
    static inline const QString firstText = QStringLiteral("First words.");

    // A hotkey left down would hold the next test's key presses.
    void TearDown() override
    {
        if (hotkeyDown)
            hold(false);
        EndToEndTest::TearDown();
    }
    void hold(bool down)
    {
        hotkey(down);
        hotkeyDown = down;
    }
    bool hotkeyDown = false;

    // What the program writes to its standard error, the system log's lines among it.
    QString programOutput() const
    {
        QFile file(childPath(QStringLiteral("murmelo.out")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    int cancelsByEscape() const { return int(programOutput().count(QStringLiteral("Escape → cancelRecording"))); }

    Window focused() const
    {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        return window;
    }

    // The program's main window: its largest mapped window that the window
    // manager lists.
    Window mainWindow() const
    {
        const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window found = 0;
        long largest = 0;
        if (XGetWindowProperty(display, DefaultRootWindow(display), clientList, 0, 1024, False, XA_WINDOW, &type,
                &format, &count, &after, &data)
                != Success
            || !data)
            return 0;
        for (unsigned long i = 0; i < count; ++i) {
            const Window window = reinterpret_cast<const Window*>(data)[i];
            unsigned char* pid = nullptr;
            unsigned long pidCount = 0;
            const bool ours = XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                  &pidCount, &after, &pid)
                    == Success
                && pid && pidCount == 1 && qint64(*reinterpret_cast<const unsigned long*>(pid)) == child.processId();
            if (pid)
                XFree(pid);
            XWindowAttributes attributes;
            if (ours && viewable(window) && XGetWindowAttributes(display, window, &attributes)
                && long(attributes.width) * attributes.height > largest) {
                largest = long(attributes.width) * attributes.height;
                found = window;
            }
        }
        XFree(data);
        return found;
    }

    // Mapped and not destroyed (closing the main window ends it).
    bool viewable(Window window) const
    {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    }

    // The user goes to a window, as from the task bar (a request of the
    // user's to the window manager, which raises it and gives it the focus;
    // a click would be the window manager's while the hotkey is held), and
    // the X server gives it the keyboard.
    void goTo(Window target)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a pager or task bar: the user's choice
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
            &event);
        XSync(display, False);
        ASSERT_TRUE(spinUntil([&] { return focused() == target; }, 5000))
            << "the keyboard is on " << focused() << ", not on " << target;
    }

    // Where the keyboard is when Escape is pressed: another application (the
    // user comes from the main window, which stays open behind it), the main
    // window (the user comes from the other application), or no window (the
    // user closes the main window they were in; the other application has
    // gone). The program is not waited for.
    void moveTheKeyboard(Keyboard keyboard)
    {
        const Window main = mainWindow();
        ASSERT_NE(main, 0u) << "the main window is not open";
        const Window other = Window(window->winId());
        switch (keyboard) {
        case Keyboard::otherApplication:
            ASSERT_NO_FATAL_FAILURE(goTo(main));
            ASSERT_NO_FATAL_FAILURE(goTo(other));
            break;
        case Keyboard::mainWindow:
            ASSERT_NO_FATAL_FAILURE(goTo(main));
            break;
        case Keyboard::noWindow: {
            ASSERT_NO_FATAL_FAILURE(goTo(main));
            window->hide();
            // The window manager's close button.
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = main;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, main, False, NoEventMask, &event);
            XSync(display, False);
            ASSERT_TRUE(spinUntil([&] { return !viewable(main) && focused() != main && focused() != other; }, 5000))
                << "the keyboard is on " << focused();
            break;
        }
        }
    }

    void pressEscape()
    {
        const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
        ASSERT_NE(escape, 0);
        XTestFakeKeyEvent(display, escape, True, CurrentTime);
        XTestFakeKeyEvent(display, escape, False, CurrentTime);
        XSync(display, False);
    }

    bool logShows(const QString& line, int bound = 10000)
    {
        return spinUntil([&] { return log().contains(line); }, bound);
    }
};

TEST_P(EscapeEndToEndTest, EscapeCancelsOnceWhereverTheKeyboardIs)
{
    const Row& row = GetParam();
    // The first session's end comes when the test sends it; a second session
    // (the waiting press's run, which Escape must have thrown away) would be
    // the development service's.
    Peer::Script withheld;
    withheld.onFrame = {
        {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(QStringLiteral("first-session")))}},
        {QStringLiteral("audio_chunk"), {Peer::Step::json(Peer::final(firstText))}},
    };
    peer->setLiveScripts({withheld, Peer::defaultLiveScript()});
    const QJsonObject escapeSetting {{QStringLiteral("cancelRecordingOnEscape"),
        QJsonObject {{QStringLiteral("t"), QStringLiteral("bool")}, {QStringLiteral("v"), row.settingOn}}}};
    ASSERT_NO_FATAL_FAILURE(startProgram({QStringLiteral("--uitesting")}, {}, escapeSetting));
    ASSERT_TRUE(spinUntil([this] { return mainWindow() != 0; }, 15000)) << "the main window did not open";
    ASSERT_NO_FATAL_FAILURE(showTargetWindow());

    // The user dictates into the other application.
    hold(true);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 15000))
        << log().right(3000).toStdString();
    speak(1000);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("audio_chunk")) >= 5; }, 10000));
    if (row.stage != Stage::recording) {
        hold(false);
        ASSERT_TRUE(logShows(QStringLiteral("⏳ Waiting for session_ended"))) << log().right(3000).toStdString();
    }
    if (row.stage == Stage::waitingPress) {
        hold(true);
        ASSERT_TRUE(logShows(QStringLiteral("🎤 Microphone open for the press while the previous run ends")))
            << log().right(3000).toStdString();
    }

    ASSERT_NO_FATAL_FAILURE(moveTheKeyboard(row.keyboard));
    ASSERT_NO_FATAL_FAILURE(pressEscape());
    if (row.stage != Stage::processing)
        hold(false);
    if (row.stage != Stage::recording) {
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("first-session"))));
    }

    if (!row.settingOn) {
        // The run goes on: its text is pasted where the user dictated.
        ASSERT_TRUE(spinUntil([this] { return field->text() == firstText; }, 15000))
            << "field holds \"" << field->text().toStdString() << "\"\n"
            << log().right(4000).toStdString();
        // The program is not quit while it still finishes the delivery (the
        // paste's receipt, the record).
        ASSERT_TRUE(logShows(QStringLiteral("🏁 Recording END"), 15000)) << log().right(4000).toStdString();
        EXPECT_EQ(cancelsByEscape(), 0);
        return;
    }
    ASSERT_TRUE(logShows(QStringLiteral("🏁 Recording END"))) << log().right(4000).toStdString();
    if (row.stage == Stage::waitingPress) {
        ASSERT_TRUE(logShows(QStringLiteral("🚫 The waiting press gets no run"))) << log().right(4000).toStdString();
    }
    // Whatever would have been pasted by now has been.
    spin(1000);
    const QString programLog = log();
    EXPECT_EQ(cancelsByEscape(), 1) << programOutput().right(3000).toStdString();
    EXPECT_EQ(field->text(), QString());
    EXPECT_FALSE(programLog.contains(QStringLiteral("✅ Text injected"))) << programLog.right(4000).toStdString();
    EXPECT_FALSE(programLog.contains(QStringLiteral("Text pasted"))) << programLog.right(4000).toStdString();
    EXPECT_EQ(programLog.count(QStringLiteral("🏁 Recording END")), 1);
    EXPECT_EQ(sentOfType(QStringLiteral("start_session")), 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, EscapeEndToEndTest,
    ::testing::Values(Row {"OtherApplication_Recording", Keyboard::otherApplication, Stage::recording},
        Row {"OtherApplication_Processing", Keyboard::otherApplication, Stage::processing},
        Row {"OtherApplication_WaitingPress", Keyboard::otherApplication, Stage::waitingPress},
        Row {"MainWindow_Recording", Keyboard::mainWindow, Stage::recording},
        Row {"MainWindow_Processing", Keyboard::mainWindow, Stage::processing},
        Row {"MainWindow_WaitingPress", Keyboard::mainWindow, Stage::waitingPress},
        Row {"NoWindow_Recording", Keyboard::noWindow, Stage::recording},
        Row {"NoWindow_Processing", Keyboard::noWindow, Stage::processing},
        Row {"NoWindow_WaitingPress", Keyboard::noWindow, Stage::waitingPress},
        Row {"SettingOff_OtherApplication_Processing", Keyboard::otherApplication, Stage::processing, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
