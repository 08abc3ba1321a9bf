/*
 * Builds the running application once a user is signed in, and takes it back to the sign-in window
 * when authentication is lost. setupAfterAuth creates the services, the recording store, the pill
 * and the hotkey listener in a fixed order; a non-null serviceContainer marks that as done. From
 * then on notifications become actions sent to the store or calls on the pill. Work that has to
 * wait runs as a coroutine on a later turn of the main thread, and callbacks and tasks hold the
 * delegate through a QPointer. Several factories return null by default, so their parts are tested
 * before use.
 */
#include "App/AppDelegate.h"

#include "App/KeyDownMonitor.h"

#include "Architecture/NextTurn.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Features/Recording/MeetingAlertCoordinator.h"
#include "Features/Recording/RecordingReducer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Platform/Desktop/LoginItem.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/AudioDeviceMonitor.h"
#include "Services/MeetingDetection/MeetingAlertCoordinatorProtocol.h"
#include "Services/MeetingDetection/MeetingBannerControllerProtocol.h"
#include "Services/MeetingDetection/MeetingDetectorService.h"
#include "Services/PendingQueue/PendingTranscriptionManagerProtocol.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowControllerProtocol.h"
#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"
#include "UI/MeetingBanner/MeetingBannerWindow.h"
#include "UI/WindowActivation.h"

#include <QCoreApplication>

namespace {
const QString appCategory = QStringLiteral("App");
const QString authCategory = QStringLiteral("Auth");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Starts body on a later turn of the main thread, holding the delegate weakly.
void startDelegateTask(QPointer<AppDelegate> delegate,
                       std::function<QCoro::Task<void>(QPointer<AppDelegate>)> body)
{
    TaskHandle::start([delegate, body = std::move(body)](CancellationToken) -> QCoro::Task<void> {
        // The inner coroutine takes the delegate and the body as parameters because parameters are
        // copied into its frame. Captures would stay in the lambda object, which may be gone when
        // the coroutine resumes. The frame also keeps the body, with its own captures, alive until
        // the awaited work ends.
        return [](QPointer<AppDelegate> d, std::function<QCoro::Task<void>(QPointer<AppDelegate>)> b)
                   -> QCoro::Task<void> {
            co_await NextTurn {};
            if (!d)
                co_return;
            // The body starts with a live delegate, but has to test its pointer again after any
            // co_await of its own.
            co_await b(d);
        }(delegate, body);
    });
}
} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate()
{
    unregisterRecordingNotificationHandlers();
}

// ---- Default forms of the hooks that have one ----

QStringList AppDelegate::processArguments() const
{
    return QCoreApplication::arguments();
}

QCoro::Task<void> AppDelegate::activateSync(QString, bool)
{
    // Finishes at once, so callers can await it whether or not an override does any syncing.
    co_return;
}

// Closes the socket; the next recording opens a new one with the token of
// whoever is signed in then.
QCoro::Task<void> AppDelegate::disconnectWebSocket(std::shared_ptr<WebSocketServiceProtocol> service)
{
    if (service)
        service->disconnect();
    // Nothing is awaited here; this statement is what makes the function a coroutine. A null
    // service simply means there is no socket to close.
    co_return;
}

void AppDelegate::setupServices()
{
    // The assignment also marks the set-up as done: setupAfterAuth returns early while this
    // pointer is set.
    serviceContainer = ServiceContainer::forCurrentEnvironment();
    systemLog(QStringLiteral("[AppDelegate] Services initialized via ServiceContainer"));
    // These lines only report. The environment variable has to be exactly "true" to be logged as
    // such; a value of "1" is logged as false.
    systemLog(QStringLiteral("[AppDelegate] UI Testing: ")
              + boolText(processArguments().contains(QStringLiteral("--uitesting"))) + QStringLiteral(", Mock Services: ")
              + boolText(qEnvironmentVariable("USE_MOCK_SERVICES") == QStringLiteral("true")));
}

// The signed-in user's value, else the bare key's, else the default.
bool AppDelegate::settingBool(const QString& key, bool defaultValue) const
{
    const UserDefaults& defaults = UserDefaults::standard();
    // A stored false ends the search just as true does: with false under the user's key and true
    // under the bare key, the result is false.
    if (const auto scoped = defaults.boolIfPresent(UserSettings::shared().scopedKey(key)))
        return *scoped;
    return defaults.boolIfPresent(key).value_or(defaultValue);
}

QString AppDelegate::hotkeyRecordingMode() const
{
    return UserSettings::shared().hotkeyRecordingMode();
}

bool AppDelegate::isMeetingModeOff() const
{
    return UserSettings::shared().meetingMode() == MeetingModePreference::off;
}

void AppDelegate::migrateGlobalSettingsToUserScope()
{
    UserSettings::shared().migrateGlobalSettingsToUserScope();
}

void AppDelegate::enforceEnhancedTranscriptionConsent()
{
    UserSettings& settings = UserSettings::shared();
    // Switches the feature off when it is on without a valid consent. It runs after the settings
    // migration, so that an enabled flag found there is checked too.
    if (settings.enhancedTranscriptionEnabled() && !settings.hasValidEnhancedConsent())
        settings.setEnhancedTranscriptionEnabled(false);
}

HandsOffHotkeyControl* AppDelegate::handsOffControl() const
{
    const auto service = serviceContainer ? serviceContainer->hotkeyService : nullptr;
    // The control is built for one hotkey service and kept until the container holds another one,
    // or none. Callers should ask for it each time instead of storing the raw pointer, since a
    // change of service replaces the control behind it.
    if (service != m_controlledHotkeyService) {
        m_controlledHotkeyService = service;
        m_handsOffControl = HandsOffHotkeyControl::forService(service);
    }
    return m_handsOffControl.get();
}

std::shared_ptr<MeetingDetectorServiceProtocol> AppDelegate::makeMeetingDetector()
{
    return std::make_shared<MeetingDetectorService>(std::make_unique<AudioDeviceMonitor>());
}

std::unique_ptr<MeetingAlertCoordinatorProtocol> AppDelegate::makeMeetingAlertCoordinator(
    std::shared_ptr<RecordingStore> store, std::shared_ptr<MeetingDetectorServiceProtocol> detector)
{
    // The coordinator needs both parts, so a missing one means no coordinator at all, and the
    // caller has to expect null.
    if (!store || !detector)
        return nullptr;
    return std::make_unique<MeetingAlertCoordinator>(
        std::move(store), std::move(detector), std::make_unique<MeetingBannerWindowController>());
}

std::unique_ptr<PendingTranscriptionManagerProtocol>
AppDelegate::makePendingTranscriptionManager(std::shared_ptr<TokenStorageProtocol>)
{
    // Null is a valid answer: setupAfterAuth then starts no manager.
    return nullptr;
}

std::unique_ptr<FloatingPillWindowControllerProtocol> AppDelegate::makeFloatingPillWindowController()
{
    // The pill is optional as well. setupFloatingPill and the notification handlers test the
    // pointer before each use, and new code has to do the same.
    return nullptr;
}

std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> AppDelegate::makeLanguageGateWindowController()
{
    return nullptr;
}

// ---- Set-up after sign-in ----

void AppDelegate::setupAfterAuth()
{
    systemLog(QStringLiteral("[AppDelegate] Setting up after authentication..."));
    // The set-up follows the service's answer (a session check, its fallback
    // after launch, a sign-in) or the end of onboarding: what it opens comes
    // up by itself, with the keyboard only while the user is in the program.
    const WindowActivation::ShownByItself byItself;
    // Test mode goes on without a signed-in user, which completeTestOnboarding relies on.
    if (!isAuthenticated() && !isTestMode()) {
        systemLog(QStringLiteral("[AppDelegate] setupAfterAuth called but user is NOT authenticated — skipping"));
        return;
    }
    // A second call, for example from a session check followed by a sign-in, must not build a
    // second store and pill. The set-up runs again only after serviceContainer has been cleared.
    if (serviceContainer) {
        systemLog(QStringLiteral("[AppDelegate] Already set up, skipping..."));
        return;
    }
    // The settings are put in order before anything is built, because later steps read them, such
    // as the pill's visibility.
    migrateGlobalSettingsToUserScope();
    enforceEnhancedTranscriptionConsent();
    setupServices();
    ensureDefaultHotkeyMigrated();
    ensureFnToRightCmdMigrated();
    // The store needs the services made above, and the pill receives the store in its setUp, so
    // these steps cannot change places. The meeting detector is created inside setupStore too.
    setupStore();
    setupPermissionObserver();
    setupStatusItem();
    setupFloatingPill();
    setupMeetingDetector();
    setupHotkeyListener();
    startStateObservation();

    // This observer is made only once, although the set-up can run again after a logout. Without
    // the test, one hotkey change would be handled several times.
    if (!hotkeyDidChangeObserver) {
        QPointer<AppDelegate> weak(this);
        hotkeyDidChangeObserver = NotificationCenter::shared().observe(
            QStringLiteral("hotkeyDidChange"), this, [weak](const Notification&) {
                if (weak)
                    weak->hotkeyDidChange();
            });
    }

    logInfo(QStringLiteral("✅ Murmelo ready after auth"), appCategory);
    // The control is null when there is no hotkey service to wrap; the message then names the
    // fallback hotkey.
    const HandsOffHotkeyControl* control = handsOffControl();
    const QString hotkey = control ? control->displayString() : fallbackHotkeyText;
    logInfo(QStringLiteral("📍 Press ") + hotkey + QStringLiteral(" to start recording"), appCategory);
    startNetworkMonitoring();
    // The pointer needs no test here: startDelegateTask has just made one, and nothing is awaited
    // in between.
    startDelegateTask(this, [](QPointer<AppDelegate> d) -> QCoro::Task<void> {
        d->startPeriodicErrorUpload();
        co_return;
    });

    // This part works on stored records. It is left out when no model container exists, for
    // example because the fallback in setupStore failed.
    if (hasModelContainer()) {
        cleanupStaleRecordings();
        if (processArguments().contains(QStringLiteral("--seed-data")))
            seedTestDataIfNeeded();
        pendingTranscriptionManager =
            makePendingTranscriptionManager(serviceContainer ? serviceContainer->tokenStorage : nullptr);
        if (pendingTranscriptionManager)
            pendingTranscriptionManager->start(modelContext);
    }

    if (const auto user = currentUser(); user && user->email) {
        // The address and the flag are copied now, so the task on the later turn uses the user of
        // this set-up even if the account changes in between. A user without an address gets no
        // sync.
        const QString email = *user->email;
        const bool isAnonymous = user->isAnonymous;
        startDelegateTask(this, [email, isAnonymous](QPointer<AppDelegate> d) -> QCoro::Task<void> {
            return d->activateSync(email, isAnonymous);
        });
    }

    if (isTestMode()) {
        systemLog(QStringLiteral("[AppDelegate] UI testing mode: auto-opening main window"));
        openMainWindowAllRecords();
    } else if (!processArguments().contains(XdgAutostartLoginItem::loginStartArgument)
        && (!isTrayAvailable() || !m_startWindowShown)) {
        // A start by the user (from the launcher) asked for the program's
        // window, with a tray as without one: the first set-up shows it.
        // Without a tray every set-up does, as nothing else would show that
        // the program runs. A start at login stays in the background.
        systemLog(isTrayAvailable() ? QStringLiteral("[AppDelegate] Started by the user: opening the main window")
                                    : QStringLiteral("[AppDelegate] No system tray: opening the main window"));
        openMainWindowAllRecords();
    }
    // The flag stays set for the life of the delegate. With a tray, a user who signs out and in
    // again therefore does not get the window a second time.
    m_startWindowShown = true;

    // After the main window: an alert waiting for its answer holds back
    // nothing that the set-up shows.
    checkPermissionsAfterAuth();
}

void AppDelegate::setupStore()
{
    // Without services there is nothing to give the side effects, so recordingStore stays as it
    // was; the handlers test it before sending.
    if (!serviceContainer) {
        systemLog(QStringLiteral("[AppDelegate] ⚠️ setupStore called but serviceContainer is nil — skipping"));
        return;
    }
    if (!hasModelContainer()) {
        systemLog(QStringLiteral(
            "[AppDelegate] ⚠️ ModelContainer is nil — MurmeloApp did not provide it. Falling back to local-only."));
        QString error;
        // A failure is logged and the set-up goes on: recording is still wired up, only without a
        // model context.
        if (!createFallbackModelContainer(&error))
            systemLog(QStringLiteral("[AppDelegate] ⚠️ Failed to create fallback ModelContainer: ") + error);
    } else {
        systemLog(QStringLiteral("[AppDelegate] ✅ Using shared ModelContainer (provided by MurmeloApp)"));
    }

    // Created before the handler, which takes the detector as its last argument.
    meetingDetector = makeMeetingDetector();

    // hasModelContainer is asked again here because the fallback above may have made a container
    // since the first test.
    auto handler = std::make_shared<RecordingSideEffects>(
        serviceContainer->audioService, serviceContainer->webSocketService, serviceContainer->textInjectionService,
        serviceContainer->tokenStorage, serviceContainer->permissionService, metricsService(),
        hasModelContainer() ? modelContext : nullptr, meetingDetector);

    // The store holds the only reference to the handler.
    recordingHandler = handler;
    // The store starts from a default state, with the reducer and the side effects passed in as
    // plain functions.
    recordingStore = RecordingStore::create(RecordingState(), &RecordingReducer::reduce, recordingSideEffects(handler));
}

RecordingStore::SideEffectFunction AppDelegate::recordingSideEffects(std::shared_ptr<RecordingSideEffects> handler)
{
    // The copied shared_ptr keeps the handler alive for as long as the store keeps this function.
    return [handler](RecordingAction action, RecordingState state) {
        return handler->handle(std::move(action), std::move(state));
    };
}

void AppDelegate::setupFloatingPill()
{
    systemLog(QStringLiteral("[AppDelegate] Setting up floating pill..."));
    floatingPillWindowController = makeFloatingPillWindowController();

    // The pill may call these functions after a logout has removed it or the delegate has gone, so
    // both are tested on every call.
    QPointer<AppDelegate> weak(this);
    auto onHoverChanged = [weak](bool isHovering, const QString& hotkey) {
        if (!weak || !weak->floatingPillWindowController)
            return;
        if (isHovering)
            weak->floatingPillWindowController->showHint(hotkey);
        else
            weak->floatingPillWindowController->hideHint();
    };
    auto onRecordingHoverChanged = [weak](bool isHovering) {
        if (!weak || !weak->floatingPillWindowController)
            return;
        auto* pill = weak->floatingPillWindowController.get();
        if (isHovering) {
            // The pending hide is cancelled first. A pointer that leaves the pill and comes back
            // before the delay is over would otherwise see the prompt vanish under it.
            pill->cancelMeetingSwitchHideTimer();
            // While the meeting badge is visible, no switch to a meeting is offered.
            if (!pill->isMeetingBadgeVisible())
                pill->showMeetingSwitchPrompt(QStringLiteral("pill.switchToMeeting"),
                                              QStringLiteral("person.2.wave.2"), 120);
        } else {
            pill->scheduleMeetingSwitchHide(2.0);
        }
    };

    const bool visible = settingBool(QStringLiteral("showFloatingPill"), true);
    if (floatingPillWindowController) {
        // The pill is connected to the store even when the setting hides it, so only the show call
        // depends on the setting.
        floatingPillWindowController->setUp(recordingStore, onHoverChanged, onRecordingHoverChanged);
        if (visible)
            floatingPillWindowController->show();
    }
    setupSettingsObserver();
    setupLanguageGateObserver();
    systemLog(QStringLiteral("[AppDelegate] Floating pill setup complete, visible: ") + boolText(visible));
}

// ---- Notifications ----

void AppDelegate::registerRecordingNotificationHandlers()
{
    // A filled list means that the handlers are registered. Registering them again would run each
    // one twice per notification.
    if (!m_launchObservers.empty())
        return;
    auto& center = NotificationCenter::shared();
    QPointer<AppDelegate> weak(this);
    auto add = [&](const QString& name, std::function<void(AppDelegate*, const Notification&)> fn) {
        // The observer copies the weak pointer and the function. The helper itself captures by
        // reference, which is fine because it is used only while this method runs.
        m_launchObservers.push_back(center.observe(name, this, [weak, fn](const Notification& n) {
            if (weak)
                fn(weak.data(), n);
        }));
    };
    add(NotificationNames::authRequired, [](AppDelegate* d, const Notification&) { d->handleAuthRequired(); });
    add(NotificationNames::authUserDidChange, [](AppDelegate* d, const Notification&) { d->handleAuthUserDidChange(); });
    add(hideSavedToHistoryTooltipNotification, [](AppDelegate* d, const Notification&) { d->handleHideSavedToHistory(); });
    add(NotificationNames::sessionWarningDismissedByUser,
        [](AppDelegate* d, const Notification&) { d->handleSessionWarningDismissed(); });
    add(NotificationNames::systemAudioCaptureChanged,
        [](AppDelegate* d, const Notification& n) { d->handleSystemAudioCaptureChanged(n); });
    add(NotificationNames::meetingSwitchSuggested,
        [](AppDelegate* d, const Notification&) { d->handleMeetingSwitchSuggested(); });
    add(NotificationNames::meetingSwitchWithdrawn,
        [](AppDelegate* d, const Notification&) { d->handleMeetingSwitchWithdrawn(); });
    add(QStringLiteral("RealTimeRecordingStopped"), [](AppDelegate* d, const Notification&) { d->handleRecordingStopped(); });
}

void AppDelegate::unregisterRecordingNotificationHandlers()
{
    for (const auto token : m_launchObservers)
        NotificationCenter::shared().removeObserver(token);
    // Emptying the list also lets registerRecordingNotificationHandlers run again, as it returns
    // early while tokens are left.
    m_launchObservers.clear();
}

void AppDelegate::handleAuthRequired()
{
    // The logout runs on a later turn, after the code that posted the notification has finished.
    startDelegateTask(this, [](QPointer<AppDelegate> d) -> QCoro::Task<void> {
        logWarning(QStringLiteral("🔒 Auth required (tokens missing/expired). Forcing logout + re-login."), authCategory);
        co_await d->logout();
        // The logout can suspend, and the delegate may be destroyed before it returns.
        if (!d)
            co_return;
        // A token the service refused, maybe on a background request: the
        // user may be typing in another application.
        const WindowActivation::ShownByItself byItself;
        // The old session is taken down first; the menu and the window for signing in come after
        // it, so that they are not removed again.
        d->teardownAfterLogout();
        d->setPreAuthMenu();
        d->showAuthWindow();
    });
}

void AppDelegate::handleAuthUserDidChange()
{
    startDelegateTask(this, [](QPointer<AppDelegate> d) -> QCoro::Task<void> {
        logInfo(QStringLiteral("🔄 Auth user changed — disconnecting WebSocket so next recording uses new token"),
                authCategory);
        // The run belongs to the account that went: it ends (cancelled; one
        // that already ends inserts nothing) before the socket is cut.
        if (d->recordingStore && d->recordingStore->state().isBusy())
            d->recordingStore->send(RecordingAction::cancelRecording());
        if (d->serviceContainer) {
            // The socket was opened with the previous user's token. Closing it makes the next
            // recording connect with the current one.
            co_await d->disconnectWebSocket(d->serviceContainer->webSocketService);
            if (!d)
                co_return;
        }
        // Scoped keys now belong to the new user, so the migration is run again for that account.
        d->migrateGlobalSettingsToUserScope();
        // The menu is rebuilt only when the services exist; before the first set-up there is
        // nothing to refresh.
        if (d->serviceContainer)
            d->setupStatusItem();
        // The user is read after the await, so sync follows whoever is signed in by then. Signed
        // out, or signed in without an address, it is switched off.
        const auto user = d->currentUser();
        if (user && user->email)
            co_await d->activateSync(*user->email, user->isAnonymous);
        else
            d->deactivateSync();
    });
}

void AppDelegate::hidePillAndSatellites()
{
    auto* pill = floatingPillWindowController.get();
    if (!pill)
        return;
    pill->orderOutPanel();
    pill->hideHint();
    pill->hideMeetingBadge();
    pill->hideSessionTimeLimitWarning();
    pill->orderOutNotificationWindow();
}

void AppDelegate::handleHideSavedToHistory()
{
    if (floatingPillWindowController)
        floatingPillWindowController->hideSavedToHistoryTooltip();
    // With the pill switched off in the settings, nothing of it may stay on screen once the
    // tooltip has gone.
    if (!settingBool(QStringLiteral("showFloatingPill"), true))
        hidePillAndSatellites();
    // Sent even without a pill, so that the store's state does not keep a tooltip that has ended.
    if (recordingStore)
        recordingStore->send(RecordingAction::hideSavedToHistory());
}

void AppDelegate::handleSessionWarningDismissed()
{
    if (recordingStore)
        recordingStore->send(RecordingAction::hideSessionTimeLimitWarning());
    systemLog(QStringLiteral("[AppDelegate] Session warning dismissed by user/auto-dismiss"));
}

void AppDelegate::handleSystemAudioCaptureChanged(const Notification& notification)
{
    const QVariantMap& info = notification.userInfo;
    const QVariant active = info.value(QStringLiteral("isActive"));
    // The type has to be a real bool. QVariant would also convert the text "true" or the number 1,
    // but here both count as inactive and hide the badge.
    const bool isActive = active.typeId() == QMetaType::Bool && active.toBool();
    const QVariant reasonValue = info.value(QStringLiteral("reason"));
    const QString reason =
        reasonValue.typeId() == QMetaType::QString ? reasonValue.toString() : QStringLiteral("unknown");
    // The run is used only in the log line; it does not decide whether the badge is shown. A
    // missing or mistyped value is logged as empty.
    const QVariant runValue = info.value(QStringLiteral("runId"));
    const QString runId = runValue.typeId() == QMetaType::QString ? runValue.toString() : QString();
    QStringList printed;
    // QVariantMap is sorted by key, so the entries come out in a steady order, for example
    // "isActive: true, reason: started, runId: 7".
    for (auto it = info.constBegin(); it != info.constEnd(); ++it)
        printed << it.key() + QStringLiteral(": ") + it.value().toString();
    systemLog(QStringLiteral("[MeetingBadge] dualChannelIndicator isActive=") + boolText(isActive)
              + QStringLiteral(" reason=") + reason + QStringLiteral(" runId=") + runId + QStringLiteral(" userInfo=")
              + (info.isEmpty() ? QStringLiteral("nil") : QStringLiteral("[") + printed.join(QStringLiteral(", ")) + QLatin1Char(']')));
    // Tested after the log call, so the change is recorded even when there is no pill to show it.
    if (!floatingPillWindowController)
        return;
    if (isActive)
        floatingPillWindowController->showMeetingBadge();
    else
        floatingPillWindowController->hideMeetingBadge();
}

void AppDelegate::handleMeetingSwitchSuggested()
{
    // The same prompt as the one shown on hover, with a different text and symbol.
    if (floatingPillWindowController)
        floatingPillWindowController->showMeetingSwitchPrompt(QStringLiteral("pill.meetingQuestion"),
                                                              QStringLiteral("mic.fill"), 120);
}

void AppDelegate::handleMeetingSwitchWithdrawn()
{
    if (floatingPillWindowController)
        floatingPillWindowController->hideMeetingSwitchPrompt();
}

void AppDelegate::handleRecordingStopped()
{
    if (!serviceContainer)
        return;
    // The recording may have ended without a press of the hotkey. The reset keeps a toggle left on
    // from carrying over to the next press.
    if (HandsOffHotkeyControl* control = handsOffControl())
        control->resetToggleState();
}

void AppDelegate::openSettingsWindow()
{
    systemLog(QStringLiteral("[AppDelegate] Opening settings in main window"));
    // The window comes first, so that it is there to react when the notification is posted.
    openMainWindowAllRecords();
    NotificationCenter::shared().post(NotificationNames::showSettingsWindow);
}

void AppDelegate::checkForUpdatesMenuAction()
{
    checkForUpdates();
}

void AppDelegate::quitApplication()
{
    terminateApplication();
}

void AppDelegate::completeTestOnboarding()
{
    // Written under the bare key, not under one scoped to a user.
    UserDefaults::standard().setValue(QStringLiteral("onboardingCompleted"), true);
    orderOutWindow(QStringLiteral("test-auth"));
    // Outside test mode this still needs a signed-in user, as setupAfterAuth returns early without
    // one.
    setupAfterAuth();
}
