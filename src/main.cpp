#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <exception>

#include "App/AccountLaunchAuthentication.h"
#include "App/AppDelegateLaunch.h"
#include "App/ApplicationQuitShortcut.h"
#include "App/MainWindowContent.h"
#include "App/MurmeloApp.h"
#include "App/QuitRunner.h"
#include "App/ShellAppDelegate.h"
#include "Core/BuildInfo.h"
#include "Core/CurrentUserProvider.h"
#include "Core/UserDefaults.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Platform/Desktop/AppIcon.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/StartupActivation.h"
#include "Platform/Desktop/UrlSchemeHandler.h"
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
#include "UI/DesignSystem/Modifiers/DSApplicationStyle.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "UI/Settings/DangerZoneOperations.h"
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

    // The launcher's token lets the running instance's window take the focus.
    // It is read before the application is built: Qt's X11 platform takes
    // DESKTOP_STARTUP_ID out of the environment while it starts.
    const QStringList activation = StartupActivation::messagesFromEnvironment();

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationVersion(murmeloVersion());
    QApplication::setWindowIcon(AppIcon::icon());
    // The application lives on in the background when its windows close.
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance per user: a second start hands its links (or, without
    // any, the wish to see the application) to the running one and ends.
    QList<QUrl> openedUrls;
    QStringList forwarded;
    for (const QString& argument : QApplication::arguments().mid(1)) {
        if (argument.startsWith(QLatin1Char('-')))
            continue;
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty()) {
            openedUrls << url;
            forwarded << QStringLiteral("open ") + QString::fromUtf8(url.toEncoded());
        }
    }
    // A start at login asks for no window: the running instance is left as it is.
    if (forwarded.isEmpty() && !QApplication::arguments().contains(XdgAutostartLoginItem::loginStartArgument))
        forwarded << QStringLiteral("reopen");
    forwarded = activation + forwarded;
    SingleInstance instance;
    if (instance.forward(forwarded))
        return 0;
    if (!instance.listen())
        qWarning("Another instance could not be reached and this one cannot listen for links");
    // The interface family must be known before the first text is drawn.
    FontRegistry::registerInterFonts();
    // What Qt draws itself (dialogs, menus, plain fields) in the design system's colours.
    DSApplicationStyle::install();

    // Certificates named by SSL_CERT_FILE are trusted on top of the system's.
    installExtraTrustedCertificates();
    LoggingService::shared();
    // "murmelo://" links (the browser's sign-in redirect) open this program.
    if (const auto failure = UrlSchemeHandler::install(QApplication::applicationFilePath()))
        logWarning(QStringLiteral("Could not register the murmelo link handler: ") + *failure, QStringLiteral("App"));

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
    SyncManager* const syncEngine = syncManager.get();
    DangerZoneOperations::setSyncPurge([syncEngine] { return syncEngine->purgeRemoteData(); });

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
    recording.setLaunch(&delegate);
    recording.setMainWindowContentFactory([&scene](ModelContext* context, QWidget* parent) -> QWidget* {
        HistoryStore* history = scene.historyStore();
        return history && context ? makeMainWindowContent(*history, *context, parent) : nullptr;
    });
    delegate.setHooks({
        [&recording] { return recording.serviceContainer != nullptr; },
        [&recording] {
            recording.setupAfterAuth();
            CommandsService::shared().reloadCache();
        },
    });

    recording.applicationDidFinishLaunching();
    scene.start();
    QObject::connect(
        &instance, &SingleInstance::messageReceived, &recording, &ShellAppDelegate::handleForwardedMessage);
    if (!openedUrls.isEmpty())
        QTimer::singleShot(0, &recording, [&recording, openedUrls] { recording.openUrls(openedUrls); });

    // Work that must be done before the process ends. Quitting is held back
    // while it runs (at most QuitRunner::defaultBound), so that it still has
    // the event loop its network replies and keychain jobs need.
    QuitRunner quitRunner;
    // What must stop at once; the tasks it stops then end while the event
    // loop still runs, instead of being cut off with it.
    quitRunner.addJob([&recording]() -> QCoro::Task<void> {
        recording.applicationWillTerminate();
        co_await recording.stoppedTasksEnded();
    });
    // The log upload (held back by the hourly limit), then the telemetry queue.
    quitRunner.addJob([]() -> QCoro::Task<void> {
        co_await LogUploader::shared().uploadCurrentLog(std::nullopt, std::nullopt, false);
        co_await TelemetryService::shared().flushAfterTranscription();
    });
    // Token requests still in flight and the token writes still on their way to
    // the keyring: a token rotated just before quitting must be the one the next
    // launch presents.
    quitRunner.addJob(QuitRunner::storedTokensJob());
    quitRunner.interceptQuit(app);
    // Ctrl+Q quits from every window, also where no tray offers Quit.
    ApplicationQuitShortcut quitShortcut([] { QuitRunner::quitAskingFirst(); });
    quitShortcut.install(app);
    // Log-out, shutdown, "systemctl --user stop" and Ctrl+C quit the same way.
    if (!quitRunner.quitOnTerminationSignals())
        logWarning(QStringLiteral("Termination signals could not be taken over: they end the process at once"),
            QStringLiteral("App"));

    return app.exec();
}
