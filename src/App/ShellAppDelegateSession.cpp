#include "App/ShellAppDelegate.h"

#include "App/AnonymousSession.h"
#include "Core/NotificationCenter.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Auth/AuthService.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingAlertCoordinatorProtocol.h"
#include "Services/PendingQueue/PendingTranscriptionManagerProtocol.h"
#include "Services/Settings/UserSettings.h"
#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/PageLeaveGuard.h"
#include "UI/WindowActivation.h"
#include "UI/WindowRegistry.h"

#include <QApplication>

#include <exception>

namespace {
const QString authCategory = QStringLiteral("Auth");
const QString kHotkeyKeyCode = QStringLiteral("hotkeyKeyCode");
const QString kHotkeyModifiers = QStringLiteral("hotkeyModifiers");
} // namespace

// ---- Sign-in and sign-out ----

void ShellAppDelegate::signInFromMenu()
{
    AuthService* auth = &m_auth;
    TaskHandle::start([auth](CancellationToken) -> QCoro::Task<void> {
        logInfo(QStringLiteral("🔑 Sign In requested from menu bar (anonymous user)"), QStringLiteral("Auth"));
        co_await auth->startLogin();
    });
}

void ShellAppDelegate::logOut()
{
    // A page with an unsaved edit asks first; Cancel keeps the user signed in.
    QPointer<ShellAppDelegate> weak(this);
    PageLeaveGuard::confirmLeavingAll(PageLeaveGuard::Road::signingOut, [weak] {
        if (weak)
            weak->performLogout();
    });
}

TaskHandle ShellAppDelegate::performLogout()
{
    QPointer<ShellAppDelegate> weak(this);
    return TaskHandle::start([weak](CancellationToken) -> QCoro::Task<void> {
        // The user's own act: the window that follows the answer comes up
        // with the keyboard, though the teardown closes the one they were in,
        // unless they have gone to another application meanwhile.
        const WindowActivation::UserAct act;
        if (!weak)
            co_return;
        AuthService& auth = weak->m_auth;
        co_await auth.logout();
        if (!weak)
            co_return;
        weak->teardownAfterLogout();
        const std::optional<AnonymousSessionFailure> failure = co_await tryCreateAnonymousSession(auth);
        if (!weak)
            co_return;
        if (failure && failure->dropped) {
            // Another account signed in, or another session began, before
            // the answer: its windows stay as the user has them.
            logInfo(QStringLiteral("Anonymous session after logout dropped: a newer session came first"), authCategory);
            co_return;
        }
        // The service has answered: what comes up follows the act.
        const WindowActivation::ShownByItself byItself;
        if (failure) {
            logWarning(QStringLiteral("⚠️ Failed to create anonymous session after logout: ") + failure->cause
                    + QStringLiteral(". Showing auth window."),
                authCategory);
            weak->setPreAuthMenu();
            weak->showAuthWindow();
            co_return;
        }
        logInfo(QStringLiteral("✅ Anonymous session re-created after logout"), authCategory);
        weak->setupAfterAuth();
        // A main window opened since the teardown (the set-up opens one where
        // no tray shows) belongs to this session: it is brought forward, not replaced.
        if (weak->m_mainWindow && weak->m_mainWindow->isVisible())
            weak->bringMainWindowForward();
        else
            weak->openMainWindow(allRecordsSection);
    });
}

QList<QWidget*> ShellAppDelegate::teardownClosableWindows() const
{
    QList<QWidget*> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isWindow() || !window->isVisible() || window == m_mainWindow)
            continue;
        const QString identifier = WindowRegistry::identifierOf(window);
        if (identifier == QStringLiteral("auth") || identifier.startsWith(QLatin1Char('_')))
            continue;
        // Menus and floating panels (the pill and its satellites, the
        // banner) are not windows of the session; the pill is ordered out below.
        const Qt::WindowType type = window->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Tool || type == Qt::SplashScreen)
            continue;
        if (QString::fromLatin1(window->metaObject()->className()).contains(QStringLiteral("StatusBar")))
            continue;
        windows << window;
    }
    return windows;
}

void ShellAppDelegate::teardownAfterLogout()
{
    if (m_mainWindow) {
        m_mainWindow->close();
        m_mainWindow->deleteLater();
        m_mainWindow = nullptr;
    }
    for (QWidget* window : teardownClosableWindows())
        window->close();
    m_currentSection = allRecordsSection;

    if (stateObservationTask) {
        stateObservationTask->cancel();
        stateObservationTask.reset();
    }
    if (accessibilityPollTask) {
        accessibilityPollTask->cancel();
        accessibilityPollTask.reset();
    }
    if (settingsObserver) {
        disconnect(*settingsObserver);
        settingsObserver.reset();
    }
    if (permissionObserver) {
        NotificationCenter::shared().removeObserver(*permissionObserver);
        permissionObserver.reset();
    }
    if (hotkeyDidChangeObserver) {
        NotificationCenter::shared().removeObserver(*hotkeyDidChangeObserver);
        hotkeyDidChangeObserver.reset();
    }
    if (serviceContainer && serviceContainer->hotkeyService)
        serviceContainer->hotkeyService->stop();
    if (escapeMonitor) {
        removeKeyDownMonitor(*escapeMonitor);
        escapeMonitor.reset();
    }
    if (localEscapeMonitor) {
        removeKeyDownMonitor(*localEscapeMonitor);
        localEscapeMonitor.reset();
    }
    if (meetingAlertCoordinator) {
        meetingAlertCoordinator->stop();
        meetingAlertCoordinator.reset();
    }
    hidePillAndSatellites();
    floatingPillWindowController.reset();

    // A recording still running belongs to the old account: it ends here
    // (capture, socket and tasks) rather than running on with nobody to end
    // it, before the next account's store exists.
    if (std::shared_ptr<RecordingSideEffects> handler = recordingHandler.lock()) {
        if (recordingStore && recordingStore->state().isBusy())
            systemLog(QStringLiteral("[AppDelegate] Ending the running recording before teardown"));
        handler->endRunForAccountChange();
    }
    recordingHandler.reset();
    // The pending queue and the hourly error upload were started for the old
    // session; the next set-up starts them once again.
    pendingTranscriptionManager.reset();
    LogUploader::shared().stopPeriodicErrorUpload();

    serviceContainer.reset();
    // The old store reads no more of its side effects: their tasks end and
    // let go of it (and of its handler) instead of waiting on for streams
    // of the ended session.
    if (recordingStore)
        recordingStore->stop();
    recordingStore.reset();
    m_hotkeyLine.reset();

    menuBarIcon = QStringLiteral("mic.circle");
    setStatusBarIcon(menuBarIcon);
}

// ---- One-time hotkey migrations ----

void ShellAppDelegate::ensureDefaultHotkeyMigrated()
{
    UserDefaults& defaults = UserDefaults::standard();
    const QString flag = QStringLiteral("hotkeyDefaultsMigratedToCtrlShiftD_v1");
    if (defaults.boolValue(flag))
        return;
    defaults.setValue(flag, true);
    if (!defaults.contains(kHotkeyKeyCode)) {
        systemLog(QStringLiteral("[AppDelegate] Hotkey migration: fresh install, using defaults (Right ⌘ / ⌥+Space)"));
        return;
    }
    const qint64 keyCode = defaults.integer(kHotkeyKeyCode);
    const std::optional<qint64> modifiers = defaults.integerIfPresent(kHotkeyModifiers);
    if (keyCode == 50 && modifiers == 131072) {
        defaults.remove(kHotkeyKeyCode);
        defaults.remove(kHotkeyModifiers);
        defaults.remove(QStringLiteral("hotkeyRecordingMode"));
        systemLog(QStringLiteral("[AppDelegate] ✅ Old Shift+` hotkey cleared — will use default Right ⌘"));
    } else {
        systemLog(QStringLiteral("[AppDelegate] Hotkey migration: custom hotkey detected, keeping as-is"));
    }
}

void ShellAppDelegate::ensureFnToRightCmdMigrated()
{
    UserDefaults& defaults = UserDefaults::standard();
    const QString flag = QStringLiteral("hotkeyMigratedFnToRightCmd_v2");
    if (defaults.boolValue(flag))
        return;
    defaults.setValue(flag, true);
    if (defaults.contains(kHotkeyKeyCode)) {
        systemLog(QStringLiteral("[AppDelegate] fn→Right⌘ migration: explicit hotkey stored, keeping as-is"));
        return;
    }
    if (defaults.boolValue(QStringLiteral("onboardingCompleted"))) {
        // X11 keyboards have no fn key a program can listen to: keeping fn for an
        // installation that was set up earlier would leave dictation without a
        // hotkey, so it gets the default (Right Super) like a fresh one.
        systemLog(QStringLiteral("[AppDelegate] fn→Right⌘ migration: fn cannot be listened to here, will use Right ⌘"));
    } else {
        systemLog(QStringLiteral("[AppDelegate] fn→Right⌘ migration: fresh install, will use Right ⌘"));
    }
}

// ---- Launch at login ----

QString ShellAppDelegate::loginItemStatusName(int rawStatus)
{
    switch (rawStatus) {
    case int(LoginItemStatus::notRegistered): return QStringLiteral("notRegistered");
    case int(LoginItemStatus::enabled): return QStringLiteral("enabled");
    case int(LoginItemStatus::requiresApproval): return QStringLiteral("requiresApproval");
    case int(LoginItemStatus::notFound): return QStringLiteral("notFound");
    default: return QStringLiteral("unknown(%1)").arg(rawStatus);
    }
}

void ShellAppDelegate::updateLaunchAtLoginStatus()
{
    if (!m_loginItem)
        return;
    const bool desired = UserSettings::shared().launchAtLogin();
    const LoginItemStatus status = m_loginItem->status();
    const QString statusName = loginItemStatusName(int(status));
    systemLog(QStringLiteral("[AppDelegate] Launch at Login: desired=")
        + (desired ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", SMAppService.status=")
        + statusName);
    std::optional<QString> failure;
    if (desired) {
        if (status == LoginItemStatus::enabled)
            return;
        failure = m_loginItem->registerItem();
        if (!failure) {
            systemLog(QStringLiteral("[AppDelegate] ✅ Launch at Login registered, new status=")
                + loginItemStatusName(int(m_loginItem->status())));
            return;
        }
    } else {
        // An outdated entry of this program reads as not registered but may
        // still start it at login; one the user switched off in the desktop's
        // startup settings stays as the user left it.
        if (status != LoginItemStatus::enabled
            && !(status == LoginItemStatus::notRegistered && m_loginItem->holdsOutdatedEntry()))
            return;
        failure = m_loginItem->unregisterItem();
        if (!failure) {
            systemLog(QStringLiteral("[AppDelegate] ✅ Launch at Login unregistered, new status=")
                + loginItemStatusName(int(m_loginItem->status())));
            return;
        }
    }
    systemLog(QStringLiteral("[AppDelegate] ⚠️ Failed to update Launch at Login: ") + *failure
        + QStringLiteral(" (status was: ") + statusName + QLatin1Char(')'));
}
