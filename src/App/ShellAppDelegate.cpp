#include "App/ShellAppDelegate.h"

#include "App/PermissionExplanationDialog.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Audio/AUHALAudioService.h"
#include "Services/Auth/AuthService.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Metrics/MetricsService.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/ServiceContainer.h"
#include "Services/Telemetry/TelemetryService.h"
#include "Services/TextInjection/TextInjectionService.h"
#include "Services/Transcription/WebSocketService.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowController.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"

#include <QCoreApplication>

#include <exception>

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

void ShellAppDelegate::startPeriodicErrorUpload()
{
    LogUploader::shared().startPeriodicErrorUpload();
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

// The quit runner holds this back until the quit work (log upload, telemetry,
// keychain writes) has ended or its bound has passed.
void ShellAppDelegate::terminateApplication()
{
    QCoreApplication::quit();
}
