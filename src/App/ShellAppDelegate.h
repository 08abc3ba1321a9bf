#pragma once

#include "App/AppDelegate.h"
#include "Platform/Desktop/LoginItem.h"
#include "UI/MainWindow/MainSceneWindow.h"

#include <QList>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class AppDelegateLaunch;
class AuthService;
class ConsentSheet;
class MainSceneWindow;
class ModelContainer;
class QMenu;
class QMessageBox;
class StatusItem;

// The application delegate as the running application uses it: the recording
// wiring of AppDelegate with its hooks answered by the real services, and the
// shell itself: the status item and its two menus, the main window and the
// consent window, sign-out with its teardown, the permission alert, the
// one-time hotkey migrations, launch at login, the saved colour scheme, the
// "murmelo" links and the launch and quit sequences. Main thread only.
class ShellAppDelegate : public AppDelegate {
    Q_OBJECT
public:
    // Builds the main window's content for the model context (null when
    // there is no store); the window takes ownership.
    using MainWindowContentFactory = std::function<QWidget*(ModelContext* context, QWidget* parent)>;

    static inline const QString allRecordsSection = QStringLiteral("allRecords");

    // Registers the recording notification handlers at once (they also run
    // before sign-in and after sign-out) and removes them when the
    // application quits.
    ShellAppDelegate(AuthService& auth, std::shared_ptr<ModelContainer> container, QObject* parent = nullptr);
    ~ShellAppDelegate() override;

    // The concrete services behind the service container's interfaces, and
    // the dialog in which the permission service explains what the user must do.
    static void installServiceFactories();

    // The launch side (session-check fallback, auth window), when there is one.
    void setLaunch(AppDelegateLaunch* launch) { m_launch = launch; }
    void setMainWindowContentFactory(MainWindowContentFactory factory) { m_mainContentFactory = std::move(factory); }
    void setLoginItemService(std::unique_ptr<LoginItemService> service) { m_loginItem = std::move(service); }
    // Where bundled font files are looked for (default: the installed
    // resources folder's "Resources/Fonts" and "Fonts").
    void setFontDirectories(QStringList directories) { m_fontDirectories = std::move(directories); }

    // ---- Launch and quit ----
    void applicationDidFinishLaunching();
    // Steps that must not wait; the log upload and the telemetry flush are
    // the quit runner's bounded jobs.
    void applicationWillTerminate();
    // What applicationWillTerminate() stopped ends on the next turns of the
    // event loop, letting go of the store and its handler: done once it has,
    // so that the loop still runs while it does.
    QCoro::Task<void> stoppedTasksEnded();
    // Launching the application again while it runs (the desktop's
    // equivalent of a click on its icon).
    bool applicationShouldHandleReopen();
    // A click on the tray item: the user's click on the program's icon,
    // answered as a start from the launcher is, with the window brought
    // forward with the keyboard.
    void statusItemActivated();
    void openUrls(const QList<QUrl>& urls);
    // A message forwarded by a second process: "open <url>" or "reopen".
    void handleForwardedMessage(const QString& message);

    // Registers every ".ttf"/".otf" file of the folders (exact, lower-case
    // extensions) for this process; a refused file is logged by name.
    static int registerBundledFonts(const QStringList& directories);
    static void applySavedColorScheme();

    // ---- Status item and menus ----
    void setupBasicStatusItem();
    StatusItem* statusItem() const { return m_statusItem.get(); }
    void setStatusBarIcon(const QString& name) override;
    void setPreAuthMenu() override;
    void setupStatusItem() override;
    void menuNeedsUpdate(QMenu& menu);
    void updateHotkeyMenuItem(const QString& hotkey, bool isActive) override;
    void hotkeyDidChange() override;
    void selectLanguage(const QString& code);
    void toggleEnhancedMode();
    void toggleMeetingMode();
    void toggleSmartMode();

    // ---- Windows ----
    void openMainWindow(const QString& section = allRecordsSection);
    void openHistoryPage() { openMainWindow(allRecordsSection); }
    void openAuthWindow() { showAuthWindow(); }
    void showAuthWindow() override;
    MainSceneWindow* mainWindow() const { return m_mainWindow; }
    // Answers "murmelo.showSettingsWindow" when no main window is on screen:
    // opens one with its settings sheet.
    void showSettingsInMainWindow();
    QString currentMainWindowSection() const { return m_currentSection; }
    // The content size for a screen's available size (80 %, at least 900 × 600).
    static QSize mainWindowSize(const std::optional<QSize>& availableScreenSize);
    ConsentSheet* enhancedConsentWindow() const;
    void showEnhancedConsentWindow(bool isEnable);

    // ---- Sign-in, sign-out ----
    void signInFromMenu();
    void logOut();
    // Signs out, tears down, and sets up again on a new anonymous session
    // (or shows the pre-sign-in menu and the auth window when none can be made).
    TaskHandle performLogout();
    void teardownAfterLogout() override;

    // ---- Migrations, launch at login ----
    void ensureDefaultHotkeyMigrated() override;
    void ensureFnToRightCmdMigrated() override;
    void updateLaunchAtLoginStatus() override;
    static QString loginItemStatusName(int rawStatus);

    // ---- Test-mode hooks ----
    void handleTestAction(const QUrl& url);
    // The window steps of a UI-testing run ("onboarding", "onboarding-next",
    // "dictation-start", "dictation-stop", "onboarding-finish", "open-main",
    // "open-settings", "close-windows", "pill-off"); false for any other action.
    bool handleWindowTestAction(const QString& action);
    // The action a test link names (its first path segment), if any.
    static std::optional<QString> testAction(const QUrl& url);

protected:
    bool isTrayAvailable() const override;
    bool isAuthenticated() const override;
    std::optional<AppDelegate::AuthUser> currentUser() const override;
    QCoro::Task<void> logout() override;
    QCoro::Task<void> activateSync(QString email, bool isAnonymous) override;
    void deactivateSync() override;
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
    void openMainWindowAllRecords() override { openMainWindow(allRecordsSection); }
    void insertStatusMenuHotkeyLine(const QString& hotkey, bool isActive) override;
    // Words the status item's menu in the current interface language.
    void retranslateStatusMenu();
    void checkPermissionsAfterAuth() override;
    void checkForUpdates() override;
    void activateApplication() override;
    bool runWarningAlert(const QString& message, const QString& informativeText, const QString& firstButton,
        const QString& secondButton) override;
    // The alert of the permission check; true when its first button was chosen.
    virtual bool runPermissionAlert(const QString& message, const QString& informativeText, const QString& firstButton,
        const QString& secondButton);
    // Opens the desktop's sound settings (the microphone's page).
    virtual void openMicrophoneSettings();
    // The application's build text, part of the permission alert's flag key.
    virtual QString buildVersion() const;
    // The alert for what is missing (once per build, when the user is in the program).
    void alertForMissingPermissions();
    // The alert's flag key for this build.
    QString permissionAlertKey() const;
    bool missingMicrophoneIsToldOtherwise() const override;
    // Closes the running permission alert once nothing it names is missing.
    void takeBackPermissionAlertWhenNothingIsMissing(QMessageBox* box);
    static constexpr std::chrono::milliseconds permissionAlertLookInterval {1000};
    // The alert's text naming what is missing now; empty when nothing is.
    QString missingPermissionsText() const;

private:
    // Windows to close at teardown: visible top-level windows other than the
    // auth window, "_" panels, floating panels and menus.
    QList<QWidget*> teardownClosableWindows() const;
    // The window a second start brings forward: the main window when it is
    // shown, else the visible auth window.
    QWidget* frontWindow() const;
    // Restores the main window from the minimized state, raises and activates it.
    void bringMainWindowForward();
    // A sign-in ended in the browser: the program's window comes forward
    // with the keyboard, as one the user asked for.
    void bringForwardAfterSignIn();
    // Signed in with onboarding unfinished: the pre-sign-in menu offers continuing it.
    bool continueOnboardingOffered() const;

    AuthService& m_auth;
    std::shared_ptr<ModelContainer> m_container;
    AppDelegateLaunch* m_launch = nullptr;
    std::unique_ptr<StatusItem> m_statusItem;
    QPointer<MainSceneWindow> m_mainWindow;
    QString m_currentSection = allRecordsSection;
    QPointer<ConsentSheet> m_consentWindow;
    MainWindowContentFactory m_mainContentFactory;
    std::unique_ptr<LoginItemService> m_loginItem;
    std::optional<NotificationCenter::Token> m_logoutObserver;
    NotificationCenter::Token m_settingsObserver {};
    QStringList m_fontDirectories;
    // The hotkey line of the full menu, kept so that a rebuild keeps it.
    struct HotkeyLine {
        QString hotkey;
        bool isActive = false;
    };
    std::optional<HotkeyLine> m_hotkeyLine;
    // The time-out of a stopped meeting the quit kept: stoppedTasksEnded() waits for its end.
    std::optional<TaskHandle> m_stoppedMeetingTimeout;
};
