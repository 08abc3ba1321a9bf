#pragma once

#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AppDelegateLaunch;
class AuthWindow;
class CurrentAccount;
class HistoryStore;
class LaunchAuthentication;
class ModelContainer;
class TagStore;
class UserDefaults;
class WindowRegistry;

// The application's entry: it owns the shared model container, declares the
// two windows ("auth", shown at launch, and "main", shown only on
// "openMainWindow"), and runs the launch session check whose outcome the auth
// window shows: loading, connection error with retry, sign-in, onboarding, or
// done (the window hidden and the application set up). Main thread only.
class MurmeloApp : public QObject {
    Q_OBJECT
public:
    // The history of the signed-in account in the shared store; null without a store.
    HistoryStore* historyStore() const { return m_history.get(); }
    enum class AuthFlowState { loading, connectionError, signIn, onboarding, done };

    static inline const QString openMainWindowNotification = QStringLiteral("openMainWindow");
    static constexpr std::chrono::milliseconds sessionCheckPause {300};

    // Checks whether the microphone may be used and whether the process may
    // watch keys and type (defaults: the permission service and the X11 session).
    struct PermissionProbe {
        std::function<bool()> microphoneGranted;
        std::function<bool()> accessibilityTrusted;
    };

    MurmeloApp(LaunchAuthentication& auth, AppDelegateLaunch& delegate, WindowRegistry& windows,
               UserDefaults& defaults, QObject* parent = nullptr);
    ~MurmeloApp() override;

    // The initialiser's steps after the container exists: the legacy
    // preferences, and the container handed to the delegate and the tags.
    void initialize(std::shared_ptr<ModelContainer> container);
    std::shared_ptr<ModelContainer> sharedModelContainer() const { return m_container; }

    // Declares the windows and their notification handlers, opens "auth" and
    // starts the session check.
    void start();

    // The one-time copy of earlier builds' preferences. Linux has no such
    // domains, so this records the fresh installation.
    static void migrateUserDefaultsFromLegacyDomains(UserDefaults& defaults);

    // The launch check. A cancelled token ends its pause at once and the
    // check with it.
    QCoro::Task<void> checkSession(CancellationToken token = {});
    void retry();
    void completeOnboarding();

    bool isCheckingSession() const { return m_isCheckingSession; }
    std::optional<QString> anonymousAuthError() const { return m_anonymousAuthError; }
    bool onboardingCompleted() const;
    qint64 onboardingStep() const;
    AuthFlowState authFlowState() const;

    void setPermissionProbe(PermissionProbe probe) { m_permissions = std::move(probe); }
    TaskHandle sessionTask() const { return m_sessionTask; }

signals:
    void authFlowStateChanged(MurmeloApp::AuthFlowState state);

private:
    // Started by the desktop at login ("--autostart"), not by the user.
    bool isLoginStart() const;
    void setIsCheckingSession(bool value);
    void updateAuthFlow();
    void applyToAuthWindow();
    // UI-testing mode: onboarding in a window of its own, without signing in.
    void openTestOnboardingWindow();
    AuthWindow* authWindow() const;
    void startSessionTask();

    LaunchAuthentication& m_auth;
    AppDelegateLaunch& m_delegate;
    WindowRegistry& m_windows;
    UserDefaults& m_defaults;
    std::shared_ptr<ModelContainer> m_container;
    // The shared tag manager's store over the container's context.
    std::shared_ptr<TagStore> m_tagStore;
    std::unique_ptr<CurrentAccount> m_account;
    std::unique_ptr<HistoryStore> m_history;
    bool m_isCheckingSession = true;
    std::optional<QString> m_anonymousAuthError;
    std::optional<AuthFlowState> m_shownState;
    PermissionProbe m_permissions;
    TaskHandle m_sessionTask;
    std::optional<NotificationCenter::Token> m_showAuthObserver;
    std::optional<NotificationCenter::Token> m_openMainObserver;
};
