#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include <exception>

#include "App/AccountLaunchAuthentication.h"
#include "App/AppDelegateLaunch.h"
#include "App/MurmeloApp.h"
#include "App/QuitRunner.h"
#include "App/ShellAppDelegate.h"
#include "Core/BuildInfo.h"
#include "Core/CurrentUserProvider.h"
#include "Core/UserDefaults.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Commands/CommandsService.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "Services/ServiceContainer.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/SyncManager.h"
#include "Services/Telemetry/TelemetryService.h"
#include "Services/Update/UpdateService.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/Panels/AppColorSchemeMode.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "UI/WindowRegistry.h"

int main(int argc, char* argv[])
{
    // --version answers before any window system is needed.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--version") == 0) {
            QTextStream(stdout) << "Murmelo " << murmeloVersion() << Qt::endl;
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationVersion(murmeloVersion());
    // The application lives on in the background when its windows close.
    QApplication::setQuitOnLastWindowClosed(false);
    // The interface family must be known before the first text is drawn.
    FontRegistry::registerInterFonts();
    // The stored colour scheme, mapped as the Appearance page maps it.
    AppColorSchemeModes::apply(AppColorSchemeModes::stored(UserDefaults::standard()));

    // Certificates named by SSL_CERT_FILE are trusted on top of the system's.
    installExtraTrustedCertificates();
    LoggingService::shared();

    // Every keychain token storage shares one cache; HTTP clients take theirs
    // from the service container.
    ServiceContainer::Factories factories = ServiceContainer::factories();
    if (!factories.makeKeychainTokenStorage)
        factories.makeKeychainTokenStorage = [] { return std::make_shared<KeychainTokenStorage>(); };
    ServiceContainer::setFactories(factories);
    ShellAppDelegate::installServiceFactories();

    // The account service: the session, the signed-in user of the per-user
    // settings, and the one token refresh of the HTTP clients.
    AuthService& authService = AuthService::shared();
    UserSettings::setDefaultUserProvider(std::make_shared<FunctionCurrentUserProvider>([&authService] {
        const auto user = authService.currentUser();
        return user ? std::optional<QString>(user->id) : std::nullopt;
    }));
    AccessTokenRefresh::setShared([&authService] { return authService.refreshAccessToken(); });
    AccountLaunchAuthentication auth(authService);
    AuthWindow::setSignInService(&authService);
    // "Check for updates" (tray, account menu, About) asks the update endpoint.
    UpdateResultDialog::installChecks(UpdateService::shared().updater());
    // The voice-command presets follow the signed-in account.
    CommandsService::shared().observeAccountChanges();

    // The history sync engine: the scene hands it the store, the delegate
    // activates it per account, and a session's end clears its account.
    const std::unique_ptr<SyncManager> syncManager = SyncManager::makeForApplication();
    SyncManagerProtocol::setShared(syncManager.get());
    authService.setSyncDeactivation(syncManager.get());

    UserDefaults& defaults = UserDefaults::standard();
    WindowRegistry windows;
    AppDelegateLaunch delegate(auth, defaults);
    MurmeloApp scene(auth, delegate, windows, defaults);

    // The scene's initialiser: the shared store first; without it nothing runs.
    std::shared_ptr<ModelContainer> container;
    try {
        container = DataContainer::create();
    } catch (const std::exception& error) {
        qFatal("Could not create ModelContainer: %s", error.what());
    }
    scene.initialize(container);

    // The recording machinery is set up once the session is decided.
    ShellAppDelegate recording(authService, container);
    delegate.setHooks({
        [&recording] { return recording.serviceContainer != nullptr; },
        [&recording] {
            recording.setupAfterAuth();
            CommandsService::shared().reloadCache();
        },
    });

    delegate.applicationDidFinishLaunching();
    scene.start();

    // Work that must be done before the process ends. Quitting is held back
    // while it runs (at most QuitRunner::defaultBound), so that it still has
    // the event loop its network replies and keychain jobs need.
    QuitRunner quitRunner;
    // The log upload (held back by the hourly limit), then the telemetry queue.
    quitRunner.addJob([]() -> QCoro::Task<void> {
        co_await LogUploader::shared().uploadCurrentLog(std::nullopt, std::nullopt, false);
        co_await TelemetryService::shared().flushAfterTranscription();
    });
    // Token writes still on their way to the keyring: a token rotated just
    // before quitting must be the one the next launch presents.
    quitRunner.addJob([]() -> QCoro::Task<void> { co_await KeychainTokenStorage::flushPendingWrites(); });
    quitRunner.interceptQuit(app);

    return app.exec();
}
