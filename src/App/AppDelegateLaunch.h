#pragma once

#include "Async/TaskHandle.h"
#include "UI/WindowRegistry.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class LaunchAuthentication;
class ModelContainer;
class ServiceContainer;
class UserDefaults;

// The application delegate's launch duties: the model container that the
// scene hands over, the session-check fallback 3 s after launch, bringing the
// auth window back, and the set-up after sign-in, which runs once and returns
// at its guards on every later call (the launch check calls it from several
// places). The recording machinery attaches its own set-up through the
// Hooks; without hooks the built-in set-up below runs.
class AppDelegateLaunch : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds sessionCheckFallbackDelay {3000};

    struct Hooks {
        // Whether the signed-in services exist (the set-up has run).
        std::function<bool()> hasServiceContainer;
        // The set-up after sign-in, called once the guards pass.
        std::function<void()> setUp;
    };

    AppDelegateLaunch(LaunchAuthentication& auth, UserDefaults& defaults, QObject* parent = nullptr);
    ~AppDelegateLaunch() override;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    void setWindowRegistry(WindowRegistry* windows) { m_windows = windows; }

    // Set by the scene before launch finishes; used by the set-up.
    std::shared_ptr<ModelContainer> modelContainer;

    // runLaunchSettingsAndTestHooks(), then scheduleSessionCheckFallback().
    void applicationDidFinishLaunching();
    // Language migrations, the test-mode line, the session of an automated
    // test run ("--uitesting" with E2E_AUTH_TOKEN and optionally
    // E2E_REFRESH_TOKEN) and RESET_ONBOARDING_STEP=1.
    void runLaunchSettingsAndTestHooks();
    // The fallback's timer on the shared clock (armed once).
    void scheduleSessionCheckFallback();

    // Opens the window that stands in for the auth window in test mode.
    std::function<void()> createTestOnboardingWindow;
    // Brings the application forward before a window is shown.
    std::function<void()> activateApplication;

    // The process's arguments (tests replace them).
    std::function<QStringList()> processArguments;

    void setupAfterAuth();
    bool hasServiceContainer() const;
    std::shared_ptr<ServiceContainer> serviceContainer() const { return m_serviceContainer; }

    // Brings the first "auth" window to the front; in test mode without one
    // opens the test onboarding window; otherwise asks for it to be opened.
    void showAuthWindow();

    // The fallback's decision (also started by the timer).
    QCoro::Task<void> runSessionCheckFallback();
    bool fallbackScheduled() const { return m_fallbackTimer.has_value(); }

    // The returning-user rule shared with the launch check: a session whose
    // service says the user is not new, on an installation that has not
    // finished onboarding, gets the default hold hotkey (only when none is
    // stored) and counts as onboarded. True when it applied.
    static bool applyReturningUserRule(const LaunchAuthentication& auth, UserDefaults& defaults);

private:
    void builtInSetUp();

    LaunchAuthentication& m_auth;
    UserDefaults& m_defaults;
    Hooks m_hooks;
    QPointer<WindowRegistry> m_windows;
    std::optional<quint64> m_fallbackTimer;
    TaskHandle m_fallbackTask;
    std::shared_ptr<ServiceContainer> m_serviceContainer;
};
