// On a real X server, with a window manager: the windows the program brings
// up by itself, when the service has answered, never take the keyboard from
// the application the user went on to. The rule:
//
//   A window that comes up after a later event (a network answer), not in
//   answer to the user's input in the program, is brought forward with the
//   keyboard only while the program is active. While another application
//   has the keyboard it is shown without the focus, the keys typed there
//   arrive there, and an alert that would take the keyboard waits until the
//   user is back in the program.
//
// Table: {the user stays in the program, the user went to another
// application} × {an update check's answer, the launch's session check
// deciding onboarding, the launch's session check setting up (the main
// window without a tray, the permission alert), a forced sign-out after the
// service refused the session}.
#include "AppDelegateFakes.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"

#include "App/AccountLaunchAuthentication.h"
#include "App/AppDelegateLaunch.h"
#include "App/MurmeloApp.h"
#include "App/ShellAppDelegate.h"
#include "Async/AsyncEvent.h"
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
#include "Services/Update/Updater.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "UI/WindowRegistry.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Xlib last (its macros); the file is compiled on its own.
#include <X11/Xlib.h>

#include "support/AnotherApplication.h"

namespace {

enum class Road { updateCheckAnswered, launchDecidesOnboarding, launchSetsUp, forcedSignOut };

struct Row {
    const char* name;
    Road road;
    bool userWentElsewhere;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The shell with the platform and the recording machinery replaced where
// they would reach outside the test; no tray, and the keyboard access that
// the permission alert asks for is missing.
class ShellUnderTest : public ShellAppDelegate {
public:
    using ShellAppDelegate::ShellAppDelegate;

    CallLog log;
    int alerts = 0;
    bool trusted = false;

protected:
    bool isTrayAvailable() const override { return false; }
    bool isProcessTrustedForAccessibility() const override { return trusted; }
    PermissionStatus currentMicrophonePermissionStatus() const override { return PermissionStatus::granted; }
    QString buildVersion() const override { return "42"; }
    void startNetworkMonitoring() override { }
    void startPeriodicErrorUpload() override { }
    bool runPermissionAlert(const QString&, const QString&, const QString&, const QString&) override
    {
        ++alerts;
        return false;
    }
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

class WindowsShownByThemselvesX11Test : public ::testing::TestWithParam<Row> {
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
        UserSettings::setDefaultUserProvider(std::make_shared<FunctionCurrentUserProvider>([this] {
            const auto user = auth->currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        }));
        launchAuth = std::make_unique<AccountLaunchAuthentication>(*auth);
        launch = std::make_unique<AppDelegateLaunch>(*launchAuth, defaults);
        ASSERT_TRUE(storeFolder.isValid());
        container = DataContainer::create(storeFolder.path());
        shell = std::make_unique<ShellUnderTest>(*auth, container);
        shell->setLaunch(launch.get());
        launch->setHooks({[this] { return shell->serviceContainer != nullptr; }, [this] { shell->setupAfterAuth(); }});
    }
    void TearDown() override
    {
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
        other.stop();
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    static bool viewable(QWidget* window)
    {
        return window && window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
    }

    // The application scene, started: the auth window opens at once (the
    // user started the program) and the session check asks the service.
    void startScene()
    {
        windows = std::make_unique<WindowRegistry>();
        scene = std::make_unique<MurmeloApp>(*launchAuth, *launch, *windows, defaults);
        scene->initialize(container);
        scene->start();
    }
    QWidget* authWindow() const { return windows ? windows->window(QStringLiteral("auth")) : nullptr; }

    UserDefaults defaults {QString()};
    TestClock clock;
    AnotherApplication other;
    FakeService service;
    FakeAuthPeer peer {service};
    ServiceContainer::Factories saved;
    std::shared_ptr<FakeHotkeyService> hotkeys = std::make_shared<FakeHotkeyService>();
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<AccountLaunchAuthentication> launchAuth;
    std::unique_ptr<AppDelegateLaunch> launch;
    QTemporaryDir storeFolder;
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<ShellUnderTest> shell;
    std::unique_ptr<WindowRegistry> windows;
    std::unique_ptr<MurmeloApp> scene;
};

} // namespace

TEST_P(WindowsShownByThemselvesX11Test, AWindowThatComesUpAfterTheServiceAnsweredLeavesTheKeyboardWhereTheUserIs)
{
    const Row row = GetParam();
    // A window of the program the user works in before the event.
    QWidget program;
    program.setWindowTitle(QStringLiteral("Murmelo"));
    program.resize(300, 200);
    program.move(60, 420);

    // What stands between the user's last act and the window: the service's
    // answer, held back until the row releases it.
    std::function<void()> decide;
    std::function<QWidget*()> shown;
    Updater updater;
    AsyncEvent checkAnswered;
    auto gate = std::make_shared<FakeGate>();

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
        defaults.setValue(QStringLiteral("onboardingCompleted"), true);
        shell->trusted = true;
        startScene();
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return auth->isAuthenticated(); }));
        clock.advance(MurmeloApp::sessionCheckPause);
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return !viewable(authWindow()); }));
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(shell->mainWindow()));
        // The service refused the session (a background request).
        decide = [] { NotificationCenter::shared().post(NotificationNames::authRequired); };
        shown = [this] { return viewable(authWindow()) ? authWindow() : nullptr; };
        break;
    }
    other.settle();

    if (row.userWentElsewhere) {
        ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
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
        // The user is in the program: the window comes forward with the keyboard.
        EXPECT_TRUE(AnotherApplication::spinUntil([&] { return window->isActiveWindow(); }));
        EXPECT_FALSE(other.hasTheFocus());
        if (row.road == Road::launchSetsUp) {
            EXPECT_EQ(shell->alerts, 1);
        }
    }
    peer.anonymousGate.reset();
}

INSTANTIATE_TEST_SUITE_P(Interleavings, WindowsShownByThemselvesX11Test,
    ::testing::Values(Row {"UpdateCheckUserStays", Road::updateCheckAnswered, false},
        Row {"UpdateCheckUserElsewhere", Road::updateCheckAnswered, true},
        Row {"LaunchOnboardingUserStays", Road::launchDecidesOnboarding, false},
        Row {"LaunchOnboardingUserElsewhere", Road::launchDecidesOnboarding, true},
        Row {"LaunchSetUpUserStays", Road::launchSetsUp, false},
        Row {"LaunchSetUpUserElsewhere", Road::launchSetsUp, true},
        Row {"ForcedSignOutUserStays", Road::forcedSignOut, false},
        Row {"ForcedSignOutUserElsewhere", Road::forcedSignOut, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
