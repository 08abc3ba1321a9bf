// On a real X server, with a window manager and another application standing
// for the web browser: which window has the keyboard when the user has
// finished signing in on the service's page in the browser.
//
//   Holds: when the sign-in's code exchange completes (the account signed in,
//   or the service refused the code), the program's window comes forward and
//   takes the keyboard from the browser, as a window the user asked for: the
//   window they started from, or the one that follows the sign-in (the main
//   window, the onboarding). A sign-in the service refused on its page, before
//   any exchange, leaves the keyboard in the browser.
//
// Table: where the sign-in starts (the main window's account menu, the sign-in
// window after a forced sign-out, for a returning user and for a new one) ×
// how it ends (signed in, the exchange refused, refused on the page).
#include "AppDelegateFakes.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"
#include "support/PeerBrowser.h"

#include "App/AccountLaunchAuthentication.h"
#include "App/AppDelegateLaunch.h"
#include "App/MurmeloApp.h"
#include "App/ShellAppDelegate.h"
#include "Async/Clock.h"
#include "Core/NotificationNames.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/MockWebSocketService.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/WindowRegistry.h"

#include <QApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Xlib last (its macros); the file is compiled on its own.
#include <X11/Xlib.h>

#include "support/AnotherApplication.h"

namespace {

enum class Start {
    // An anonymous user in the main window opens the account menu: Sign in.
    accountMenu,
    // The sign-in window after a forced sign-out; the account has been set up before.
    signInWindowReturningUser,
    // The same for a user who has not finished the onboarding.
    signInWindowNewUser,
};

enum class End {
    signedIn,
    // The token endpoint refuses the code.
    exchangeRefused,
    // The service's page redirects with an error: no exchange.
    refusedOnThePage,
};

struct Row {
    const char* name;
    Start start;
    End end;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The shell with the platform and the recording machinery replaced where
// they would reach outside the test; no tray.
class BrowserSignInShell : public ShellAppDelegate {
public:
    using ShellAppDelegate::ShellAppDelegate;
    CallLog log;

protected:
    bool isTrayAvailable() const override { return false; }
    bool isProcessTrustedForAccessibility() const override { return true; }
    PermissionStatus currentMicrophonePermissionStatus() const override { return PermissionStatus::granted; }
    void startNetworkMonitoring() override { }
    void startPeriodicErrorUpload() override { }
    bool runPermissionAlert(const QString&, const QString&, const QString&, const QString&) override { return false; }
    RecordingStore::SideEffectFunction recordingSideEffects(std::shared_ptr<RecordingSideEffects>) override
    {
        return [](RecordingAction, RecordingState) -> QCoro::Task<std::optional<Channel<RecordingAction>>> {
            co_return std::nullopt;
        };
    }
    std::unique_ptr<MeetingAlertCoordinatorProtocol> makeMeetingAlertCoordinator(
        std::shared_ptr<RecordingStore>, std::shared_ptr<MeetingDetectorServiceProtocol>) override
    {
        return std::make_unique<FakeCoordinator>(log);
    }
    std::unique_ptr<PendingTranscriptionManagerProtocol> makePendingTranscriptionManager(
        std::shared_ptr<TokenStorageProtocol>) override
    {
        return std::make_unique<FakePendingQueue>(log);
    }
    std::unique_ptr<FloatingPillWindowControllerProtocol> makeFloatingPillWindowController() override
    {
        return std::make_unique<FakePill>(log);
    }
    std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> makeLanguageGateWindowController() override
    {
        return std::make_unique<FakeLanguageGate>(log);
    }
    std::optional<quint64> installKeyDownMonitor(bool) override { return ++monitors; }
    void removeKeyDownMonitor(quint64) override { }

private:
    quint64 monitors = 0;
};

class SignInInTheBrowserX11Test : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        if (!AnotherApplication::available())
            GTEST_SKIP() << "openbox is not installed";
        ASSERT_NO_FATAL_FAILURE(browserWindow.start());
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        saved = ServiceContainer::factories();
        ShellAppDelegate::installServiceFactories();
        ServiceContainer::Factories f = ServiceContainer::factories();
        f.makeAudioService = [] { return nullptr; };
        f.makeTextInjectionService = [] { return nullptr; };
        f.makePermissionService = [this] { return permissions; };
        f.sharedHotkeyService = [this] { return hotkeys; };
        f.makeWebSocketService = [](const WebSocketServiceConfig&) {
            return std::make_shared<MockWebSocketService>(MockWebSocketService::MockConfig {});
        };
        ServiceContainer::setFactories(f);

        auth = std::make_unique<AuthService>(std::make_shared<InMemoryTokenStorage>(),
            AuthService::Config {
                peer.authBaseURL(), peer.apiBaseURL(), "murmelo", FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
        browser.signsInAtOnce = false;
        auth->setBrowserOpener(browser.opener());
        UserSettings::setDefaultUserProvider(std::make_shared<FunctionCurrentUserProvider>([this] {
            const auto user = auth->currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        }));
        launchAuth = std::make_unique<AccountLaunchAuthentication>(*auth);
        launch = std::make_unique<AppDelegateLaunch>(*launchAuth, defaults);
        ASSERT_TRUE(storeFolder.isValid());
        container = DataContainer::create(storeFolder.path());
        shell = std::make_unique<BrowserSignInShell>(*auth, container);
        shell->setLaunch(launch.get());
        launch->setHooks({[this] { return shell->serviceContainer != nullptr; }, [this] { shell->setupAfterAuth(); }});
    }
    void TearDown() override
    {
        if (auth)
            auth->cancelAuth();
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        scene.reset();
        LogUploader::shared().stopPeriodicErrorUpload();
        shell.reset();
        launch.reset();
        launchAuth.reset();
        auth.reset();
        windows.reset();
        AnotherApplication::spinUntil([] { return false; }, 100);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        UserSettings::setDefaultUserProvider(nullptr);
        ServiceContainer::setFactories(saved);
        PermissionService::setExplanationPresenter(nullptr);
        browserWindow.stop();
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    static bool viewable(QWidget* window)
    {
        return window && window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
    }
    QWidget* authWindow() const { return windows ? windows->window(QStringLiteral("auth")) : nullptr; }
    AuthWindow::Page authPage() const
    {
        auto* window = qobject_cast<AuthWindow*>(authWindow());
        return window ? window->page() : AuthWindow::Page::loading;
    }

    // Started by the user with an anonymous session; set up with the main
    // window open (there is no tray) when the onboarding was finished before.
    void startTheProgram(bool onboarded)
    {
        defaults.setValue(QStringLiteral("onboardingCompleted"), onboarded);
        windows = std::make_unique<WindowRegistry>();
        scene = std::make_unique<MurmeloApp>(*launchAuth, *launch, *windows, defaults);
        scene->initialize(container);
        scene->start();
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return auth->isAuthenticated(); }));
        clock.advance(MurmeloApp::sessionCheckPause);
        if (onboarded) {
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        } else {
            ASSERT_TRUE(AnotherApplication::spinUntil(
                [&] { return viewable(authWindow()) && authPage() == AuthWindow::Page::onboarding; }));
        }
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    AnotherApplication browserWindow;
    FakeService service;
    FakeAuthPeer peer {service};
    PeerBrowser browser;
    ServiceContainer::Factories saved;
    std::shared_ptr<FakeHotkeyService> hotkeys = std::make_shared<FakeHotkeyService>();
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<AccountLaunchAuthentication> launchAuth;
    std::unique_ptr<AppDelegateLaunch> launch;
    QTemporaryDir storeFolder;
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<BrowserSignInShell> shell;
    std::unique_ptr<WindowRegistry> windows;
    std::unique_ptr<MurmeloApp> scene;
};

} // namespace

TEST_P(SignInInTheBrowserX11Test, TheProgramComesForwardWithTheKeyboardWhenTheExchangeCompletes)
{
    const Row row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startTheProgram(row.start != Start::signInWindowNewUser));
    if (row.start != Start::accountMenu) {
        // The service refused the session: the sign-in window comes up.
        NotificationCenter::shared().post(NotificationNames::authRequired);
        ASSERT_TRUE(AnotherApplication::spinUntil(
            [&] { return viewable(authWindow()) && authPage() == AuthWindow::Page::signIn; }));
    }
    QWidget* startedIn = row.start == Start::accountMenu ? static_cast<QWidget*>(shell->mainWindow()) : authWindow();
    // The user is in it (a click by its corner, where no control is).
    browserWindow.click(startedIn->mapToGlobal(QPoint(8, 8)));
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return startedIn->isActiveWindow(); }));

    if (row.end == End::exchangeRefused)
        service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token",
            FakeAnswer::json(400, QJsonObject {{QStringLiteral("detail"), QStringLiteral("invalid_grant")}}));
    if (row.end == End::refusedOnThePage)
        peer.signInError = QStringLiteral("access_denied");

    // Sign in: the page opens in the browser, where the user signs in.
    QCoro::waitFor(auth->startLogin());
    ASSERT_EQ(browser.pages.size(), 1);
    ASSERT_NO_FATAL_FAILURE(browserWindow.userGoesHere());
    browserWindow.settle();
    browser.signIn();
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return browser.callbacks == 1 && !auth->isLoading(); }));
    browserWindow.settle();

    if (row.end == End::refusedOnThePage) {
        EXPECT_TRUE(auth->error().has_value());
        browserWindow.expectTheKeyboardStaysHere("the service refused the sign-in on its page");
        return;
    }
    EXPECT_EQ(auth->error().has_value(), row.end == End::exchangeRefused);
    // The window that comes forward: where the user started, or what the
    // sign-in leads to.
    std::function<QWidget*()> expected = [&]() -> QWidget* { return shell->mainWindow(); };
    if (row.start == Start::signInWindowNewUser || (row.start != Start::accountMenu && row.end != End::signedIn)) {
        const AuthWindow::Page page
            = row.end == End::signedIn ? AuthWindow::Page::onboarding : AuthWindow::Page::signIn;
        expected = [this, page]() -> QWidget* { return authPage() == page ? authWindow() : nullptr; };
    }
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(expected()); })) << "no window came up";
    QWidget* window = expected();
    EXPECT_TRUE(AnotherApplication::spinUntil([&] { return window->isActiveWindow(); }))
        << "the program stayed behind the browser; the focus is on " << browserWindow.focused();
    EXPECT_FALSE(browserWindow.hasTheFocus());
    browserWindow.expectATypedKeyLandsIn(window->windowHandle(), "typed after the sign-in");
}

INSTANTIATE_TEST_SUITE_P(Roads, SignInInTheBrowserX11Test,
    ::testing::Values(Row {"AccountMenuSignedIn", Start::accountMenu, End::signedIn},
        Row {"AccountMenuExchangeRefused", Start::accountMenu, End::exchangeRefused},
        Row {"AccountMenuRefusedOnThePage", Start::accountMenu, End::refusedOnThePage},
        Row {"SignInWindowReturningUserSignedIn", Start::signInWindowReturningUser, End::signedIn},
        Row {"SignInWindowReturningUserExchangeRefused", Start::signInWindowReturningUser, End::exchangeRefused},
        Row {"SignInWindowNewUserSignedIn", Start::signInWindowNewUser, End::signedIn},
        Row {"SignInWindowNewUserRefusedOnThePage", Start::signInWindowNewUser, End::refusedOnThePage}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
