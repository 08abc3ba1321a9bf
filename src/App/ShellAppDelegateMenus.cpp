/*
 * Keeps the tray item's menu in step with the session and the settings. setupBasicStatusItem()
 * must run first: it creates the item and gives it the pre-sign-in menu, which setupStatusItem()
 * later replaces with the full one. Both menus call back into the delegate through guarded
 * pointers. Choices in the full menu are written to the user settings, from which its entries are
 * filled again. The hotkey line is remembered separately in m_hotkeyLine, so that it survives a
 * rebuild of the menu.
 */
#include "App/ShellAppDelegate.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/SupportedLanguages.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthService.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Update/UpdateService.h"
#include "UI/StatusItem/StatusItem.h"
#include "UI/StatusItem/StatusMenus.h"

#include <QAction>
#include <QMenu>

namespace {
const QString appCategory = QStringLiteral("App");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

void ShellAppDelegate::setupBasicStatusItem()
{
    // The item is made and its signals connected only once. A further call keeps the item, but
    // still resets the icon and puts the pre-sign-in menu back.
    if (!m_statusItem) {
        m_statusItem = std::make_unique<StatusItem>();
        connect(m_statusItem.get(), &StatusItem::activated, this, &ShellAppDelegate::statusItemActivated);
        // Whichever menu the item holds speaks the interface language at once,
        // not only from its next opening: a tray may show it without asking.
        connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, m_statusItem.get(),
            [this] { retranslateStatusMenu(); });
    }
    setStatusBarIcon(QStringLiteral("mic.circle"));
    setPreAuthMenu();
    // A missing tray is only logged: the item and its menu exist all the same, so later calls need
    // no separate path.
    if (!StatusItem::isTrayAvailable())
        logInfo(QStringLiteral("No system tray on this desktop: the main window is reached by starting Murmelo again"),
            appCategory);
    logInfo(QStringLiteral("✅ Basic status item created in menu bar"), appCategory);
}

void ShellAppDelegate::setStatusBarIcon(const QString& name)
{
    if (m_statusItem)
        m_statusItem->setSymbol(name);
}

void ShellAppDelegate::setPreAuthMenu()
{
    if (!m_statusItem)
        return;
    const bool continueOnboarding = continueOnboardingOffered();
    // The menu holds these callbacks, so each checks that the delegate still exists before using
    // it.
    QPointer<ShellAppDelegate> weak(this);
    StatusMenus::PreAuthActions actions;
    actions.openAuthWindow = [weak] {
        if (weak)
            weak->openAuthWindow();
    };
    actions.logOut = [weak] {
        if (weak)
            weak->logOut();
    };
    actions.quit = [weak] {
        if (weak)
            weak->quitApplication();
    };
    auto menu = StatusMenus::buildPreAuthMenu(continueOnboarding, actions);
    // The session may be decided while this menu is up: it follows at each opening.
    QMenu* raw = menu.get();
    // The menu is the context object of its own connection, so the connection ends with it and the
    // captured raw pointer is not used afterwards. The pointer is taken beforehand because the
    // menu is moved into the item below.
    connect(raw, &QMenu::aboutToShow, raw, [weak, raw, actions] {
        if (weak)
            StatusMenus::fillPreAuthMenu(*raw, weak->continueOnboardingOffered(), actions);
    });
    m_statusItem->setMenu(std::move(menu));
}

bool ShellAppDelegate::continueOnboardingOffered() const
{
    // Signed in with the flag false gives true; once the flag is set, the next opening of the menu
    // gets false. While signed out the result is false whatever the flag says.
    return m_auth.isAuthenticated() && !UserDefaults::standard().boolValue(QStringLiteral("onboardingCompleted"));
}

void ShellAppDelegate::setupStatusItem()
{
    if (!m_statusItem) {
        logWarning(QStringLiteral("Status item not initialized"), appCategory);
        return;
    }
    QPointer<ShellAppDelegate> weak(this);
    StatusMenus::FullActions actions;
    actions.selectLanguage = [weak](const QString& code) {
        if (weak)
            weak->selectLanguage(code);
    };
    actions.toggleEnhancedMode = [weak] {
        if (weak)
            weak->toggleEnhancedMode();
    };
    actions.quit = [weak] {
        if (weak)
            weak->quitApplication();
    };
    actions.aboutToShow = [weak](QMenu& menu) {
        if (weak)
            weak->menuNeedsUpdate(menu);
    };
    UserSettings& settings = UserSettings::shared();
    m_statusItem->setMenu(StatusMenus::buildFullMenu(SupportedLanguages::allWithAuto(), settings.primaryLanguage(),
        settings.enhancedTranscriptionEnabled(), actions));
    // A rebuild after a change of account keeps the hotkey line of the set-up.
    if (m_hotkeyLine && serviceContainer)
        StatusMenus::insertHotkeyLine(*m_statusItem->menu(), m_hotkeyLine->hotkey, m_hotkeyLine->isActive);
    // With no current user this logs anonymous=false, just as for a named account.
    const auto user = m_auth.currentUser();
    logInfo(QStringLiteral("✅ Status item menu updated (anonymous=") + boolText(user && user->isAnonymous)
            + QLatin1Char(')'),
        appCategory);
}

void ShellAppDelegate::menuNeedsUpdate(QMenu& menu)
{
    // The settings are read anew on each call, so changes made outside the menu show up too.
    UserSettings& settings = UserSettings::shared();
    StatusMenus::refreshFullMenu(
        menu, SupportedLanguages::allWithAuto(), settings.primaryLanguage(), settings.enhancedTranscriptionEnabled());
}

void ShellAppDelegate::retranslateStatusMenu()
{
    if (m_statusItem && m_statusItem->menu())
        StatusMenus::retranslate(
            *m_statusItem->menu(), SupportedLanguages::allWithAuto(), UserSettings::shared().primaryLanguage());
}

void ShellAppDelegate::insertStatusMenuHotkeyLine(const QString& hotkey, bool isActive)
{
    // Remembered even when there is no menu yet, so that setupStatusItem() can insert the line
    // later. teardownAfterLogout() clears it, which keeps it from reaching the next account's
    // menu.
    m_hotkeyLine = HotkeyLine {hotkey, isActive};
    if (m_statusItem && m_statusItem->menu())
        StatusMenus::insertHotkeyLine(*m_statusItem->menu(), hotkey, isActive);
}

void ShellAppDelegate::updateHotkeyMenuItem(const QString& hotkey, bool isActive)
{
    // The remembered line changes only when updateHotkeyLine() returns true; otherwise a later
    // rebuild uses the earlier values.
    if (m_statusItem && m_statusItem->menu() && StatusMenus::updateHotkeyLine(*m_statusItem->menu(), hotkey, isActive))
        m_hotkeyLine = HotkeyLine {hotkey, isActive};
}

void ShellAppDelegate::hotkeyDidChange()
{
    systemLog(QStringLiteral("[AppDelegate] Hotkey configuration changed, restarting service..."));
    if (!serviceContainer || !serviceContainer->hotkeyService)
        return;
    serviceContainer->hotkeyService->stop();
    serviceContainer->hotkeyService->start();
    // isRunning() is asked after the restart, so the line shows its outcome. Without a hands-off
    // control the line stays as it was.
    if (const HandsOffHotkeyControl* control = handsOffControl())
        updateHotkeyMenuItem(control->displayString(), serviceContainer->hotkeyService->isRunning());
}

void ShellAppDelegate::selectLanguage(const QString& code)
{
    UserSettings& settings = UserSettings::shared();
    settings.setPrimaryLanguage(code);
    settings.defaults().setValue(QStringLiteral("languageExplicitlySelected"), true);
    UserDefaults::standard().setValue(QStringLiteral("primaryLanguage"), code);
    logInfo(QStringLiteral("🌐 Language changed via menu: ") + code, appCategory);
    // The event carries both the code picked and the value read back from the settings, so a
    // difference between them would show.
    QVariantMap data {{QStringLiteral("source"), QStringLiteral("menu_bar")}, {QStringLiteral("new_language"), code},
        {QStringLiteral("user_scoped_value"), settings.primaryLanguage()}};
    trackTelemetry(QStringLiteral("settings.language_changed"), data);
}

void ShellAppDelegate::toggleMeetingMode()
{
    UserSettings& settings = UserSettings::shared();
    // Any mode but off becomes off, and off becomes automatic. Two toggles from a mode that is not
    // off therefore end in automatic, not necessarily in the first mode.
    const bool turnOn = settings.meetingMode() == MeetingModePreference::off;
    settings.setMeetingMode(turnOn ? MeetingModePreference::automatic : MeetingModePreference::off);
    // Posted after the setting is stored, so an observer that reads it finds the new mode.
    NotificationCenter::shared().post(NotificationNames::meetingDetectionSettingChanged);
    logInfo(QStringLiteral("🎙️ Meeting Mode toggled via menu: ")
            + (turnOn ? QStringLiteral("auto") : QStringLiteral("off")),
        appCategory);
}

void ShellAppDelegate::toggleSmartMode()
{
    UserSettings& settings = UserSettings::shared();
    const bool enabled = !settings.smartModeEnabled();
    settings.setSmartModeEnabled(enabled);
    // This goes out under the hotkey notification's name, so observers of hotkey changes also run
    // when this mode flips.
    NotificationCenter::shared().post(QStringLiteral("hotkeyDidChange"));
    logInfo(QStringLiteral("🔮 Command Mode toggled via menu: ") + boolText(enabled), appCategory);
}

void ShellAppDelegate::checkForUpdates()
{
    activateApplication();
    UpdateService::shared().checkForUpdates();
}
