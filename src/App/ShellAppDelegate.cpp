#include "App/ShellAppDelegate.h"

#include "App/AppDelegateLaunch.h"
#include "App/PermissionExplanationDialog.h"
#include "App/QuitRunner.h"
#include "App/UrlSchemeRouter.h"
#include "UI/Panels/AppColorSchemeMode.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/WindowActivation.h"
#include "UI/WindowRegistry.h"

#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Desktop/StartupActivation.h"
#include "Services/Audio/AUHALAudioService.h"
#include "Services/Auth/AuthService.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingAlertCoordinatorProtocol.h"
#include "Services/Metrics/MetricsService.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/ServiceContainer.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "Services/Telemetry/TelemetryService.h"
#include "Services/TextInjection/TextInjectionService.h"
#include "Services/Transcription/WebSocketService.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowController.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/OnboardingRecordingController.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/StatusItem/StatusItem.h"

#include <QApplication>
#include <QDialog>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

#include <exception>

namespace {
const QString appCategory = QStringLiteral("App");
} // namespace

ShellAppDelegate::ShellAppDelegate(AuthService& auth, std::shared_ptr<ModelContainer> container, QObject* parent)
    : AppDelegate(parent)
    , m_auth(auth)
    , m_container(std::move(container))
{
    if (m_container)
        modelContext = &m_container->mainContext();
    registerRecordingNotificationHandlers();
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AppDelegate::unregisterRecordingNotificationHandlers);
    m_loginItem = std::make_unique<XdgAutostartLoginItem>();
    // The settings are a sheet of the one main window, whose view answers
    // this notice while it is on screen. A poster that did not open the
    // window first gets it opened here, with the
    // sheet: registered before any window's view, this runs ahead of them.
    QPointer<ShellAppDelegate> weak(this);
    m_settingsObserver = NotificationCenter::shared().observe(
        NotificationNames::showSettingsWindow, this, [weak](const Notification&) {
            if (weak)
                weak->showSettingsInMainWindow();
        });
    connect(&m_auth, &AuthService::activationRequested, this, &ShellAppDelegate::bringForwardAfterSignIn);
    const QDir resources(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/murmelo"));
    m_fontDirectories
        = {resources.filePath(QStringLiteral("Resources/Fonts")), resources.filePath(QStringLiteral("Fonts"))};
}

ShellAppDelegate::~ShellAppDelegate()
{
    if (m_logoutObserver)
        NotificationCenter::shared().removeObserver(*m_logoutObserver);
    NotificationCenter::shared().removeObserver(m_settingsObserver);
    if (m_mainWindow)
        delete m_mainWindow.data();
    if (m_consentWindow)
        delete m_consentWindow.data();
}

// ---- Launch and quit ----

void ShellAppDelegate::applicationDidFinishLaunching()
{
    registerBundledFonts(m_fontDirectories);
    logInfo(QStringLiteral("🚀 Application launching..."), appCategory);
    logInfo(QStringLiteral("Log file: ") + LoggingService::shared().logFilePath().value_or(QStringLiteral("unknown")),
        appCategory);
    if (m_launch)
        m_launch->runLaunchSettingsAndTestHooks();
    applySavedColorScheme();
    setupBasicStatusItem();

    registerRecordingNotificationHandlers();
    if (!m_logoutObserver) {
        QPointer<ShellAppDelegate> weak(this);
        m_logoutObserver = NotificationCenter::shared().observe(
            NotificationNames::userDidRequestLogout, this, [weak](const Notification&) {
                if (weak)
                    weak->logOut();
            });
    }
    startNetworkMonitoring();
    TextInjectionService::requestAccessibilityBus();
    logInfo(QStringLiteral("✅ Murmelo launched, basic menu bar ready"), appCategory);
    if (m_launch)
        m_launch->scheduleSessionCheckFallback();
}

void ShellAppDelegate::applicationWillTerminate()
{
    if (stateObservationTask)
        stateObservationTask->cancel();
    if (accessibilityPollTask)
        accessibilityPollTask->cancel();
    if (settingsObserver) {
        disconnect(*settingsObserver);
        settingsObserver.reset();
    }
    if (serviceContainer && serviceContainer->hotkeyService)
        serviceContainer->hotkeyService->stop();
    hidePillAndSatellites();
    if (meetingAlertCoordinator)
        meetingAlertCoordinator->stop();
    // The store reads no more of its side effects: their tasks end instead
    // of waiting on with the store for streams the quit has cut.
    if (recordingStore)
        recordingStore->stop();
    // A stopped meeting's time-out cannot come before the process ends: the
    // meeting is kept for its account now (what was received in its record,
    // its audio pending), and the time-out's wait ends rather than being cut
    // off with the event loop.
    if (std::shared_ptr<RecordingSideEffects> handler = recordingHandler.lock()) {
        if (handler->meetingDeferredTimeoutTask)
            m_stoppedMeetingTimeout = *handler->meetingDeferredTimeoutTask;
        handler->keepStoppedMeetingBeforeQuit();
    }
    printLine(QStringLiteral("👋 Murmelo terminated"));
}

QCoro::Task<void> ShellAppDelegate::stoppedTasksEnded()
{
    std::vector<TaskHandle> tasks;
    if (stateObservationTask)
        tasks.push_back(*stateObservationTask);
    if (recordingStore) {
        for (const TaskHandle& task : recordingStore->activeTasks())
            tasks.push_back(task);
    }
    if (m_stoppedMeetingTimeout)
        tasks.push_back(*m_stoppedMeetingTimeout);
    // A meeting's stop under way at the quit keeps the meeting once it has
    // closed its capture: the quit waits for that keeping and its writes.
    const std::shared_ptr<RecordingSideEffects> handler = recordingHandler.lock();
    if (pendingTranscriptionManager)
        co_await pendingTranscriptionManager->stop();
    for (const TaskHandle& task : tasks)
        co_await task.finished();
    if (handler)
        co_await handler->keptBeforeQuit();
}

bool ShellAppDelegate::applicationShouldHandleReopen()
{
    const bool signedIn = m_auth.isAuthenticated();
    systemLog(QStringLiteral("[AppDelegate] 🖱️ Dock icon clicked, hasVisibleWindows: ")
        + (m_mainWindow && m_mainWindow->isVisible() ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", isAuthenticated: ") + (signedIn ? QStringLiteral("true") : QStringLiteral("false")));
    if (!signedIn) {
        showAuthWindow();
        return true;
    }
    // A minimized window is still there, with whatever its pages hold: it is
    // restored, never replaced.
    if (m_mainWindow && m_mainWindow->isVisible()) {
        systemLog(QStringLiteral("[AppDelegate] Bringing existing main window to front"));
        bringMainWindowForward();
    } else {
        systemLog(QStringLiteral("[AppDelegate] Opening new main window from Dock click"));
        openMainWindow(allRecordsSection);
    }
    return true;
}

void ShellAppDelegate::statusItemActivated()
{
    applicationShouldHandleReopen();
    WindowActivation::bringForwardAsAsked(frontWindow());
}

void ShellAppDelegate::openUrls(const QList<QUrl>& urls)
{
    QPointer<ShellAppDelegate> weak(this);
    UrlSchemeRouter::Hooks hooks;
    hooks.isUiTesting = [weak] { return weak && weak->processArguments().contains(QStringLiteral("--uitesting")); };
    hooks.isSignInPending = [weak] { return weak && weak->m_auth.hasPendingState(); };
    hooks.handleTestAction = [weak](const QUrl& url) {
        if (weak)
            weak->handleTestAction(url);
    };
    UrlSchemeRouter::route(urls, hooks);
}

void ShellAppDelegate::handleForwardedMessage(const QString& message)
{
    // The launcher's token comes first and is kept for the window brought forward.
    if (StartupActivation::accept(message))
        return;
    if (message == QStringLiteral("reopen")) {
        applicationShouldHandleReopen();
        if (StartupActivation::pendingStartupId() || StartupActivation::pendingActivationToken()) {
            StartupActivation::bringForward(frontWindow());
        } else {
            // Started without a launcher's token (from a terminal, or a
            // launcher without startup notification): still the user's own
            // request, also for a window the program had shown by itself.
            WindowActivation::bringForwardAsAsked(frontWindow());
        }
        return;
    }
    static const QString openPrefix = QStringLiteral("open ");
    if (message.startsWith(openPrefix)) {
        const QUrl url(message.mid(openPrefix.size()), QUrl::StrictMode);
        if (url.isValid())
            openUrls({url});
        StartupActivation::finish();
    }
}

QWidget* ShellAppDelegate::frontWindow() const
{
    if (m_mainWindow && m_mainWindow->isVisible())
        return m_mainWindow;
    // Not signed in: the auth window (or the test run's onboarding window).
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowType() == Qt::Window && !window->inherits("QDialog"))
            return window;
    }
    return nullptr;
}

void ShellAppDelegate::bringForwardAfterSignIn()
{
    QWidget* window = frontWindow();
    systemLog(QStringLiteral("[AppDelegate] Sign-in ended in the browser: bringing ")
        + (window ? QString::fromLatin1(window->metaObject()->className()) : QStringLiteral("no window"))
        + QStringLiteral(" forward"));
    WindowActivation::bringForwardAsAsked(window);
}

int ShellAppDelegate::registerBundledFonts(const QStringList& directories)
{
    int registered = 0;
    for (const QString& directory : directories) {
        const QDir folder(directory);
        if (!folder.exists())
            continue;
        for (const QFileInfo& entry : folder.entryInfoList(QDir::Files, QDir::Name)) {
            const QString suffix = entry.suffix();
            if (suffix != QStringLiteral("ttf") && suffix != QStringLiteral("otf"))
                continue;
            if (QFontDatabase::addApplicationFont(entry.absoluteFilePath()) < 0) {
                logWarning(QStringLiteral("Failed to register font ") + entry.fileName()
                        + QStringLiteral(": the file is not a font the font database can load"),
                    appCategory);
                continue;
            }
            ++registered;
        }
    }
    return registered;
}

void ShellAppDelegate::applySavedColorScheme()
{
    AppColorSchemeModes::apply(AppColorSchemeModes::stored(UserDefaults::standard()));
}

// ---- Test-mode hooks ----

std::optional<QString> ShellAppDelegate::testAction(const QUrl& url)
{
    const QStringList components = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.isEmpty())
        return std::nullopt;
    return components.first();
}

void ShellAppDelegate::handleTestAction(const QUrl& url)
{
    const std::optional<QString> action = testAction(url);
    const QString printed = action.value_or(QStringLiteral("nil"));
    logInfo(QStringLiteral("🧪 Test action: ") + printed, appCategory);
    AuthService* auth = &m_auth;
    if (action == QStringLiteral("login")) {
        TaskHandle::start([auth](CancellationToken) { return auth->startLogin(); });
    } else if (action == QStringLiteral("login-browser")) {
        TaskHandle::start([auth](CancellationToken) { return auth->startLoginViaBrowser(); });
    } else if (action == QStringLiteral("logout")) {
        TaskHandle::start([auth](CancellationToken) { return auth->logout(); });
    } else if (action && handleWindowTestAction(*action)) {
        // A step of an automated run through the windows (see below).
    } else {
        logInfo(QStringLiteral("🧪 Unknown test action: ") + printed, appCategory);
    }
}

namespace {

// Every onboarding flow's widgets of type T in the application's windows.
template <typename T> QList<T*> inOnboardingWindows()
{
    QList<T*> found;
    for (QWidget* window : QApplication::topLevelWidgets())
        found += window->findChildren<T*>();
    return found;
}

} // namespace

bool ShellAppDelegate::handleWindowTestAction(const QString& action)
{
    // What a user does with the windows, one step per link, so that a tool
    // can walk the road a new user takes (onboarding with its test dictation,
    // the main window, the settings, the pill switched off) against the real
    // program.
    if (action == QStringLiteral("onboarding")) {
        if (m_launch && m_launch->createTestOnboardingWindow)
            m_launch->createTestOnboardingWindow();
    } else if (action == QStringLiteral("onboarding-next")) {
        for (OnboardingView* flow : inOnboardingWindows<OnboardingView>())
            flow->goNext();
    } else if (action == QStringLiteral("dictation-start") || action == QStringLiteral("dictation-stop")) {
        for (DictationTestStepView* page : inOnboardingWindows<DictationTestStepView>()) {
            if (OnboardingRecordingController* controller = page->controller())
                action == QStringLiteral("dictation-start") ? controller->startRecording() : controller->stopRecording();
        }
    } else if (action == QStringLiteral("onboarding-finish")) {
        for (OnboardingView* flow : inOnboardingWindows<OnboardingView>())
            flow->completeOnboarding();
    } else if (action == QStringLiteral("open-main")) {
        openMainWindow(allRecordsSection);
    } else if (action == QStringLiteral("open-settings")) {
        openSettingsWindow();
    } else if (action == QStringLiteral("close-windows")) {
        // Sheets first, then their windows, as the user would.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            for (QDialog* sheet : window->findChildren<QDialog*>())
                if (sheet->isVisible())
                    sheet->close();
        }
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->windowType() == Qt::Window)
                window->close();
        }
    } else if (action == QStringLiteral("pill-off")) {
        UserDefaults::standard().setValue(QStringLiteral("showFloatingPill"), false);
    } else {
        return false;
    }
    return true;
}

void ShellAppDelegate::installServiceFactories()
{
    ServiceContainer::Factories factories = ServiceContainer::factories();
    factories.makeAudioService = [] { return std::make_shared<AUHALAudioService>(); };
    factories.makeWebSocketService = [](const WebSocketServiceConfig& config) {
        return std::make_shared<WebSocketService>(config);
    };
    factories.makeTextInjectionService = [] { return std::make_shared<TextInjectionService>(); };
    factories.makePermissionService = [] { return std::make_shared<PermissionService>(); };
    // The process-wide hotkey service lives as long as the process; the
    // container only borrows it.
    factories.sharedHotkeyService = [] {
        return std::shared_ptr<HotkeyServiceProtocol>(std::shared_ptr<void>(), &HotkeyService::shared());
    };
    ServiceContainer::setFactories(factories);
    PermissionExplanationDialog::install();
    // Records ask the pending-audio store whether their audio is on disk: it
    // names files by valid recording identifiers only.
    TranscriptionRecord::setAudioFilesExistCheck(&AudioFileWriter::audioFilesExist);
}

void ShellAppDelegate::startNetworkMonitoring()
{
    // Connectivity coming back is what restarts the pending queue.
    NetworkMonitorService::shared().startMonitoring();
}

std::unique_ptr<PendingTranscriptionManagerProtocol> ShellAppDelegate::makePendingTranscriptionManager(
    std::shared_ptr<TokenStorageProtocol> tokenStorage)
{
    AuthService* auth = &m_auth;
    return std::make_unique<PendingTranscriptionManager>(std::move(tokenStorage), [auth]() -> std::optional<QString> {
        const auto user = auth->currentUser();
        return user ? std::optional<QString>(user->id) : std::nullopt;
    });
}

std::unique_ptr<FloatingPillWindowControllerProtocol> ShellAppDelegate::makeFloatingPillWindowController()
{
    return std::make_unique<FloatingPillWindowController>();
}

std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> ShellAppDelegate::makeLanguageGateWindowController()
{
    return std::make_unique<FirstRecordingLanguageWindowController>();
}

bool ShellAppDelegate::isTrayAvailable() const
{
    return StatusItem::isTrayAvailable();
}

bool ShellAppDelegate::isAuthenticated() const
{
    return m_auth.isAuthenticated();
}

std::optional<AppDelegate::AuthUser> ShellAppDelegate::currentUser() const
{
    const auto user = m_auth.currentUser();
    if (!user)
        return std::nullopt;
    return AppDelegate::AuthUser { user->email, user->isAnonymous };
}

QCoro::Task<void> ShellAppDelegate::logout()
{
    return m_auth.logout();
}

// The teardown stops the loop again, so that each set-up runs exactly one.
void ShellAppDelegate::startPeriodicErrorUpload()
{
    LogUploader::shared().startPeriodicErrorUpload();
}

QCoro::Task<void> ShellAppDelegate::activateSync(QString email, bool isAnonymous)
{
    if (SyncManagerProtocol* sync = SyncManagerProtocol::shared())
        co_await sync->activate(std::move(email), isAnonymous);
}

void ShellAppDelegate::deactivateSync()
{
    if (SyncManagerProtocol* sync = SyncManagerProtocol::shared())
        sync->deactivate();
}

void ShellAppDelegate::trackTelemetry(const QString& name, const QVariantMap& data)
{
    TelemetryService::shared().track(name, QStringLiteral("info"), std::nullopt, std::nullopt, data);
}

void ShellAppDelegate::cleanupStaleRecordings()
{
    if (!modelContext)
        return;
    try {
        TranscriptionRecord::cleanupStaleRecordings(*modelContext);
    } catch (const std::exception& error) {
        logError(QStringLiteral("Start-up repair of stale records failed: ") + QString::fromUtf8(error.what()),
                 QStringLiteral("App"));
    }
}

void ShellAppDelegate::seedTestDataIfNeeded()
{
    if (!modelContext)
        return;
    try {
        const auto user = m_auth.currentUser();
        DataContainer::seedTestDataIfNeeded(*modelContext, user ? user->id : QString());
    } catch (const std::exception& error) {
        logError(QStringLiteral("Sample data failed: ") + QString::fromUtf8(error.what()), QStringLiteral("App"));
    }
}

bool ShellAppDelegate::isProcessTrustedForAccessibility() const
{
    return serviceContainer && serviceContainer->permissionService
        && serviceContainer->permissionService->checkAccessibilityPermission();
}

PermissionStatus ShellAppDelegate::currentMicrophonePermissionStatus() const
{
    if (serviceContainer && serviceContainer->permissionService)
        return serviceContainer->permissionService->checkMicrophonePermission();
    return AppDelegate::currentMicrophonePermissionStatus();
}

std::shared_ptr<MetricsServiceProtocol> ShellAppDelegate::metricsService() const
{
    return MetricsService::shared();
}

// A page with an unsaved edit asks first. The quit runner then holds the
// quit back until the quit work (log upload, telemetry, keychain writes) has
// ended or its bound has passed.
void ShellAppDelegate::terminateApplication()
{
    QuitRunner::quitAskingFirst();
}
