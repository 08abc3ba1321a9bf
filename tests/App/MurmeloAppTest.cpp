/*
 * Runs the application's launch sequence against a scripted account service and a clock moved by
 * hand, then checks which auth screen results, how often set-up ran and which preferences were
 * written. Two paths compete to set the application up: the scene's own session check, which
 * starts after a short pause, and the delegate's fallback three seconds after launch. Both work on
 * the same account object, preference store and set-up hooks, so a hook counter shows whether
 * set-up ran once, twice or not at all. Time stands still unless a case advances the clock, so
 * that has to happen before waiting on a session task. Cases that change environment variables,
 * the standard preferences, the locale or the onboarding environment put them back at their end,
 * because that state is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <stdexcept>

#include "App/AccountLaunchAuthentication.h"
#include "App/AppDelegateLaunch.h"
#include "App/LaunchAuthentication.h"
#include "App/MurmeloApp.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Data/Repository/DataContainer.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Tags/TagManager.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/Onboarding/OnboardingEnvironment.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/WindowRegistry.h"

using namespace std::chrono_literals;

namespace {

// An account service whose answers the test decides; its waits run on the clock.
class FakeAuth : public LaunchAuthentication {
public:
    bool authenticated = false;
    bool newUser = false;
    // Reported through currentUserIsAnonymous() only while signed in; a value left from an earlier
    // session is hidden after sign-out.
    std::optional<bool> anonymous;
    // Makes checkExistingSession() sign the user in. A successful createAnonymousSession() sets it
    // too, so a later check finds that session.
    bool storedSession = false;
    // Having a value is what makes createAnonymousSession() fail; the text becomes the exception's
    // message unless anonymousThrow throws first.
    std::optional<QString> anonymousFailure;
    // When set, what a failing anonymous session throws instead.
    std::function<void()> anonymousThrow;
    // Copied into newUser when an anonymous session succeeds. This is what separates a first-time
    // user, who gets onboarding, from a returning one.
    bool anonymousIsNew = true;
    std::chrono::milliseconds checkDelay {0};
    // Both counters go up on entry, before any wait or throw, so unfinished and failed calls are
    // counted as well.
    int checkCalls = 0;
    int createCalls = 0;

    bool isAuthenticated() const override { return authenticated; }
    bool isNewUser() const override { return newUser; }
    std::optional<QString> currentUserId() const override
    {
        return authenticated ? std::optional<QString>(QStringLiteral("user-1")) : std::nullopt;
    }
    std::optional<bool> currentUserIsAnonymous() const override { return authenticated ? anonymous : std::nullopt; }

    // Signs in only if storedSession is set, and reads that flag after the delay, so a change made
    // during the wait still counts. Without a stored session it returns quietly and emits nothing.
    QCoro::Task<void> checkExistingSession() override
    {
        ++checkCalls;
        // With a zero delay the coroutine never suspends, so the restore completes without the
        // clock being advanced.
        if (checkDelay.count() > 0)
            co_await sleepFor(checkDelay);
        if (storedSession) {
            authenticated = true;
            anonymous = false;
            emit changed();
        }
    }

    QCoro::Task<void> createAnonymousSession() override
    {
        ++createCalls;
        // This wait happens on success and failure alike, so a caller sees no result until the
        // clock has moved 10 ms further.
        co_await sleepFor(10ms);
        // anonymousThrow is consulted only when anonymousFailure is set too. If it returns without
        // throwing, the plain runtime_error below is thrown instead.
        if (anonymousFailure && anonymousThrow)
            anonymousThrow();
        if (anonymousFailure)
            throw std::runtime_error(anonymousFailure->toStdString());
        authenticated = true;
        anonymous = true;
        newUser = anonymousIsNew;
        storedSession = true;
        // Emitted after all fields are set, so a slot that reads the account during the signal
        // sees the finished session.
        emit changed();
    }

    // Ignores both tokens and just marks the user signed in; newUser and anonymous keep their
    // earlier values.
    void injectTestAuth(const QString&, const std::optional<QString>&) override
    {
        authenticated = true;
        emit changed();
    }
};

// Pumps the event loop until the condition holds, for at most 500 turns. A turn may end before its
// 10 ms when no events are pending, so the limit is on turns and not on time. The condition is
// evaluated once more for the return value, so a condition with side effects runs them at least
// twice.
bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Puts the image in a screenshots folder beside the test executable and creates that folder on
// first use; mkpath also succeeds when it already exists.
QString screenshotPath(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

// Gives each case a fresh scene, delegate, account and preference store, all waiting on one
// hand-driven clock. Nothing is launched until a case calls launch() or starts a part itself.
class MurmeloAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        // The first hook answers whether the application is already set up, the second performs
        // the set-up. Deriving the answer from the counter lets the delegate's guard work as it
        // would with a real set-up: after the first run it reads true.
        delegate.setHooks({[this] { return setUpCount > 0; }, [this] { ++setUpCount; }});
        app.setPermissionProbe({[this] { return micGranted; }, [] { return true; }});
    }

    // Runs before the members are destroyed, so the shared pointer is cleared while the clock it
    // refers to still exists.
    void TearDown() override { Clock::setShared(nullptr); }

    // Launch as the application does: the delegate's launch step, then the scene.
    void launch(bool withFallback = true)
    {
        // Without the delegate's launch step its three-second fallback is not scheduled, which
        // leaves the scene's session check as the only path to set-up.
        if (withFallback)
            delegate.applicationDidFinishLaunching();
        app.start();
    }

    void finishSessionCheck()
    {
        // One advance covers the pause before the check and the 10 ms that FakeAuth needs for an
        // anonymous session. A test that sets a longer checkDelay has to advance the clock itself.
        clock.advance(MurmeloApp::sessionCheckPause + 20ms);
        QCoro::waitFor(app.sessionTask().finished());
    }

    // The registry is asked on each call, so the result is null as long as no window exists under
    // this identifier.
    QWidget* authWindow() const { return windows.window(QStringLiteral("auth")); }
    AuthWindow* authView() const { return qobject_cast<AuthWindow*>(authWindow()); }

    // Members are destroyed in reverse order. The clock therefore outlives whatever may still be
    // waiting on it, and app, which is built on the account, delegate, registry and preferences,
    // goes before all of them.
    TestClock clock;
    UserDefaults defaults {QString()};
    WindowRegistry windows;
    FakeAuth auth;
    AppDelegateLaunch delegate {auth, defaults};
    MurmeloApp app {auth, delegate, windows, defaults};
    int setUpCount = 0;
    bool micGranted = true;
};

TEST_F(MurmeloAppTest, LaunchDecisionTable)
{
    using State = MurmeloApp::AuthFlowState;
    // The rows show three rules. Set-up runs unless an anonymous user is new and has not been
    // onboarded. The hotkey default 54 is written only when a user skips onboarding without the
    // completed flag and without a hotkey of their own, so 49 stays 49. An anonymous session is
    // requested only when no stored one is found.
    const struct {
        const char* label;
        bool storedSession;
        bool anonymousIsNew;
        bool onboarded;
        std::optional<qint64> hotkeyBefore;
        State state;
        bool setUp;
        std::optional<qint64> hotkeyAfter;
        int anonymousCalls;
    } cases[] = {
        {"restored, not onboarded", true, true, false, std::nullopt, State::done, true, 54, 0},
        {"restored, hotkey kept", true, true, false, 49, State::done, true, 49, 0},
        {"restored, onboarded", true, true, true, std::nullopt, State::done, true, std::nullopt, 0},
        {"anonymous new user", false, true, false, std::nullopt, State::onboarding, false, std::nullopt, 1},
        {"anonymous returning user", false, false, false, std::nullopt, State::done, true, 54, 1},
        {"anonymous, onboarded", false, true, true, std::nullopt, State::done, true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row builds its own store, account, registry, delegate and scene so that no
        // preference or session leaks into the next row. Only the fixture's clock is shared; the
        // fixture's own scene is never started here.
        UserDefaults store {QString()};
        FakeAuth account;
        account.storedSession = c.storedSession;
        account.anonymousIsNew = c.anonymousIsNew;
        if (c.onboarded)
            store.setValue(QStringLiteral("onboardingCompleted"), true);
        if (c.hotkeyBefore)
            store.setValue(QStringLiteral("hotkeyKeyCode"), *c.hotkeyBefore);
        WindowRegistry registry;
        AppDelegateLaunch launcher {account, store};
        int setUps = 0;
        launcher.setHooks({[&] { return setUps > 0; }, [&] { ++setUps; }});
        MurmeloApp scene {account, launcher, registry, store};
        scene.setPermissionProbe({[] { return true; }, [] { return true; }});
        scene.start();
        // start() returns while the check is still in its opening pause, so the loading state can
        // be seen before the clock moves.
        EXPECT_EQ(scene.authFlowState(), State::loading);
        clock.advance(MurmeloApp::sessionCheckPause + 20ms);
        QCoro::waitFor(scene.sessionTask().finished());

        EXPECT_EQ(scene.authFlowState(), c.state);
        EXPECT_EQ(setUps, c.setUp ? 1 : 0);
        EXPECT_EQ(account.createCalls, c.anonymousCalls);
        EXPECT_EQ(store.integerIfPresent(QStringLiteral("hotkeyKeyCode")), c.hotkeyAfter);
        // The modifiers are written together with the default key code and not otherwise. In the
        // row that starts with 49 they stay absent, because the user's own hotkey was left alone.
        EXPECT_EQ(store.integerIfPresent(QStringLiteral("hotkeyModifiers")),
            c.hotkeyAfter == 54 && !c.hotkeyBefore ? std::optional<qint64>(0) : std::nullopt);
        QWidget* window = registry.window(QStringLiteral("auth"));
        ASSERT_TRUE(window);
        // The auth window exists in every row, also after set-up; reaching the done state hides it
        // and does not remove it from the registry.
        EXPECT_EQ(window->isVisible(), c.state != State::done);
    }
}

// A scene that goes away while its session check pauses ends the check: the
// task and everything it holds are released on the next turn, and nothing is
// set up for a scene that no longer exists.
TEST_F(MurmeloAppTest, SceneGoneDuringTheSessionCheckPauseEndsTheCheck)
{
    auth.storedSession = true;
    // Declared outside the block so that the handle outlives the scene and can still tell whether
    // the task ended.
    TaskHandle check;
    {
        WindowRegistry registry;
        MurmeloApp scene {auth, delegate, registry, defaults};
        scene.setPermissionProbe({[] { return true; }, [] { return true; }});
        scene.start();
        check = scene.sessionTask();
        ASSERT_FALSE(check.isFinished());
        EXPECT_EQ(clock.pendingCount(), 1); // the pause
    }
    // The clock is deliberately not advanced here: the task has to end because its scene is gone,
    // not because its pause ran out.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(check.isFinished());
    EXPECT_EQ(clock.pendingCount(), 0);
    // Moves past the moment at which the pause would have ended. A check that had survived would
    // now restore the stored session and call the set-up hook.
    clock.advance(MurmeloApp::sessionCheckPause + 20ms);
    EXPECT_EQ(setUpCount, 0);
}

// The delegate's own decision 3 s after launch, when the scene's check has
// not set the application up: set-up, or the auth window.
TEST_F(MurmeloAppTest, FallbackDecisionTable)
{
    // sessionCalls adds restore attempts and anonymous requests: 0 in test mode, 1 when the stored
    // session is found, 2 when the restore finds nothing and an anonymous session is requested.
    // The offline row shows that a completed onboarding alone is not enough: without a session the
    // auth window is requested and no set-up runs.
    const struct {
        const char* label;
        bool testMode;
        bool storedSession;
        bool anonymousIsNew;
        std::optional<QString> anonymousFailure;
        bool onboarded;
        bool setUp;
        int authWindows;
        int sessionCalls;
    } cases[] = {
        {"test mode skips the session", true, false, true, std::nullopt, false, true, 0, 0},
        {"restored returning user", false, true, true, std::nullopt, false, true, 0, 1},
        {"anonymous returning user", false, false, false, std::nullopt, false, true, 0, 2},
        {"anonymous new user", false, false, true, std::nullopt, false, false, 1, 2},
        {"anonymous new user, onboarded", false, false, true, std::nullopt, true, true, 0, 2},
        {"offline", false, false, true, QStringLiteral("The Internet connection appears to be offline."), true, false,
            1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.testMode)
            qputenv("USE_MOCK_SERVICES", "true");
        UserDefaults store {QString()};
        FakeAuth account;
        account.storedSession = c.storedSession;
        account.anonymousIsNew = c.anonymousIsNew;
        account.anonymousFailure = c.anonymousFailure;
        if (c.onboarded)
            store.setValue(QStringLiteral("onboardingCompleted"), true);
        AppDelegateLaunch launcher {account, store};
        int setUps = 0;
        launcher.setHooks({[&] { return setUps > 0; }, [&] { ++setUps; }});
        int authWindows = 0;
        // The callback captures this row's counter by reference and the notification center is
        // shared, so the observer has to be removed before the row ends.
        const auto observer = NotificationCenter::shared().observe(
            NotificationNames::showAuthWindow, nullptr, [&](const Notification&) { ++authWindows; });
        launcher.scheduleSessionCheckFallback();
        clock.advance(AppDelegateLaunch::sessionCheckFallbackDelay);
        // The anonymous session's request takes 10 ms on the test clock.
        waitFor([&] {
            // The condition moves the clock itself. The anonymous request begins its wait only
            // after the fallback has fired and the restore has found nothing, so a single advance
            // beforehand might come too early.
            clock.advance(10ms);
            return setUps > 0 || authWindows > 0;
        });
        NotificationCenter::shared().removeObserver(observer);
        // Cleared after every row, whether or not the row set it; otherwise the test mode of the
        // first row would make the following rows skip the session as well.
        qunsetenv("USE_MOCK_SERVICES");

        EXPECT_EQ(setUps, c.setUp ? 1 : 0);
        EXPECT_EQ(authWindows, c.authWindows);
        EXPECT_EQ(account.checkCalls + account.createCalls, c.sessionCalls);
        // Set-up through the fallback also records onboarding as completed. A new anonymous user
        // who is only shown the auth window keeps the flag unset, while the offline row keeps the
        // value it started with.
        EXPECT_EQ(store.boolValue(QStringLiteral("onboardingCompleted")), c.setUp || c.onboarded);
    }
}

TEST_F(MurmeloAppTest, ConnectionErrorAndRetry)
{
    // The markup in the message matters: neither the text nor its formatting may reach the window.
    // The label check below also requires plain text format, so tags would not be interpreted
    // there.
    auth.anonymousFailure = QStringLiteral("<b>Could not connect to the server.</b>");
    launch(false);
    authView()->grab().save(screenshotPath(QStringLiteral("auth-loading")));
    finishSessionCheck();

    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::connectionError);
    ASSERT_EQ(authView()->page(), AuthWindow::Page::connectionError);
    // A sentence in the interface language; the exception's own text is not shown.
    const QString sentence = LocalizationManager::shared().t(QStringLiteral("auth.error.sessionNotStarted"));
    EXPECT_EQ(authView()->errorText(), sentence);
    // Looks through all labels, not just errorText(), so the raw message cannot hide in another
    // widget and the sentence appears exactly once.
    int shown = 0;
    for (QLabel* label : authView()->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("Could not connect")));
        if (label->text() == sentence) {
            ++shown;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(authView()->size(), QSize(360, 280));
    EXPECT_EQ(setUpCount, 0);
    authView()->grab().save(screenshotPath(QStringLiteral("auth-connection-error")));

    // Retry: the loading view at once, then the whole check again.
    auth.anonymousFailure.reset();
    // With a returning user the retry ends in set-up. Left at true, the same successful retry
    // would lead to onboarding and setUpCount would stay 0.
    auth.anonymousIsNew = false;
    authView()->retryButton()->click();
    // The click is handled synchronously, so the loading page and the cleared error are visible
    // before the clock has moved.
    EXPECT_EQ(authView()->page(), AuthWindow::Page::loading);
    EXPECT_FALSE(app.anonymousAuthError());
    finishSessionCheck();
    // One call for the failed launch and one for the retry, which shows that the retry repeats the
    // session request.
    EXPECT_EQ(auth.createCalls, 2);
    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::done);
    EXPECT_EQ(setUpCount, 1);
    EXPECT_FALSE(authWindow()->isVisible());
}

// The first launch's failed anonymous session reads as a sentence in the
// interface language that says what to do: check the connection when the
// service got no request through, wait and retry when it refused; the
// transport's code and the service's status stay out of the window.
TEST_F(MurmeloAppTest, AFailedAnonymousSessionReadsAsASentenceInTheInterfaceLanguage)
{
    // Each row pairs what the account service throws with the table key of the sentence expected
    // for it; raw is a fragment of the exception's own text that must not appear on screen.
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* key;
        const char* raw;
    } cases[] = {
        {"no connection", [] { throw AuthTransportError(QStringLiteral("network 1")); },
            "auth.error.serviceUnreachable", "network 1"},
        {"refused", [] { throw AuthError::anonymousAuthFailed(QStringLiteral("Status 500")); },
            "auth.error.sessionNotStarted", "500"},
        {"unreadable answer", [] { throw AuthDecodingError(QStringLiteral("keyNotFound access_token")); },
            "auth.error.sessionNotStarted", "access_token"},
    };
    // Launching before the failure is configured works because the check is still pausing:
    // createAnonymousSession() reads the fields only after the clock advances inside the loop.
    launch(false);
    bool first = true;
    for (const char* locale : {"en", "de", "ja"}) {
        LocalizationManager::shared().setLocale(QString::fromLatin1(locale));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + locale);
            // The text is never used; a value is needed only because FakeAuth tests
            // anonymousFailure before it calls anonymousThrow.
            auth.anonymousFailure = QStringLiteral("unused");
            auth.anonymousThrow = c.fail;
            // The launch already started the check for the first combination. Each of the later
            // ones needs a click on retry to start a new check.
            if (!first)
                authView()->retryButton()->click();
            first = false;
            finishSessionCheck();
            ASSERT_EQ(authView()->page(), AuthWindow::Page::connectionError);
            const QString shown = authView()->errorText();
            EXPECT_EQ(shown, LocalizationManager::shared().t(QString::fromLatin1(c.key)));
            // Guards the comparison above: if a lookup gave back the key itself for a missing
            // entry, both sides would match and the gap would go unnoticed.
            EXPECT_NE(shown, QString::fromLatin1(c.key)) << "the text exists in the table";
            EXPECT_FALSE(shown.contains(QLatin1String(c.raw)));
        }
    }
    // The localization manager is shared by the process, so the locale must be restored for the
    // cases that follow.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    auth.anonymousFailure.reset();
    auth.anonymousThrow = nullptr;
}

TEST_F(MurmeloAppTest, FallbackFinishesFirst)
{
    auth.storedSession = true;
    defaults.setValue(QStringLiteral("onboardingCompleted"), true);
    // Only the delegate is launched, so at three seconds the fallback finds nothing set up and
    // does the restore itself.
    delegate.applicationDidFinishLaunching();
    clock.advance(3s);
    ASSERT_TRUE(waitFor([&] { return setUpCount == 1; }));
    EXPECT_EQ(auth.checkCalls, 1);

    // The scene's check comes second: it skips, ends its loading view, and
    // its set-up call returns at the guard.
    app.start();
    // This wait returns although the clock is not advanced, so the skipping path must not sleep. A
    // pause added to it would leave this line waiting.
    QCoro::waitFor(app.sessionTask().finished());
    EXPECT_EQ(auth.checkCalls, 1);
    EXPECT_FALSE(app.isCheckingSession());
    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::done);
    EXPECT_EQ(setUpCount, 1);
}

TEST_F(MurmeloAppTest, SessionCheckFinishesFirstAndTheFallbackStandsDown)
{
    auth.storedSession = true;
    launch();
    finishSessionCheck();
    EXPECT_EQ(setUpCount, 1);
    // Reaches the time at which the fallback would act. The unchanged call counts show that it
    // does not even repeat the restore once set-up has happened.
    clock.advance(3s);
    QCoreApplication::processEvents();
    EXPECT_EQ(auth.checkCalls, 1);
    EXPECT_EQ(setUpCount, 1);
    EXPECT_FALSE(delegate.fallbackScheduled());
}

TEST_F(MurmeloAppTest, InterleavedPathsSetUpOnce)
{
    // The stored session takes 5 s to restore: the fallback starts its own
    // restore at 3 s while the scene's is still waiting.
    auth.storedSession = true;
    auth.checkDelay = 5s;
    launch();
    clock.advance(3s);
    // Two calls mean that both paths are now inside checkExistingSession(), since the counter
    // rises before the delay starts.
    EXPECT_EQ(auth.checkCalls, 2);
    clock.advance(2s);
    // Brings the total to 3 + 2 + 3 = 8 s plus the pause. The fallback's restore ends at 3 + 5 = 8
    // s and the scene's at the pause plus 5 s, so both have finished and both have had their
    // chance to set up.
    clock.advance(3s + MurmeloApp::sessionCheckPause);
    QCoro::waitFor(app.sessionTask().finished());
    EXPECT_EQ(setUpCount, 1);
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("onboardingCompleted")));
    EXPECT_EQ(defaults.integerIfPresent(QStringLiteral("hotkeyKeyCode")), 54);
    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::done);
}

TEST_F(MurmeloAppTest, OnboardingCompletion)
{
    // FakeAuth's defaults, with no stored session and a new anonymous user, are what lead to
    // onboarding here.
    launch(false);
    finishSessionCheck();
    ASSERT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::onboarding);
    EXPECT_TRUE(authWindow()->isVisible());
    EXPECT_EQ(setUpCount, 0);

    app.completeOnboarding();
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("onboardingCompleted")));
    EXPECT_FALSE(authWindow()->isVisible());
    EXPECT_EQ(setUpCount, 1);
    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::done);

    // Sign-out while the window exists: the sign-in page, without a new check.
    auth.authenticated = false;
    emit auth.changed();
    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::signIn);
    EXPECT_EQ(authView()->page(), AuthWindow::Page::signIn);
    EXPECT_EQ(auth.checkCalls, 1);
}

// The auth window hosts the onboarding flow; Get Started saves every setting
// first and the set-up after sign-in runs once, from the hand-over.
TEST_F(MurmeloAppTest, GetStartedSavesSettingsThenSetsUpOnce)
{
    // Points the standard preferences at the fixture's store, so that what the onboarding view
    // saves can be read back from defaults and no real settings are touched.
    UserDefaults::setStandard(&defaults);
    // A reference to the process-wide environment: the replacements below stay in force until
    // reset() and keep the flow away from real telemetry and login-item registration.
    auto& env = OnboardingEnvironment::current();
    QStringList events;
    env.track = [&](const QString& name, const QVariantMap&) { events << name; };
    env.flushTelemetry = [] { };
    env.currentUserId = [] { return std::optional<QString>(QStringLiteral("u1")); };
    env.launchAtLoginEnabled = nullptr;
    env.registerLaunchAtLogin = nullptr;

    launch(false);
    finishSessionCheck();
    ASSERT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::onboarding);
    auto* view = authView()->onboardingPage()->findChild<OnboardingView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(authView()->size(), QSize(OnboardingView::viewWidth, OnboardingView::viewHeight));

    bool savedAtSetUp = false;
    // Replaces the fixture's hooks with the same guard and counter plus a snapshot of the settings
    // at the moment set-up runs. Reading them after completeOnboarding() would not show whether
    // they were saved before or after set-up.
    delegate.setHooks({[this] { return setUpCount > 0; }, [&] {
                           ++setUpCount;
                           savedAtSetUp = defaults.boolValue(QStringLiteral("launchAtLogin"))
                               && defaults.integerIfPresent(QStringLiteral("hotkeyKeyCode")) == 54;
                       }});
    view->completeOnboarding();
    EXPECT_EQ(setUpCount, 1);
    EXPECT_TRUE(savedAtSetUp);
    EXPECT_FALSE(authWindow()->isVisible());
    // Extra event turns give anything queued by the sign-in or the completion a chance to run; a
    // second set-up would show in the counter below.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(setUpCount, 1);
    EXPECT_EQ(app.authFlowState(), MurmeloApp::AuthFlowState::done);
    EXPECT_TRUE(events.contains(QStringLiteral("onboarding.completed")));
    // processEvents() does not carry out deleteLater(), so the deferred deletions are delivered
    // explicitly before checking that the view is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(authView()->onboardingPage()->findChild<OnboardingView*>()) << "the flow goes with the state";

    // Both resets come before the locals captured by the tracking callback and the fixture's store
    // go out of scope; the globals would otherwise keep referring to them.
    OnboardingEnvironment::reset();
    UserDefaults::setStandard(nullptr);
}

TEST_F(MurmeloAppTest, MissingPermissionAfterOnboardingIsOnlyNoted)
{
    // Has to match the logged message character for character, including the long dash, because
    // the check below is a substring search.
    const QString line = QStringLiteral(
        "[MurmeloApp] Permissions missing after onboarding completed — will prompt lazily (NOT resetting onboarding)");
    const struct {
        bool mic;
        bool accessibility;
    } cases[] = {{false, true}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mic " << c.mic << ", accessibility " << c.accessibility);
        UserDefaults store {QString()};
        store.setValue(QStringLiteral("onboardingCompleted"), true);
        FakeAuth account;
        account.storedSession = true;
        WindowRegistry registry;
        AppDelegateLaunch launcher {account, store};
        int setUps = 0;
        launcher.setHooks({[&] { return setUps > 0; }, [&] { ++setUps; }});
        MurmeloApp scene {account, launcher, registry, store};
        scene.setPermissionProbe({[&] { return c.mic; }, [&] { return c.accessibility; }});

        // Capturing starts before start() so that nothing logged during the check is missed. It
        // must be ended by GetCapturedStderr() before the next row begins a new capture.
        testing::internal::CaptureStderr();
        scene.start();
        clock.advance(MurmeloApp::sessionCheckPause + 20ms);
        QCoro::waitFor(scene.sessionTask().finished());
        const QString logged = QString::fromStdString(testing::internal::GetCapturedStderr());

        // The user is set up as usual; onboarding is not reopened.
        EXPECT_EQ(logged.contains(line), !(c.mic && c.accessibility)) << logged.toStdString();
        EXPECT_EQ(scene.authFlowState(), MurmeloApp::AuthFlowState::done);
        EXPECT_TRUE(store.boolValue(QStringLiteral("onboardingCompleted")));
        EXPECT_EQ(setUps, 1);
        EXPECT_FALSE(registry.window(QStringLiteral("auth"))->isVisible());
    }
}

// "--uitesting" with E2E_AUTH_TOKEN: the launch installs the given session in
// the account service, and the session check then finds the user signed in.
TEST_F(MurmeloAppTest, TestRunLaunchesSignedIn)
{
    // The last row still has both tokens in the environment but lacks the argument, which shows
    // that the tokens alone do not sign anybody in.
    const struct {
        const char* label;
        QStringList arguments;
        std::optional<QByteArray> refreshToken;
        bool signedIn;
    } cases[] = {
        {"access token only", {QStringLiteral("murmelo"), QStringLiteral("--uitesting")}, std::nullopt, true},
        {"both tokens", {QStringLiteral("murmelo"), QStringLiteral("--uitesting")}, QByteArray("e2e-refresh"), true},
        {"not a test run", {QStringLiteral("murmelo")}, QByteArray("e2e-refresh"), false},
    };
    // The mock-services switch keeps the session check off the keychain.
    qputenv("USE_MOCK_SERVICES", "true");
    qputenv("E2E_AUTH_TOKEN", "e2e-access");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A missing token is removed and not merely left alone, so a value from an earlier row or
        // from the surrounding environment cannot take effect.
        c.refreshToken ? qputenv("E2E_REFRESH_TOKEN", *c.refreshToken) : qunsetenv("E2E_REFRESH_TOKEN");
        // The storage is kept here as well as given to the service, so that the tokens written by
        // the launch can be read directly.
        auto storage = std::make_shared<InMemoryTokenStorage>();
        AuthService service(storage);
        AccountLaunchAuthentication account(service);
        UserDefaults store {QString()};
        WindowRegistry registry;
        AppDelegateLaunch launcher {account, store};
        // Supplies the row's argument list in place of the real command line, so it has to be set
        // before applicationDidFinishLaunching().
        launcher.processArguments = [&] { return c.arguments; };
        int setUps = 0;
        launcher.setHooks({[&] { return setUps > 0; }, [&] { ++setUps; }});

        launcher.applicationDidFinishLaunching();
        // Checked right after the launch step, with no clock advance or event turn: the session
        // must be in place before the scene's check looks for it.
        EXPECT_EQ(service.isAuthenticated(), c.signedIn);
        EXPECT_EQ(storage->accessToken(), c.signedIn ? std::optional<QString>(QStringLiteral("e2e-access")) : std::nullopt);
        EXPECT_EQ(storage->refreshToken(), c.signedIn && c.refreshToken ? std::optional<QString>(QStringLiteral("e2e-refresh")) : std::nullopt);
        if (!c.signedIn)
            continue;

        MurmeloApp scene {account, launcher, registry, store};
        scene.setPermissionProbe({[] { return true; }, [] { return true; }});
        scene.start();
        clock.advance(MurmeloApp::sessionCheckPause + 20ms);
        QCoro::waitFor(scene.sessionTask().finished());
        EXPECT_TRUE(service.isAuthenticated());
        // The fallback scheduled by the launch and the scene's check share these hooks, and the
        // result is still a single set-up.
        EXPECT_EQ(setUps, 1);
    }
    qunsetenv("E2E_REFRESH_TOKEN");
    qunsetenv("E2E_AUTH_TOKEN");
    qunsetenv("USE_MOCK_SERVICES");
}

// UI-testing runs host onboarding in a window of its own; finishing it closes
// that window and sets up once.
TEST_F(MurmeloAppTest, TestOnboardingWindowClosesAndSetsUp)
{
    qputenv("USE_MOCK_SERVICES", "true");
    UserDefaults::setStandard(&defaults);
    auto& env = OnboardingEnvironment::current();
    env.track = [](const QString&, const QVariantMap&) { };
    env.flushTelemetry = [] { };
    env.launchAtLoginEnabled = nullptr;
    env.registerLaunchAtLogin = nullptr;
    // Searches the top-level widgets by object name on each call. Hidden ones are left out, so a
    // closed window that still awaits its deletion does not count as open.
    const auto testWindows = [] {
        QList<QWidget*> found;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QLatin1String("test-auth") && top->isVisible())
                found << top;
        return found;
    };

    launch(false);
    finishSessionCheck();
    // The delegate holds this as a replaceable callable, so it is checked to be set before it is
    // called; by now the scene has started and its check is done.
    ASSERT_TRUE(delegate.createTestOnboardingWindow);
    delegate.createTestOnboardingWindow();
    ASSERT_EQ(testWindows().size(), 1);
    QWidget* window = testWindows().first();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Murmelo"));
    EXPECT_EQ(window->width(), 700); // at least 500 high: the flow sets its own minimum
    auto* view = window->findChild<OnboardingView*>();
    ASSERT_TRUE(view);

    view->completeOnboarding();
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("onboardingCompleted")));
    EXPECT_EQ(setUpCount, 1);
    EXPECT_TRUE(testWindows().isEmpty());
    // Delivers the window's pending deletion while the onboarding environment and the preference
    // store are still in place; both are reset just below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    OnboardingEnvironment::reset();
    UserDefaults::setStandard(nullptr);
    qunsetenv("USE_MOCK_SERVICES");
}

TEST_F(MurmeloAppTest, WindowsOpenOnTheirNotifications)
{
    auth.storedSession = true;
    launch(false);
    finishSessionCheck();
    ASSERT_FALSE(authWindow()->isVisible());
    // Both identifiers are registered from the start, but the main window itself is created only
    // when it is first requested, as the null result below shows.
    EXPECT_EQ(windows.identifiers(), (QStringList {QStringLiteral("auth"), QStringLiteral("main")}));
    EXPECT_FALSE(windows.window(QStringLiteral("main")));

    delegate.showAuthWindow();
    EXPECT_TRUE(authWindow()->isVisible());
    // Hides the window again so that the notification has to reopen it; otherwise the second
    // visibility check would pass without it.
    windows.hide(QStringLiteral("auth"));
    NotificationCenter::shared().post(NotificationNames::showAuthWindow);
    EXPECT_TRUE(authWindow()->isVisible());

    NotificationCenter::shared().post(MurmeloApp::openMainWindowNotification);
    QWidget* main = windows.window(QStringLiteral("main"));
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->size(), QSize(1200, 800));
    EXPECT_EQ(main->windowTitle(), QStringLiteral("Murmelo"));
    EXPECT_EQ(authWindow()->windowTitle(), QStringLiteral("Murmelo"));
    main->grab().save(screenshotPath(QStringLiteral("main-window")));
}

TEST_F(MurmeloAppTest, SetupAfterAuthGuards)
{
    delegate.setupAfterAuth(); // not signed in
    EXPECT_EQ(setUpCount, 0);
    auth.authenticated = true;
    // Called twice on purpose: after the first call the hook reports that set-up is done, so the
    // second returns without running it again.
    delegate.setupAfterAuth();
    delegate.setupAfterAuth();
    EXPECT_EQ(setUpCount, 1);

    // In the test mode the sign-in guard does not apply.
    UserDefaults store {QString()};
    // A fresh account that is never signed in, so the set-up counted below can only come from the
    // test mode.
    FakeAuth signedOut;
    AppDelegateLaunch launcher {signedOut, store};
    int setUps = 0;
    launcher.setHooks({[&] { return setUps > 0; }, [&] { ++setUps; }});
    qputenv("USE_MOCK_SERVICES", "true");
    launcher.setupAfterAuth();
    qunsetenv("USE_MOCK_SERVICES");
    EXPECT_EQ(setUps, 1);
}

// Holds: the shared tag manager works on the program's store only while the
// program that gave it is there; once it goes (with its container), nothing
// that runs later reaches the freed store through the manager.
TEST_F(MurmeloAppTest, TheTagManagerLetsGoOfTheStoreWithTheProgram)
{
    // Declared outside the block so that the directory is removed after the container that keeps
    // its files there.
    QTemporaryDir dir;
    {
        MurmeloApp program {auth, delegate, windows, defaults};
        // Hands over the container, which also connects the shared tag manager to its store;
        // leaving the block has to undo that connection.
        program.initialize(DataContainer::create(dir.path()));
        ASSERT_TRUE(TagManager::shared().isConfigured());
        ASSERT_TRUE(TagManager::shared().createTag(QStringLiteral("Work"), false));
    }
    EXPECT_FALSE(TagManager::shared().isConfigured());
    // A disconnected manager answers with an empty list and a null tag, so late callers need no
    // check of their own before asking.
    EXPECT_TRUE(TagManager::shared().allTags().isEmpty());
    EXPECT_FALSE(TagManager::shared().createTag(QStringLiteral("Later"), false));
}

TEST(LegacyPreferences, FreshInstallAndOwnStateSetTheFlagOnce)
{
    UserDefaults fresh {QString()};
    MurmeloApp::migrateUserDefaultsFromLegacyDomains(fresh);
    // Comparing the optional itself tells a stored true from a missing key, which a plain boolean
    // read could not.
    EXPECT_EQ(fresh.boolIfPresent(QStringLiteral("legacyDefaultsMigrated_v1")), true);
    EXPECT_EQ(fresh.keys(), QStringList {QStringLiteral("legacyDefaultsMigrated_v1")});

    UserDefaults own {QString()};
    own.setValue(QStringLiteral("onboardingCompleted"), true);
    MurmeloApp::migrateUserDefaultsFromLegacyDomains(own);
    EXPECT_EQ(own.boolIfPresent(QStringLiteral("legacyDefaultsMigrated_v1")), true);
    // The user's own key and the flag are the whole content: nothing was imported over preferences
    // that already existed.
    EXPECT_EQ(own.keys().size(), 2);
}

} // namespace
