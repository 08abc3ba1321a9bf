/*
 * Carries the application from the end of launch to either the signed-in set-up or the auth
 * window. Launch applies settings and test hooks, then arms a timer; when it fires, a coroutine
 * restores the session or creates an anonymous one, applies the returning-user rule and ends in
 * setupAfterAuth() or showAuthWindow(). The stored "onboardingCompleted" flag links the rule to
 * that final choice. hasServiceContainer() is the shared sign that the set-up has run, and both
 * the coroutine and setupAfterAuth() stop when it is true.
 */
#include "App/AppDelegateLaunch.h"

#include "App/AnonymousSession.h"
#include "App/LaunchAuthentication.h"
#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/ServiceContainer.h"
#include "Services/Settings/UserSettings.h"
#include "UI/WindowActivation.h"
#include "UI/WindowRegistry.h"

#include <QCoreApplication>

#include <exception>

AppDelegateLaunch::AppDelegateLaunch(LaunchAuthentication& auth, UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , m_auth(auth)
    , m_defaults(defaults)
{
    processArguments = [] { return QCoreApplication::arguments(); };
}

AppDelegateLaunch::~AppDelegateLaunch()
{
    // The id is held only while the timer is pending, because the callback clears it.
    if (m_fallbackTimer)
        Clock::shared().cancelScheduled(*m_fallbackTimer);
    // Covers the other case, in which the timer has fired and the coroutine may be suspended in an
    // await.
    m_fallbackTask.cancel();
}

void AppDelegateLaunch::applicationDidFinishLaunching()
{
    // Runs first so that an injected session and a reset onboarding step are in place before the
    // fallback is armed.
    runLaunchSettingsAndTestHooks();
    scheduleSessionCheckFallback();
}

void AppDelegateLaunch::runLaunchSettingsAndTestHooks()
{
    UserSettings::migrateLanguageExplicitFlagIfNeeded(m_defaults);
    UserSettings::ensureLanguageDefaults(m_defaults);

    const bool uiTesting = processArguments().contains(QStringLiteral("--uitesting"));
    // The environment variable alone leads to nothing but this log line here; the token injection
    // below also requires the argument.
    if (uiTesting || qEnvironmentVariable("USE_MOCK_SERVICES") == QStringLiteral("true"))
        logInfo(QStringLiteral("🧪 Running in TEST MODE with mock services"), QStringLiteral("App"));

    if (uiTesting && qEnvironmentVariableIsSet("E2E_AUTH_TOKEN")) {
        logInfo(QStringLiteral("🧪 Injecting E2E auth token"), QStringLiteral("App"));
        // nullopt tells injectTestAuth() that no refresh token was supplied, as opposed to one
        // that is set.
        const std::optional<QString> refreshToken = qEnvironmentVariableIsSet("E2E_REFRESH_TOKEN")
            ? std::optional<QString>(qEnvironmentVariable("E2E_REFRESH_TOKEN"))
            : std::nullopt;
        m_auth.injectTestAuth(qEnvironmentVariable("E2E_AUTH_TOKEN"), refreshToken);
    }

    // Only the step is rewritten. An installation whose onboardingCompleted flag is already set
    // still counts as onboarded in the fallback.
    if (qEnvironmentVariable("RESET_ONBOARDING_STEP") == QStringLiteral("1"))
        m_defaults.setValue(QStringLiteral("onboardingStep"), qint64(1));
}

void AppDelegateLaunch::scheduleSessionCheckFallback()
{
    // A call made while the timer is pending is ignored; once the callback has cleared the id, a
    // new call arms it again.
    if (m_fallbackTimer)
        return;
    QPointer<AppDelegateLaunch> self(this);
    m_fallbackTimer = Clock::shared().schedule(sessionCheckFallbackDelay, this, [self] {
        if (!self)
            return;
        // Cleared before the task starts, so fallbackScheduled() turns false and the destructor
        // does not cancel a timer that has already fired.
        self->m_fallbackTimer.reset();
        self->m_fallbackTask = TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
            if (self)
                co_await self->runSessionCheckFallback();
        });
    });
}

// Storing the flag as the last step makes the rule apply once. A signed-in, not new user without
// the flag or a hotkey gets 54 and 0 stored and the result true; the next call finds the flag and
// returns false.
bool AppDelegateLaunch::applyReturningUserRule(const LaunchAuthentication& auth, UserDefaults& defaults)
{
    if (!auth.isAuthenticated() || auth.isNewUser() || defaults.boolValue(QStringLiteral("onboardingCompleted")))
        return false;
    systemLog(QStringLiteral("[MurmeloApp] Returning user detected (server is_new_user=false) — skipping onboarding"));
    // The key code decides for the pair: when one is stored, the modifiers are left alone too, so
    // a chosen combination is not half overwritten.
    if (!defaults.contains(QStringLiteral("hotkeyKeyCode"))) {
        defaults.setValue(QStringLiteral("hotkeyKeyCode"), qint64(54));
        defaults.setValue(QStringLiteral("hotkeyModifiers"), qint64(0));
        systemLog(QStringLiteral("[MurmeloApp] Set default hotkey for returning user (Right ⌘)"));
    }
    defaults.setValue(QStringLiteral("onboardingCompleted"), true);
    return true;
}

QCoro::Task<void> AppDelegateLaunch::runSessionCheckFallback()
{
    const QString category = QStringLiteral("App");
    if (hasServiceContainer()) {
        logDebug(QStringLiteral("Session fallback: the scene's session check already completed, skipping"), category);
        co_return;
    }
    logWarning(
        QStringLiteral(
            "⚠️ Session fallback: auth window didn't trigger session check within 3s. Running from AppDelegate."),
        category);
    if (ServiceContainer::isTestMode()) {
        logInfo(QStringLiteral("Session fallback: UI testing mode — bypassing auth, setting up directly"), category);
        // No session is needed on this path, since setupAfterAuth() lets test mode through
        // unauthenticated.
        m_defaults.setValue(QStringLiteral("onboardingCompleted"), true);
        setupAfterAuth();
        co_return;
    }

    // The object can be destroyed during either await below, so this pointer is tested after each
    // one before a member is used.
    QPointer<AppDelegateLaunch> self(this);
    co_await m_auth.checkExistingSession();
    if (!self)
        co_return;
    // From here the service's answers decide what comes up: the user may
    // be in another application by now (ShownByItself).
    if (!m_auth.isAuthenticated()) {
        const std::optional<AnonymousSessionFailure> failure = co_await tryCreateAnonymousSession(m_auth);
        if (!self)
            co_return;
        if (failure) {
            logWarning(QStringLiteral("Session fallback: anonymous auth failed — ") + failure->cause
                    + QStringLiteral(". Showing auth window."),
                category);
            // A named local lives to the end of the block and so spans the whole showAuthWindow()
            // call; an unnamed temporary would be gone before it.
            const WindowActivation::ShownByItself byItself;
            showAuthWindow();
            co_return;
        }
        logInfo(QStringLiteral("Session fallback: anonymous session created"), category);
    }

    // Tested before the rule runs, because the rule stores the very flag read here and the line
    // would then not be logged.
    if (m_auth.isAuthenticated() && !m_auth.isNewUser() && !m_defaults.boolValue(QStringLiteral("onboardingCompleted")))
        logInfo(QStringLiteral("Session fallback: returning user (is_new_user=false) — skipping onboarding"), category);
    applyReturningUserRule(m_auth, m_defaults);
    const WindowActivation::ShownByItself byItself;
    // Reads the flag again instead of using the rule's result, which is also false for a user who
    // finished onboarding earlier.
    if (m_auth.isAuthenticated() && m_defaults.boolValue(QStringLiteral("onboardingCompleted"))) {
        logInfo(QStringLiteral("Session fallback: session restored, setting up main app"), category);
        setupAfterAuth();
    } else {
        logInfo(QStringLiteral("Session fallback: onboarding not completed, showing auth window"), category);
        showAuthWindow();
    }
}

bool AppDelegateLaunch::hasServiceContainer() const
{
    // The hook's answer replaces the pointer test, because a hooked set-up does not fill
    // m_serviceContainer.
    if (m_hooks.hasServiceContainer)
        return m_hooks.hasServiceContainer();
    return m_serviceContainer != nullptr;
}

void AppDelegateLaunch::setupAfterAuth()
{
    systemLog(QStringLiteral("[AppDelegate] Setting up after authentication..."));
    if (!m_auth.isAuthenticated() && !ServiceContainer::isTestMode()) {
        systemLog(QStringLiteral("[AppDelegate] setupAfterAuth called but user is NOT authenticated — skipping"));
        return;
    }
    // With a setUp hook this guard works only if the hasServiceContainer hook is installed too and
    // turns true after the set-up; the pointer stays null on that path.
    if (hasServiceContainer()) {
        systemLog(QStringLiteral("[AppDelegate] Already set up, skipping..."));
        return;
    }
    if (m_hooks.setUp)
        m_hooks.setUp();
    else
        builtInSetUp();
}

void AppDelegateLaunch::builtInSetUp()
{
    UserSettings::shared().migrateGlobalSettingsToUserScope();
    UserSettings::shared().migrateEnhancedConsentIfNeeded();
    // Assigned before the store work, so a failure below is logged but does not make a later
    // setupAfterAuth() call start over.
    m_serviceContainer = ServiceContainer::forCurrentEnvironment();

    // A container handed over by the scene is kept. If creation throws, the pointer stays null and
    // the store work below is skipped.
    if (!modelContainer) {
        try {
            modelContainer = DataContainer::create();
        } catch (const std::exception& error) {
            logError(QStringLiteral("Could not create the model container: ") + QString::fromUtf8(error.what()),
                QStringLiteral("App"));
        }
    }

    LogUploader::shared().startPeriodicErrorUpload();

    if (modelContainer) {
        // An exception from the clean-up also skips the seeding, but the set-up still finishes.
        try {
            TranscriptionRecord::cleanupStaleRecordings(modelContainer->mainContext());
            if (DataContainer::shouldSeedTestData())
                DataContainer::seedTestDataIfNeeded(modelContainer->mainContext(), m_auth.currentUserId().value_or(QString()));
        } catch (const std::exception& error) {
            logError(QStringLiteral("Start-up store work failed: ") + QString::fromUtf8(error.what()), QStringLiteral("App"));
        }
    }
}

void AppDelegateLaunch::showAuthWindow()
{
    if (activateApplication)
        activateApplication();
    if (m_windows) {
        if (QWidget* window = m_windows->window(QStringLiteral("auth"))) {
            WindowActivation::bringForward(window);
            logInfo(QStringLiteral("Auth window found and shown"), QStringLiteral("App"));
            return;
        }
    }
    // Reached only when no "auth" window is registered, so an existing window wins even in test
    // mode.
    if (ServiceContainer::isTestMode() && createTestOnboardingWindow) {
        createTestOnboardingWindow();
        return;
    }
    logWarning(
        QStringLiteral("Auth window not found (id=auth). Posting notification to recreate."), QStringLiteral("App"));
    NotificationCenter::shared().post(NotificationNames::showAuthWindow);
}
