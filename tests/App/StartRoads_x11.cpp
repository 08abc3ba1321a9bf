// On a real X server, with a window manager and another application: what
// the program shows, and who has the keyboard, in the first seconds after a
// start.
//
//   Holds: a start at login shows no window and takes no key. A window the
//   program makes on any start without the user asking for it never takes
//   the keyboard from another application; a start the user asked for (from
//   the launcher, a second start) still brings its window forward.
//
//   Holds: every window the program brings up by itself (the main window
//   after the set-up, the microphone's explanation, the permission alert)
//   follows the same rule: shown without the keyboard while the user is not
//   in the program, the alert, which must be answered, waiting for the user;
//   the program's own showing never counts as the user's return.
//
//   Holds: the microphone is called missing only on the sound server's
//   complete answer (or its silence past a bound), and at a first start only
//   by the permission alert; no alert holds back the main window; the
//   alert's once-per-build note is written only for an alert that was shown
//   and true.
//
// Table: every start road × {the user types in another application, the
// user is in no application (the bare desktop)}.
//
//   Holds: the way into the program is the user's click on its icon: a
//   start from the launcher (whether the program ran already or not) and the
//   activation of its tray item show the main window while signed in, the
//   sign-in window while signed out, with the keyboard; with a tray as
//   without one. A start at login shows nothing the user must not be asked.
//
// Table: {tray, no tray} × {start from the launcher, second start, tray
// item activated, start at login} × {signed in, signed out}.
#include "WindowsShownByThemselvesFixture.h"

namespace {

enum class Start {
    // By the desktop at login ("--autostart").
    atLogin,
    // From the launcher: the user asked.
    fromTheLauncher,
    // At login, then again by the user while the first one runs.
    secondStart,
    // From the launcher, no microphone; the user leaves before the session's answer.
    withoutAMicrophone,
    // From the launcher, the sound server answers late; the user leaves before the session's answer.
    soundServerLate,
};

const char* nameOf(Start start)
{
    switch (start) {
    case Start::atLogin: return "AtLogin";
    case Start::fromTheLauncher: return "FromTheLauncher";
    case Start::secondStart: return "SecondStart";
    case Start::withoutAMicrophone: return "WithoutAMicrophone";
    case Start::soundServerLate: return "SoundServerLate";
    }
    return "";
}

struct StartRow {
    Start start;
    // Where the user is: in the other application, or in none.
    bool inAnotherApplication;
};

std::string nameOf(const StartRow& row)
{
    return std::string(nameOf(row.start))
        + (row.inAnotherApplication ? "UserInAnotherApplication" : "UserInNoApplication");
}

void PrintTo(const StartRow& row, std::ostream* out)
{
    *out << nameOf(row);
}

std::vector<StartRow> allStartRows()
{
    std::vector<StartRow> rows;
    for (int start = int(Start::atLogin); start <= int(Start::soundServerLate); ++start)
        for (const bool elsewhere : {true, false})
            rows.push_back(StartRow {Start(start), elsewhere});
    return rows;
}

// The sound server's answer about its sources, held back until released:
// the main thread is told nothing before it; a worker thread waits for it,
// as the probe does for the first source list.
class SoundServer {
public:
    void answer(bool microphone)
    {
        {
            std::lock_guard lock(m_mutex);
            m_microphone = microphone;
            m_answered = true;
        }
        m_changed.notify_all();
        m_event.set();
    }
    bool microphone()
    {
        std::unique_lock lock(m_mutex);
        if (QThread::currentThread() != qApp->thread())
            m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_answered; });
        return m_answered && m_microphone;
    }
    QCoro::Task<void> answered()
    {
        const AsyncEvent event = m_event;
        co_await event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answered = false;
    bool m_microphone = false;
    AsyncEvent m_event;
};

class StartRoadsX11Test : public WindowsShownByThemselvesFixture<StartRow> {
protected:
    void TearDown() override
    {
        // A worker still waiting for the sound server ends.
        soundServer.answer(true);
        QThreadPool::globalInstance()->waitForDone();
        WindowsShownByThemselvesFixture<StartRow>::TearDown();
        PermissionService::platform() = PermissionService::defaultPlatform();
    }

    static QMessageBox* explanation()
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(window);
                box && box->isVisible() && box->objectName().startsWith(QStringLiteral("permissionExplanation")))
                return box;
        return nullptr;
    }

    // The permission service itself, on a desktop without sound settings,
    // before the sound server that the row describes.
    void useThePermissionService()
    {
        shell->microphoneFromTheService = true;
        PermissionService::Platform& platform = PermissionService::platform();
        platform.isTestMode = [] { return false; };
        platform.microphoneAvailable = [this] { return soundServer.microphone(); };
        platform.microphoneAnswered = [this] { return soundServer.answered(); };
        platform.openSettingsPane = [](PermissionService::PrivacyPane) { return false; };
        PermissionExplanationDialog::install();
        permissionService = std::make_shared<PermissionService>();
    }

    // The user goes to the other application, and from there, in the rows
    // that say so, to the bare desktop.
    void theUserGoesWhereTheRowSays(const StartRow& row)
    {
        ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        if (!row.inAnotherApplication) {
            ASSERT_NO_FATAL_FAILURE(other.userGoesToNoApplication(shownWindows()));
        }
    }
    void expectTheKeyboardWhereTheUserIs(const StartRow& row, const char* when)
    {
        if (row.inAnotherApplication)
            other.expectTheKeyboardStaysHere(when);
        else
            other.expectNoApplicationHasTheKeyboard(when);
    }

    SoundServer soundServer;
};

} // namespace

TEST_P(StartRoadsX11Test, TheFirstSecondsLeaveTheKeyboardWhereTheUserIs)
{
    const StartRow row = GetParam();
    const QString shownOnce = QStringLiteral("permissionAlertShownForBuild_42");
    defaults.setValue(QStringLiteral("onboardingCompleted"), true);
    launch->processArguments = [this] { return shell->arguments; };
    shell->trusted = true;
    auto gate = std::make_shared<FakeGate>();
    peer.anonymousGate = gate;

    switch (row.start) {
    case Start::atLogin:
    case Start::secondStart: {
        ASSERT_NO_FATAL_FAILURE(theUserGoesWhereTheRowSays(row));
        shell->arguments << QStringLiteral("--autostart");
        startScene();
        // The desktop started the program: nothing comes up while it starts, and nothing once it is set up.
        other.settle();
        EXPECT_EQ(titlesOf(shownWindows()), "") << "a window came up at a start at login";
        expectTheKeyboardWhereTheUserIs(row, "while the program starts at login");
        ASSERT_NO_FATAL_FAILURE(theSessionIsAnswered(gate));
        other.settle();
        EXPECT_EQ(titlesOf(shownWindows()), "") << "a window came up after a start at login";
        expectTheKeyboardWhereTheUserIs(row, "after the program started at login");
        if (row.start == Start::atLogin)
            break;
        // The user starts the program again: its window comes forward with the keyboard.
        shell->handleForwardedMessage(QStringLiteral("reopen"));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        EXPECT_TRUE(AnotherApplication::spinUntil([&] { return shell->mainWindow()->isActiveWindow(); }));
        other.expectATypedKeyLandsIn(shell->mainWindow()->windowHandle(), "after the second start");
        break;
    }
    case Start::fromTheLauncher:
        // The keyboard access is missing: the alert comes while the user is in the program.
        shell->trusted = false;
        ASSERT_NO_FATAL_FAILURE(theUserGoesWhereTheRowSays(row));
        startScene();
        // The user asked: the window comes forward with the keyboard.
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(authWindow()); }));
        EXPECT_TRUE(AnotherApplication::spinUntil([&] { return authWindow()->isActiveWindow(); }));
        other.expectATypedKeyLandsIn(authWindow()->windowHandle(), "after the start from the launcher");
        ASSERT_NO_FATAL_FAILURE(theSessionIsAnswered(gate));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        EXPECT_TRUE(AnotherApplication::spinUntil([&] { return shell->mainWindow()->isActiveWindow(); }));
        EXPECT_EQ(shell->alerts, 1);
        EXPECT_TRUE(shell->mainWindowShownAtTheAlert) << "the alert held the main window back";
        EXPECT_TRUE(defaults.boolValue(shownOnce));
        other.expectATypedKeyLandsIn(shell->mainWindow()->windowHandle(), "after the set-up");
        break;
    case Start::withoutAMicrophone:
    case Start::soundServerLate: {
        useThePermissionService();
        const bool microphone = row.start == Start::soundServerLate;
        if (!microphone)
            soundServer.answer(false);
        startScene();
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(authWindow()); }));
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(authWindow()));
        // The user leaves before the session's answer.
        ASSERT_NO_FATAL_FAILURE(theUserGoesWhereTheRowSays(row));
        ASSERT_NO_FATAL_FAILURE(theSessionIsAnswered(gate));
        // The main window comes, whatever the sound server says or has not said yet.
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        if (microphone) {
            other.settle();
            EXPECT_EQ(shell->alerts, 0) << "the microphone was called missing before the sound server answered";
            soundServer.answer(true);
        } else {
            // The first start of the build leaves the missing microphone to
            // the permission alert: no explanation says it as well.
            other.settle();
            EXPECT_EQ(explanation(), nullptr) << "the explanation and the alert both say the microphone is missing";
        }
        other.settle();
        if (row.inAnotherApplication) {
            EXPECT_FALSE(shell->mainWindow()->isActiveWindow());
            if (QMessageBox* box = explanation()) {
                EXPECT_FALSE(box->isActiveWindow());
            }
            other.expectTheKeyboardStaysHere("after the set-up without the user");
        } else {
            // The window manager may give the focus, which nobody had, to a
            // window the program showed: no key is taken from anyone, and it
            // is not the user's return.
            EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
        }
        if (row.inAnotherApplication) {
            // A space typed there presses no button of the program's.
            const QPointer<QMessageBox> box = explanation();
            other.type(XK_space);
            other.settle();
            EXPECT_EQ(explanation(), box.data());
        }
        EXPECT_EQ(shell->alerts, 0) << "the alert came up while the user was not in the program";
        EXPECT_FALSE(defaults.boolValue(shownOnce));

        // The user comes to the program: the alert comes only where it is true.
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(shell->mainWindow()));
        if (microphone) {
            other.settle();
            EXPECT_EQ(shell->alerts, 0) << "the microphone, there all along, was called missing";
            EXPECT_FALSE(defaults.boolValue(shownOnce));
            EXPECT_EQ(explanation(), nullptr);
        } else {
            EXPECT_TRUE(AnotherApplication::spinUntil([&] { return shell->alerts == 1; }));
            EXPECT_TRUE(defaults.boolValue(shownOnce));
            other.settle();
            EXPECT_EQ(explanation(), nullptr) << "the explanation came beside the alert";
        }
        break;
    }
    }
    peer.anonymousGate.reset();
}

INSTANTIATE_TEST_SUITE_P(Interleavings, StartRoadsX11Test, ::testing::ValuesIn(allStartRows()),
    [](const ::testing::TestParamInfo<StartRow>& info) { return nameOf(info.param); });

namespace {

enum class WayIn {
    // From the launcher, the program not running yet.
    fromTheLauncher,
    // At login, then from the launcher while the first one runs.
    secondStart,
    // At login, then a left click on the tray item (Activate over D-Bus).
    trayItemActivated,
    // At login, nothing more.
    atLogin,
};

struct WayInRow {
    bool tray;
    WayIn way;
    bool signedIn;
};

std::string nameOf(const WayInRow& row)
{
    std::string way;
    switch (row.way) {
    case WayIn::fromTheLauncher: way = "FromTheLauncher"; break;
    case WayIn::secondStart: way = "SecondStart"; break;
    case WayIn::trayItemActivated: way = "TrayItemActivated"; break;
    case WayIn::atLogin: way = "AtLogin"; break;
    }
    return (row.tray ? "WithATray" : "WithoutATray") + way + (row.signedIn ? "SignedIn" : "SignedOut");
}

void PrintTo(const WayInRow& row, std::ostream* out)
{
    *out << nameOf(row);
}

std::vector<WayInRow> allWayInRows()
{
    std::vector<WayInRow> rows;
    for (const bool tray : {true, false})
        for (int way = int(WayIn::fromTheLauncher); way <= int(WayIn::atLogin); ++way)
            for (const bool signedIn : {true, false})
                // Without a tray there is no item to click.
                if (tray || WayIn(way) != WayIn::trayItemActivated)
                    rows.push_back(WayInRow {tray, WayIn(way), signedIn});
    return rows;
}

class WayInX11Test : public WindowsShownByThemselvesFixture<WayInRow> { };

} // namespace

TEST_P(WayInX11Test, TheUsersClickOnTheIconShowsTheWindowForTheSession)
{
    const WayInRow row = GetParam();
    defaults.setValue(QStringLiteral("onboardingCompleted"), true);
    launch->processArguments = [this] { return shell->arguments; };
    shell->trusted = true;
    shell->tray = row.tray;
    if (!row.signedIn)
        service.route("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous",
            FakeAnswer::json(503, QJsonObject {{QStringLiteral("detail"), QStringLiteral("unavailable")}}));
    ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
    if (row.way != WayIn::fromTheLauncher)
        shell->arguments << QStringLiteral("--autostart");
    startScene();
    shell->setupBasicStatusItem();
    if (row.signedIn) {
        ASSERT_NO_FATAL_FAILURE(theSessionIsAnswered());
    } else {
        ASSERT_TRUE(AnotherApplication::spinUntil(
            [&] { return scene->authFlowState() == MurmeloApp::AuthFlowState::connectionError; }));
    }
    other.settle();

    // The window for the session: the main window, or the sign-in window.
    const auto sessionWindow = [&]() -> QWidget* { return row.signedIn ? shell->mainWindow() : authWindow(); };
    if (row.way != WayIn::fromTheLauncher) {
        // Nobody asked at login: nothing while signed in; the sign-in window,
        // which the user must see, without taking the keyboard.
        if (row.signedIn) {
            EXPECT_EQ(titlesOf(shownWindows()), "") << "a window came up at a start at login";
        } else {
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(authWindow()); }));
            other.settle();
            EXPECT_FALSE(authWindow()->isActiveWindow());
        }
        other.expectTheKeyboardStaysHere("after the start at login");
        if (row.way == WayIn::atLogin)
            return;
        if (row.way == WayIn::secondStart)
            shell->handleForwardedMessage(QStringLiteral("reopen"));
        else
            emit shell->statusItem()->trayIcon()->activated(QSystemTrayIcon::Trigger);
    }

    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(sessionWindow()); }))
        << "shown: " << titlesOf(shownWindows());
    if (row.signedIn) {
        // The launcher's start showed the sign-in window while it asked the service.
        EXPECT_TRUE(AnotherApplication::spinUntil([&] { return !viewable(authWindow()); }));
    }
    EXPECT_EQ(shownWindows(), QList<QWidget*> {sessionWindow()}) << titlesOf(shownWindows());
    EXPECT_TRUE(AnotherApplication::spinUntil([&] { return sessionWindow()->isActiveWindow(); }));
    other.expectATypedKeyLandsIn(sessionWindow()->windowHandle(), "after the user's click on the icon");
}

INSTANTIATE_TEST_SUITE_P(Ways, WayInX11Test, ::testing::ValuesIn(allWayInRows()),
    [](const ::testing::TestParamInfo<WayInRow>& info) { return nameOf(info.param); });
