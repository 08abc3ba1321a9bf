#include "App/ShellAppDelegate.h"

#include "App/AppDelegateLaunch.h"
#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/BuildInfo.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Workspace/DesktopSettings.h"
#include "Services/Auth/AuthService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Settings/UserSettings.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/MainWindow/MainWindowView.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/WindowActivation.h"
#include "UI/WindowRegistry.h"

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace {
const QString appCategory = QStringLiteral("App");

QString t(const QString& key)
{
    return LocalizationManager::shared().t(key);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void centreOnScreen(QWidget* window)
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        window->move(available.center() - QPoint(window->width() / 2, window->height() / 2));
    }
}
} // namespace

// ---- Main window ----

QSize ShellAppDelegate::mainWindowSize(const std::optional<QSize>& available)
{
    if (!available)
        return QSize(1200, 800);
    return QSize(std::max(int(0.8 * available->width()), 900), std::max(int(0.8 * available->height()), 600));
}

void ShellAppDelegate::openMainWindow(const QString& section)
{
    if (!m_auth.isAuthenticated() && !isTestMode()) {
        logWarning(
            QStringLiteral("🔒 Attempted to open main window while unauthenticated. Showing auth window instead."),
            QStringLiteral("Auth"));
        showAuthWindow();
        return;
    }
    systemLog(QStringLiteral("[AppDelegate] Opening main window with section: ") + section);
    // A main window is never reused: every request builds a new one. Only one
    // whose record page holds an unsaved edit stays, brought forward, so that
    // the edit is not lost.
    if (m_mainWindow && m_mainWindow->isVisible()) {
        const auto* view = m_mainWindow->findChild<MainWindowView*>();
        if (view && view->hasUnsavedRecordEdit()) {
            systemLog(QStringLiteral("[AppDelegate] Bringing existing main window to front"));
            bringMainWindowForward();
            return;
        }
    }
    if (m_mainWindow) {
        m_mainWindow->close();
        m_mainWindow->deleteLater();
        m_mainWindow = nullptr;
    }
    m_currentSection = section;
    if (!hasModelContainer()) {
        systemLog(QStringLiteral("[AppDelegate] ❌ ModelContainer is nil — cannot open main window"));
        return;
    }

    auto* window = new MainSceneWindow;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    if (m_mainContentFactory) {
        if (QWidget* content = m_mainContentFactory(modelContext, window->contentArea()))
            window->contentArea()->layout()->addWidget(content);
    }
    std::optional<QSize> available;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        available = screen->availableGeometry().size();
    window->setMinimumSize(800, 500);
    window->resize(mainWindowSize(available));
    centreOnScreen(window);

    m_mainWindow = window;
    WindowActivation::bringForward(window);
    activateApplication();
    systemLog(QStringLiteral("[AppDelegate] Main window opened with section: ") + section);
}

void ShellAppDelegate::bringMainWindowForward()
{
    if (!m_mainWindow)
        return;
    if (m_mainWindow->isMinimized())
        m_mainWindow->setWindowState(m_mainWindow->windowState() & ~Qt::WindowMinimized);
    WindowActivation::bringForward(m_mainWindow);
    activateApplication();
}

void ShellAppDelegate::showSettingsInMainWindow()
{
    if (m_mainWindow && m_mainWindow->isVisible())
        return;
    openMainWindow(allRecordsSection);
    // The new window's view came after this notice and does not see it.
    if (auto* view = m_mainWindow ? m_mainWindow->findChild<MainWindowView*>() : nullptr)
        view->openSettings(std::nullopt);
}

void ShellAppDelegate::showAuthWindow()
{
    if (m_launch)
        m_launch->showAuthWindow();
}

void ShellAppDelegate::activateApplication()
{
    // X11 lets the window manager decide about focus; raising the window
    // that is shown is all an application can ask for.
}

// ---- Enhanced-recognition consent ----

void ShellAppDelegate::toggleEnhancedMode()
{
    const bool enabled = UserSettings::shared().enhancedTranscriptionEnabled();
    QPointer<ShellAppDelegate> weak(this);
    QTimer::singleShot(0, this, [weak, enabled] {
        if (weak)
            weak->showEnhancedConsentWindow(!enabled);
    });
}

ConsentSheet* ShellAppDelegate::enhancedConsentWindow() const
{
    return m_consentWindow;
}

void ShellAppDelegate::showEnhancedConsentWindow(bool isEnable)
{
    if (m_consentWindow)
        m_consentWindow->dismiss();

    // Each answer closes the window on screen then, and forgets it.
    QPointer<ShellAppDelegate> weak(this);
    const auto closeWindow = [weak] {
        if (weak && weak->m_consentWindow) {
            weak->m_consentWindow->dismiss();
            weak->m_consentWindow->deleteLater();
            weak->m_consentWindow = nullptr;
        }
    };
    auto onConfirm = [isEnable, closeWindow] {
        QTimer::singleShot(0, qApp, [isEnable, closeWindow] {
            UserSettings& settings = UserSettings::shared();
            if (isEnable)
                settings.recordEnhancedConsent();
            settings.setEnhancedTranscriptionEnabled(isEnable);
            UserDefaults::standard().setValue(QStringLiteral("enhancedTranscriptionEnabled"), isEnable);
            closeWindow();
        });
    };
    auto onCancel = [closeWindow] { QTimer::singleShot(0, qApp, closeWindow); };

    // The settings' consent sheet, as a window of its own (titled with the
    // sheet's title) above the other windows.
    ConsentSheet* window = ConsentSheets::enhanced(isEnable, onConfirm, onCancel, nullptr);
    window->setWindowModality(Qt::NonModal);
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // The window takes the sheet's size and keeps it.
    window->setFixedSize(window->size());
    centreOnScreen(window);
    window->show();
    window->raise();
    window->activateWindow();
    activateApplication();

    // The replaced window goes once the new one is in place.
    if (m_consentWindow)
        m_consentWindow->deleteLater();
    m_consentWindow = window;
}

// ---- Permission alert ----

QString ShellAppDelegate::buildVersion() const
{
    return murmeloVersion();
}

void ShellAppDelegate::openMicrophoneSettings()
{
    // The permission service opens the desktop's sound settings, or where
    // the desktop has none, explains what is missing: the button is never
    // without an answer.
    if (serviceContainer && serviceContainer->permissionService) {
        serviceContainer->permissionService->openMicrophonePreferences();
        return;
    }
    DesktopSettings::open(DesktopSettings::Page::sound);
}

bool ShellAppDelegate::runPermissionAlert(
    const QString& message, const QString& informativeText, const QString& firstButton, const QString& secondButton)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Murmelo"), message);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(informativeText);
    QPushButton* first = box.addButton(firstButton, QMessageBox::AcceptRole);
    box.addButton(secondButton, QMessageBox::RejectRole);
    box.setDefaultButton(first);
    // What it names may come while it is open (the sound server answers
    // late): once nothing is missing any more, the alert is no longer true
    // and goes, as if it was put off.
    takeBackPermissionAlertWhenNothingIsMissing(&box);
    box.exec();
    return box.clickedButton() == first;
}

void ShellAppDelegate::takeBackPermissionAlertWhenNothingIsMissing(QMessageBox* box)
{
    QPointer<QMessageBox> alert(box);
    QPointer<ShellAppDelegate> weak(this);
    Clock::shared().schedule(permissionAlertLookInterval, box, [alert, weak] {
        if (!alert || !weak || !alert->isVisible())
            return;
        if (!weak->missingPermissionsText().isEmpty()) {
            weak->takeBackPermissionAlertWhenNothingIsMissing(alert);
            return;
        }
        systemLog(QStringLiteral("[AppDelegate] Nothing is missing any more: the permission alert is taken back"));
        PermissionService::setToldMicrophoneUnreachable(false);
        alert->reject();
    });
}

bool ShellAppDelegate::runWarningAlert(
    const QString& message, const QString& informativeText, const QString& firstButton, const QString& secondButton)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Murmelo"), message);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(informativeText);
    QPushButton* first = box.addButton(firstButton, QMessageBox::AcceptRole);
    box.addButton(secondButton, QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.exec();
    return box.clickedButton() == first;
}

void ShellAppDelegate::checkPermissionsAfterAuth()
{
    if (isTestMode())
        return;
    // Right after a start the sound server may not have listed its sources
    // yet: the microphone is judged on its complete answer. That answer may
    // come later, an event of its own, while the user types elsewhere.
    const std::shared_ptr<PermissionServiceProtocol> permissions
        = serviceContainer ? serviceContainer->permissionService : nullptr;
    // An answer there already keeps the caller's context; a later one is an
    // event of its own.
    const auto later = std::make_shared<bool>(false);
    TaskHandle::start([weak = QPointer<ShellAppDelegate>(this), permissions, later](CancellationToken) {
        return [](QPointer<ShellAppDelegate> d, std::shared_ptr<PermissionServiceProtocol> service,
                   std::shared_ptr<bool> later) -> QCoro::Task<void> {
            if (service)
                co_await service->microphoneAnswered();
            if (!d)
                co_return;
            std::optional<WindowActivation::ShownByItself> byItself;
            if (*later)
                byItself.emplace();
            d->alertForMissingPermissions();
        }(weak, permissions, later);
    });
    *later = true;
}

QString ShellAppDelegate::permissionAlertKey() const
{
    return QStringLiteral("permissionAlertShownForBuild_") + buildVersion();
}

bool ShellAppDelegate::missingMicrophoneIsToldOtherwise() const
{
    // Told before (by the explanation or the alert), and no microphone has
    // answered since; or the alert of this build is still to come after the
    // set-up, and names it. One of the two says it, never both.
    if (PermissionService::hasToldMicrophoneUnreachable())
        return true;
    return !isTestMode() && !UserDefaults::standard().boolValue(permissionAlertKey());
}

QString ShellAppDelegate::missingPermissionsText() const
{
    const bool microphone = currentMicrophonePermissionStatus() == PermissionStatus::granted;
    const bool accessibility = isProcessTrustedForAccessibility();
    if (microphone && accessibility)
        return QString();
    QStringList missing;
    if (!microphone)
        missing << t(QStringLiteral("settings.microphone"));
    if (!accessibility)
        missing << t(QStringLiteral("app.accessibility"));
    return QStringLiteral("Murmelo ") + missing.join(QStringLiteral(" & ")) + QLatin1Char(' ')
        + t(QStringLiteral("app.permissionsRequiredDesc"));
}

void ShellAppDelegate::alertForMissingPermissions()
{
    const bool microphone = currentMicrophonePermissionStatus() == PermissionStatus::granted;
    const bool accessibility = isProcessTrustedForAccessibility();
    if (microphone && accessibility) {
        systemLog(QStringLiteral("[AppDelegate] ✅ All permissions granted"));
        return;
    }
    systemLog(QStringLiteral("[AppDelegate] ⚠️ Missing permissions: mic=") + boolText(microphone)
        + QStringLiteral(", accessibility=") + boolText(accessibility));

    UserDefaults& defaults = UserDefaults::standard();
    const QString key = permissionAlertKey();
    if (defaults.boolValue(key)) {
        systemLog(QStringLiteral("[AppDelegate] Permission alert already shown for this build, skipping"));
        return;
    }

    // After a sign-in or a session check the service answered: the user may
    // be typing in another application. The alert, a modal window that takes
    // the keyboard, waits until they are back in the program.
    QPointer<ShellAppDelegate> weak(this);
    const auto alert = [weak, key] {
        // Stored as the alert comes up, before its answer: a build shows it
        // once, whatever the answer. One that never came up (the program quit
        // before the user was back) comes at the next launch; of two that
        // waited, the second does not come. What is missing is looked at
        // again as it comes up: one that is no longer true is not shown, and
        // leaves the build's alert to a later one that is.
        UserDefaults& defaults = UserDefaults::standard();
        if (!weak || defaults.boolValue(key))
            return;
        const QString informative = weak->missingPermissionsText();
        if (informative.isEmpty())
            return;
        const bool accessibility = weak->isProcessTrustedForAccessibility();
        defaults.setValue(key, true);
        // The alert tells a missing microphone: the start's explanation of
        // it does not come again for the same cause.
        if (weak->currentMicrophonePermissionStatus() != PermissionStatus::granted)
            PermissionService::setToldMicrophoneUnreachable(true);
        weak->activateApplication();
        const bool openSettings = weak->runPermissionAlert(t(QStringLiteral("app.permissionsRequired")), informative,
            t(QStringLiteral("app.openSystemSettings")), t(QStringLiteral("app.later")));
        if (!openSettings || !weak)
            return;
        if (!accessibility) {
            if (weak->serviceContainer && weak->serviceContainer->permissionService)
                weak->serviceContainer->permissionService->openAccessibilityPreferences();
        } else {
            weak->openMicrophoneSettings();
        }
    };
    WindowActivation::whenTheUserIsHere(this, alert);
}
