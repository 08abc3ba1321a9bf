#pragma once

#include "App/AppDelegate.h"

#include <memory>

class AuthService;
class ModelContainer;

// The application delegate as the running application uses it: the recording
// wiring of AppDelegate with its hooks answered by the real services that
// exist so far (account, log upload, telemetry, the model store, the
// permission service). Hooks of subsystems still to come keep their defaults.
class ShellAppDelegate : public AppDelegate {
    Q_OBJECT
public:
    // Registers the recording notification handlers at once (they also run
    // before sign-in and after sign-out) and removes them when the
    // application quits.
    ShellAppDelegate(AuthService& auth, std::shared_ptr<ModelContainer> container, QObject* parent = nullptr);

    // The concrete services behind the service container's interfaces, and
    // the dialog in which the permission service explains what the user must do.
    static void installServiceFactories();

protected:
    bool isAuthenticated() const override;
    std::optional<AppDelegate::AuthUser> currentUser() const override;
    QCoro::Task<void> logout() override;
    void startPeriodicErrorUpload() override;
    void trackTelemetry(const QString& name, const QVariantMap& data) override;
    void cleanupStaleRecordings() override;
    void seedTestDataIfNeeded() override;
    bool isProcessTrustedForAccessibility() const override;
    PermissionStatus currentMicrophonePermissionStatus() const override;
    std::shared_ptr<MetricsServiceProtocol> metricsService() const override;
    void terminateApplication() override;
    void startNetworkMonitoring() override;
    std::unique_ptr<PendingTranscriptionManagerProtocol> makePendingTranscriptionManager(
        std::shared_ptr<TokenStorageProtocol> tokenStorage) override;
    std::unique_ptr<FloatingPillWindowControllerProtocol> makeFloatingPillWindowController() override;
    std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> makeLanguageGateWindowController() override;

private:
    AuthService& m_auth;
    std::shared_ptr<ModelContainer> m_container;
};
