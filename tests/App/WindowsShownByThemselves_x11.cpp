// On a real X server, with a window manager and another application: which
// window has the keyboard when a window of the program comes up after the
// service has answered.
//
//   Holds: a window the program brings up by itself, after an event the user
//   did not just cause in the program (an update check's answer, the
//   launch's session check, a forced sign-out), takes the keyboard only
//   while the program is active; while another application has the keyboard
//   it is shown without the focus, the keys typed there arrive there, and an
//   alert that would take the keyboard waits until the user is back.
//
//   Holds: a window that follows the user's own act in the program (a
//   sign-out from the account menu or the tray's menu, answered with a new
//   session or without one) comes up with the keyboard, though the program
//   closed the user's window before the answer and the desktop handed the
//   keyboard to the application beneath, unless the user has meanwhile given
//   the keyboard to another application (from its task bar). An account
//   deletion, which closes no window, leaves the keyboard where the user is.
//   Once the act is answered, the first rule holds again.
//
// Table: every road × {the user stays, the user goes to the other
// application before the answer} × {the answer comes at once, late (after
// the desktop has handed the keyboard over)}.
// The fixture's header includes what this file needs (Xlib last).
#include "WindowsShownByThemselvesFixture.h"

namespace {

enum class Road {
    // Brought up by the program itself.
    updateCheckAnswered,
    launchDecidesOnboarding,
    launchSetsUp,
    forcedSignOut,
    forcedSignOutAfterASignOut,
    // Following the user's own act.
    signOut,
    signOutWithoutANewSession,
    signOutFromTheMenu,
    accountDeletion,
};

bool followsTheUsersAct(Road road)
{
    return road >= Road::signOut;
}

const char* nameOf(Road road)
{
    switch (road) {
    case Road::updateCheckAnswered: return "UpdateCheck";
    case Road::launchDecidesOnboarding: return "LaunchOnboarding";
    case Road::launchSetsUp: return "LaunchSetUp";
    case Road::forcedSignOut: return "ForcedSignOut";
    case Road::forcedSignOutAfterASignOut: return "ForcedSignOutAfterASignOut";
    case Road::signOut: return "SignOut";
    case Road::signOutWithoutANewSession: return "SignOutWithoutANewSession";
    case Road::signOutFromTheMenu: return "SignOutFromTheMenu";
    case Road::accountDeletion: return "AccountDeletion";
    }
    return "";
}

struct Row {
    Road road;
    bool userWentElsewhere;
    bool answerLate;
};

std::string nameOf(const Row& row)
{
    return std::string(nameOf(row.road)) + (row.userWentElsewhere ? "UserElsewhere" : "UserStays")
        + (row.answerLate ? "AnswerLate" : "AnswerAtOnce");
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << nameOf(row);
}

std::vector<Row> allRows()
{
    std::vector<Row> rows;
    for (int road = int(Road::updateCheckAnswered); road <= int(Road::accountDeletion); ++road)
        for (const bool elsewhere : {false, true})
            for (const bool late : {false, true})
                rows.push_back(Row {Road(road), elsewhere, late});
    return rows;
}

class WindowsShownByThemselvesX11Test : public WindowsShownByThemselvesFixture<Row> { };

} // namespace

TEST_P(WindowsShownByThemselvesX11Test, AWindowThatComesUpAfterTheServiceAnsweredLeavesTheKeyboardWhereTheUserIs)
{
    const Row row = GetParam();
    // A window of the program the user works in before the event.
    QWidget program;
    program.setWindowTitle(QStringLiteral("Murmelo"));
    program.resize(300, 200);
    program.move(60, 420);

    // The user's act, on the roads that follow one; then what stands between
    // it (or the user's last act) and the window: the service's answer, held
    // back until the row releases it.
    std::function<void()> act = [] { };
    std::function<void()> decide;
    std::function<QWidget*()> shown;
    // The act closes the window the user is in before the answer.
    bool closesTheUsersWindow = false;
    Updater updater;
    AsyncEvent checkAnswered;
    auto gate = std::make_shared<FakeGate>();
    QPointer<QWidget> before;
    std::unique_ptr<DangerZoneOperations> deletion;
    bool deletionFinished = false;

    switch (row.road) {
    case Road::updateCheckAnswered:
        updater.setCheckFunction([&checkAnswered]() -> QCoro::Task<UpdateCheckResult> {
            co_await checkAnswered;
            co_return UpdateCheckResult {UpdateCheckResult::Outcome::upToDate, QStringLiteral("2.0.0"), {}};
        });
        UpdateResultDialog::showResultsOf(updater);
        program.show();
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(&program));
        // The user asks in the program; the answer takes its time.
        updater.checkForUpdates();
        decide = [&checkAnswered] { checkAnswered.set(); };
        shown = [] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (qobject_cast<UpdateResultDialog*>(window) && window->isVisible())
                    return window;
            return static_cast<QWidget*>(nullptr);
        };
        break;
    case Road::launchDecidesOnboarding:
    case Road::launchSetsUp:
        if (row.road == Road::launchSetsUp)
            defaults.setValue(QStringLiteral("onboardingCompleted"), true);
        peer.anonymousGate = gate;
        startScene();
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(authWindow()); }));
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(authWindow()));
        decide = [this, gate] {
            gate->open();
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return auth->isAuthenticated(); }));
            clock.advance(MurmeloApp::sessionCheckPause);
        };
        if (row.road == Road::launchDecidesOnboarding)
            shown = [this]() -> QWidget* {
                auto* window = qobject_cast<AuthWindow*>(authWindow());
                return viewable(window) && window->page() == AuthWindow::Page::onboarding ? window : nullptr;
            };
        else
            shown = [this]() -> QWidget* { return viewable(shell->mainWindow()) ? shell->mainWindow() : nullptr; };
        break;
    case Road::forcedSignOut:
    case Road::forcedSignOutAfterASignOut:
        ASSERT_NO_FATAL_FAILURE(setUpWithTheUserInTheMainWindow());
        if (row.road == Road::forcedSignOutAfterASignOut) {
            // A sign-out, answered while the user stayed: its window has the keyboard.
            before = shell->mainWindow();
            shell->logOut();
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return newMainWindow(before) != nullptr; }));
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return shell->mainWindow()->isActiveWindow(); }));
        }
        // The service refused the session (a background request).
        decide = [] { NotificationCenter::shared().post(NotificationNames::authRequired); };
        shown = [this] { return viewable(authWindow()) ? authWindow() : nullptr; };
        break;
    case Road::signOut:
    case Road::signOutWithoutANewSession:
    case Road::signOutFromTheMenu:
        ASSERT_NO_FATAL_FAILURE(setUpWithTheUserInTheMainWindow());
        if (row.road == Road::signOutWithoutANewSession)
            service.route("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous",
                FakeAnswer::json(503, QJsonObject {{QStringLiteral("detail"), QStringLiteral("unavailable")}})
                    .heldBy(gate));
        else
            peer.anonymousGate = gate;
        before = shell->mainWindow();
        if (row.road == Road::signOutFromTheMenu) {
            // The user closed the main window and works in the other
            // application; the tray icon's menu is at hand.
            before->close();
            ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        }
        closesTheUsersWindow = row.road != Road::signOutFromTheMenu;
        // Account menu → Sign out (or the tray menu's item).
        act = [this] { shell->logOut(); };
        decide = [gate] { gate->open(); };
        if (row.road == Road::signOutWithoutANewSession)
            shown = [this] { return viewable(authWindow()) ? authWindow() : nullptr; };
        else
            shown = [this, &before] { return newMainWindow(before); };
        break;
    case Road::accountDeletion:
        ASSERT_NO_FATAL_FAILURE(setUpWithTheUserInTheMainWindow());
        peer.deletionGate = gate;
        deletion = std::make_unique<DangerZoneOperations>(DangerZoneOperations::Services {
            [this]() -> std::optional<QString> {
                const auto user = auth->currentUser();
                return user ? std::optional<QString>(user->id) : std::nullopt;
            },
            [] { return true; }, [this] { return auth->deleteAccount(); },
            []() -> QCoro::Task<qint64> { co_return 0; }, [](const std::optional<QString>&) { }});
        QObject::connect(deletion.get(), &DangerZoneOperations::finished, [&] { deletionFinished = true; });
        // Settings → Delete account, confirmed.
        act = [&deletion, this] {
            QPointer<ModelContext> context(&container->mainContext());
            TaskHandle::start([operations = deletion.get(), context](CancellationToken) -> QCoro::Task<void> {
                co_await operations->deleteAccount(context);
            });
        };
        decide = [gate] { gate->open(); };
        shown = [&]() -> QWidget* {
            return deletionFinished && !auth->isAuthenticated() && viewable(shell->mainWindow()) ? shell->mainWindow()
                                                                                                  : nullptr;
        };
        break;
    }
    other.settle();

    act();
    if (row.userWentElsewhere) {
        if (followsTheUsersAct(row.road)) {
            ASSERT_NO_FATAL_FAILURE(other.userGoesHereFromTheTaskBar());
        } else {
            ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        }
    }
    if (row.answerLate) {
        other.settle();
        if (closesTheUsersWindow) {
            // The desktop handed the keyboard to the application beneath.
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return other.hasTheFocus(); }))
                << "the focus is on " << other.focused();
            other.settle();
        }
    }
    ASSERT_NO_FATAL_FAILURE(decide());
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return shown() != nullptr; })) << "the window did not come up";
    other.settle();
    QWidget* window = shown();
    ASSERT_NE(window, nullptr);

    if (row.userWentElsewhere) {
        EXPECT_FALSE(window->isActiveWindow());
        other.expectTheKeyboardStaysHere("the window came up while another application has the keyboard");
        if (row.road == Road::launchSetsUp) {
            EXPECT_EQ(shell->alerts, 0) << "the alert took the keyboard";
            // Not noted as shown while it waits: a quit now leaves it to the next launch.
            const QString shownOnce = QStringLiteral("permissionAlertShownForBuild_42");
            EXPECT_FALSE(defaults.boolValue(shownOnce));
            // Back in the program, the user meets the alert.
            ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(window));
            EXPECT_TRUE(AnotherApplication::spinUntil([&] { return shell->alerts == 1; }));
            other.settle();
            EXPECT_EQ(shell->alerts, 1);
            EXPECT_TRUE(defaults.boolValue(shownOnce));
        }
    } else {
        // The user is with the program: the window comes forward with the keyboard.
        EXPECT_TRUE(AnotherApplication::spinUntil([&] { return window->isActiveWindow(); }));
        EXPECT_FALSE(other.hasTheFocus()) << "the focus is on " << other.focused();
        other.expectATypedKeyLandsIn(window->windowHandle(), "typed after the window came up");
        if (row.road == Road::launchSetsUp) {
            EXPECT_EQ(shell->alerts, 1);
        }
    }
    peer.anonymousGate.reset();
    peer.deletionGate.reset();
}

INSTANTIATE_TEST_SUITE_P(Interleavings, WindowsShownByThemselvesX11Test, ::testing::ValuesIn(allRows()),
    [](const ::testing::TestParamInfo<Row>& info) { return nameOf(info.param); });
