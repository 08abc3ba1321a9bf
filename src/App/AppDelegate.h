#pragma once

#include "App/HandsOffHotkeyControl.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Services/ServiceContainer.h"
#include "Services/Permissions/PermissionServiceProtocol.h"
#include "Features/Recording/RecordingStore.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <map>
#include <memory>
#include <optional>

class AudioServiceProtocol;
class WebSocketServiceProtocol;
class TextInjectionServiceProtocol;
class TokenStorageProtocol;
class MetricsServiceProtocol;
class MeetingDetectorServiceProtocol;
class ModelContext;
class RecordingSideEffects;
class FloatingPillWindowControllerProtocol;
class FirstRecordingLanguageWindowControllerProtocol;
class MeetingAlertCoordinatorProtocol;
class PendingTranscriptionManagerProtocol;
class KeyDownMonitor;

// The application delegate's recording wiring: after sign-in it builds the
// recording store with its side-effect handler, the floating pill, meeting
// detection and the observers that keep them in step; it turns the hotkey
// callbacks and the Escape key into recording actions, answers the
// notifications that concern recording, and applies every change of the
// recording state to the menu-bar icon and the pill.
//
// The shell's own operations (menus, windows, migrations, teardown) and the
// services of other parts of the application are reached through the
// protected virtual hooks below; the application shell overrides them, tests
// override them with fakes. Everything runs on the main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct AuthUser {
        std::optional<QString> email;
        bool isAnonymous = false;
    };

    // Key code of the Escape key in the platform layer's key codes.
    static constexpr int escapeKeyCode = 53;
    // The hotkey text used when the hotkey service is not the concrete one.
    static inline const QString fallbackHotkeyText = QStringLiteral("⌃⇧D");

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Sign-in set-up (runs once while no service container exists).
    void setupAfterAuth();

    // Notification handlers; registerRecordingNotificationHandlers() installs
    // them on the process-wide notification centre (done once at launch).
    void registerRecordingNotificationHandlers();
    void unregisterRecordingNotificationHandlers();
    void handleAuthRequired();
    void handleAuthUserDidChange();
    void handleHideSavedToHistory();
    void handleSessionWarningDismissed();
    void handleSystemAudioCaptureChanged(const Notification& notification);
    void handleMeetingSwitchSuggested();
    void handleMeetingSwitchWithdrawn();
    void handleRecordingStopped();

    // Status-menu actions.
    void openSettingsWindow();
    void checkForUpdatesMenuAction();
    void quitApplication();

    // Completion of the test-mode onboarding window: marks onboarding done,
    // closes that window and runs the sign-in set-up.
    void completeTestOnboarding();

    // Called by the platform's key-down monitors; returns true when the key
    // press was consumed (only the local monitor consumes). pressTime is the
    // window system's time of the press (0 when unknown): a press sent to this
    // application reaches both monitors with one time and cancels once.
    bool handleEscapeKeyDown(int keyCode, bool isLocalMonitor, quint64 pressTime = 0);

    void resetEscapeMonitors();
    // The body of the accessibility poll.
    static QCoro::Task<void> runAccessibilityPoll(QPointer<AppDelegate> delegate, QString expectedHotkey,
                                                  CancellationToken token);

    // Fields of the session (empty before sign-in and after sign-out).
    std::shared_ptr<RecordingStore> recordingStore;
    // The store's side-effect handler (the store owns it): ending an account
    // ends its run through it before the store goes.
    std::weak_ptr<RecordingSideEffects> recordingHandler;
    std::shared_ptr<ServiceContainer> serviceContainer;
    std::unique_ptr<FloatingPillWindowControllerProtocol> floatingPillWindowController;
    std::shared_ptr<MeetingDetectorServiceProtocol> meetingDetector;
    std::unique_ptr<MeetingAlertCoordinatorProtocol> meetingAlertCoordinator;
    std::unique_ptr<PendingTranscriptionManagerProtocol> pendingTranscriptionManager;
    std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> languageGateWindowController;
    ModelContext* modelContext = nullptr; // main context of the model container, when there is one
    std::optional<QMetaObject::Connection> settingsObserver; // user-defaults changes
    std::optional<NotificationCenter::Token> languageGateObserver;
    std::optional<NotificationCenter::Token> permissionObserver;
    std::optional<NotificationCenter::Token> meetingDetectionSettingObserver;
    std::optional<NotificationCenter::Token> hotkeyDidChangeObserver;
    std::optional<quint64> escapeMonitor;
    std::optional<quint64> localEscapeMonitor;
    std::optional<TaskHandle> accessibilityPollTask;
    std::optional<TaskHandle> stateObservationTask;
    QString menuBarIcon = QStringLiteral("mic.circle");

protected:
    // ---- The application shell's own operations ----
    // Builds the session's service container for the current environment.
    virtual void setupServices();
    virtual void ensureDefaultHotkeyMigrated() { }
    virtual void ensureFnToRightCmdMigrated() { }
    virtual void setupStatusItem() { }
    virtual void checkPermissionsAfterAuth() { }
    virtual void openMainWindowAllRecords() { }
    virtual void setStatusBarIcon(const QString& name) { Q_UNUSED(name); }
    // Inserts the hotkey line (disabled) at the top of the status menu and a
    // separator below it; does nothing when there is no status item or menu.
    virtual void insertStatusMenuHotkeyLine(const QString& hotkey, bool isActive)
    {
        Q_UNUSED(hotkey);
        Q_UNUSED(isActive);
    }
    virtual void updateHotkeyMenuItem(const QString& hotkey, bool isActive) { Q_UNUSED(hotkey); Q_UNUSED(isActive); }
    virtual void updateLaunchAtLoginStatus() { }
    virtual void hotkeyDidChange() { }
    virtual void teardownAfterLogout() { }
    virtual void setPreAuthMenu() { }
    virtual void showAuthWindow() { }
    virtual void checkForUpdates() { }
    virtual void terminateApplication() { }
    virtual void activateApplication() { }
    // Runs a modal warning alert with two buttons; true when the first was chosen.
    virtual bool runWarningAlert(const QString& message, const QString& informativeText, const QString& firstButton,
                                 const QString& secondButton)
    {
        Q_UNUSED(message); Q_UNUSED(informativeText); Q_UNUSED(firstButton); Q_UNUSED(secondButton);
        return false;
    }
    virtual bool isProcessTrustedForAccessibility() const { return false; }
    // Installs a key-down monitor whose presses go to handleEscapeKeyDown():
    // local for this application's windows, global for the others. Returns its
    // token, or none when the platform offers no such monitor.
    virtual std::optional<quint64> installKeyDownMonitor(bool local);
    virtual void removeKeyDownMonitor(quint64 token);

    // ---- Services of other parts of the application ----
    virtual bool isTestMode() const { return ServiceContainer::isTestMode(); }
    virtual QStringList processArguments() const;
    // Whether the desktop shows the status item (a system tray exists).
    virtual bool isTrayAvailable() const { return true; }
    virtual bool isAuthenticated() const { return false; }
    virtual std::optional<AuthUser> currentUser() const { return std::nullopt; }
    virtual QCoro::Task<void> logout() { co_return; }
    virtual QCoro::Task<void> activateSync(QString email, bool isAnonymous);
    virtual void deactivateSync() { }
    virtual QCoro::Task<void> disconnectWebSocket(std::shared_ptr<WebSocketServiceProtocol> service);
    virtual void startNetworkMonitoring() { }
    virtual void startPeriodicErrorUpload() { }
    virtual void trackTelemetry(const QString& name, const QVariantMap& data) { Q_UNUSED(name); Q_UNUSED(data); }
    // The user settings: a scoped Boolean, the meeting mode, the hotkey mode text.
    virtual bool settingBool(const QString& key, bool defaultValue) const;
    virtual bool isMeetingModeOff() const;
    virtual QString hotkeyRecordingMode() const;
    virtual void migrateGlobalSettingsToUserScope();
    // Turns enhanced transcription off when its consent is not valid.
    virtual void enforceEnhancedTranscriptionConsent();
    virtual PermissionStatus currentMicrophonePermissionStatus() const { return PermissionStatus::granted; }
    // Whether a start that finds no microphone leaves it untold: the user
    // knows already, or something else of this start tells it.
    virtual bool missingMicrophoneIsToldOtherwise() const { return false; }
    // The concrete hotkey service's extras, when the session's service offers them.
    virtual HandsOffHotkeyControl* handsOffControl() const;
    // The model container: whether one exists, and building the fallback one.
    virtual bool hasModelContainer() const { return modelContext != nullptr; }
    virtual bool createFallbackModelContainer(QString* error) { Q_UNUSED(error); return false; }
    virtual void cleanupStaleRecordings() { }
    virtual void seedTestDataIfNeeded() { }
    virtual std::shared_ptr<MetricsServiceProtocol> metricsService() const { return nullptr; }
    virtual std::shared_ptr<MeetingDetectorServiceProtocol> makeMeetingDetector();
    // The store's side-effect function over the recording handler.
    virtual RecordingStore::SideEffectFunction recordingSideEffects(std::shared_ptr<RecordingSideEffects> handler);
    virtual std::unique_ptr<MeetingAlertCoordinatorProtocol> makeMeetingAlertCoordinator(
        std::shared_ptr<RecordingStore> store, std::shared_ptr<MeetingDetectorServiceProtocol> detector);
    virtual std::unique_ptr<PendingTranscriptionManagerProtocol> makePendingTranscriptionManager(
        std::shared_ptr<TokenStorageProtocol> tokenStorage);
    virtual std::unique_ptr<FloatingPillWindowControllerProtocol> makeFloatingPillWindowController();
    virtual std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> makeLanguageGateWindowController();
    virtual void createTestOnboardingWindow() { }
    // Orders out the first window with that identifier, if any.
    virtual void orderOutWindow(const QString& identifier) { Q_UNUSED(identifier); }

    // ---- Steps of the set-up ----
    void setupStore();
    void setupFloatingPill();
    void setupHotkeyListener();
    void updateMenuWithHotkeyInfo(const QString& hotkey, bool isActive);
    void startAccessibilityPollIfNeeded(const QString& expectedHotkey);
    void setupEscapeMonitor();
    void startStateObservation();
    void setupSettingsObserver();
    void setupLanguageGateObserver();
    void setupMeetingDetector();
    void handleMeetingDetectionSettingChanged();
    void setupPermissionObserver();

    // ---- State observation ----
    struct ObservationMemory {
        std::optional<RecordingState::Status> lastStatus;
        std::optional<bool> lastHandsOff;
        bool lastSavedToHistoryHint = false;
        bool lastSessionTimeLimitWarning = false;
    };
    void applyRecordingStateToUI(const RecordingState& currentState, ObservationMemory& memory);
    void updateMenuBarIcon(const RecordingState::Status& status);
    void updateFloatingPillVisibility(const RecordingState& state);
    // Returns once the store's state changed after the call, at once without a
    // store, and early when token is cancelled or the store goes away.
    QCoro::Task<void> waitForRecordingStateChange(CancellationToken token);

    // The pill and its satellites go away, whatever the status.
    void hidePillAndSatellites();

private:
    void onHotkeyDown(const QString& hotkey);
    void onHotkeyUp(const QString& hotkey);
    // A press made while the last dictation was processed still waits for its run.
    bool pressWaitsForItsRun() const;
    void onHandsOffModeChanged(bool enabled, const QString& hotkey);
    void startTelemetry(const QString& name, QVariantMap data, const QString& hotkey, bool withHandsOff);
    void buildAndStartMeetingCoordinator();
    void handlePermissionRequired(const Notification& notification);
    void handleSettingsChanged();

    static QCoro::Task<void> observationLoop(QPointer<AppDelegate> delegate, CancellationToken token);

    std::vector<NotificationCenter::Token> m_launchObservers;
    std::map<quint64, std::unique_ptr<KeyDownMonitor>> m_keyMonitors;
    quint64 m_nextKeyMonitor = 1;
    // The time of the last Escape press that cancelled.
    quint64 m_cancellingEscapePress = 0;
    mutable std::shared_ptr<HotkeyServiceProtocol> m_controlledHotkeyService;
    mutable std::unique_ptr<HandsOffHotkeyControl> m_handsOffControl;
    // The first set-up has answered the start's request for the main window.
    bool m_startWindowShown = false;
};
