/*
 * Ties the application delegate to settings changes and to the notifications for the language
 * gate, meeting detection and missing permissions. Each observer holds a weak pointer and passes
 * its work through onNextTurn(), so a handler runs on a later turn and is dropped once the
 * delegate is gone. Handlers therefore read settings and stores as they are at that moment, not as
 * they were when the signal was sent. A null recordingStore means logged out, and then neither the
 * pill nor meeting detection is started.
 */
#include "App/AppDelegate.h"

#include "Architecture/NextTurn.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Features/Recording/RecordingText.h"
#include "Services/MeetingDetection/MeetingAlertCoordinatorProtocol.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowControllerProtocol.h"
#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Runs fn on a later turn of the main thread while the delegate exists.
void onNextTurn(QPointer<AppDelegate> delegate, std::function<void(AppDelegate*)> fn)
{
    // The pointer is tested when the posted call runs, not when it is queued, because the delegate
    // can be destroyed in between.
    postToMainThread([delegate, fn = std::move(fn)]() {
        if (delegate)
            fn(delegate.data());
    });
}
} // namespace

void AppDelegate::setupSettingsObserver()
{
    QPointer<AppDelegate> weak(this);
    // The signal's argument is ignored, so a change to an unrelated setting runs the whole handler
    // too; it has to tolerate repeated runs.
    settingsObserver = connect(&UserDefaults::standard(), &UserDefaults::changed, this, [weak](const QString&) {
        onNextTurn(weak, [](AppDelegate* d) { d->handleSettingsChanged(); });
    });
    // Brings the status up to date at once, without waiting for a first change.
    updateLaunchAtLoginStatus();
}

void AppDelegate::handleSettingsChanged()
{
    if (!recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] Settings changed but recordingStore is nil (logged out)"));
        return;
    }
    const bool show = settingBool(QStringLiteral("showFloatingPill"), true);
    systemLog(QStringLiteral("[AppDelegate] Settings changed, showFloatingPill: ") + boolText(show));
    // Switching the setting off during a recording leaves the pill up;
    // updateFloatingPillVisibility() hides it when a later status is no longer busy.
    if (show) {
        if (floatingPillWindowController)
            floatingPillWindowController->show();
    } else if (!recordingStore->state().isBusy()) {
        hidePillAndSatellites();
    }
    updateLaunchAtLoginStatus();
}

void AppDelegate::setupLanguageGateObserver()
{
    // The stored observer marks the set-up as done. A second pass would replace the controller and
    // register the callback twice.
    if (languageGateObserver)
        return;
    languageGateWindowController = makeLanguageGateWindowController();
    QPointer<AppDelegate> weak(this);
    languageGateObserver = NotificationCenter::shared().observe(
        NotificationNames::firstRecordingLanguageGateRequested, this, [weak](const Notification&) {
            onNextTurn(weak, [](AppDelegate* d) {
                if (d->languageGateWindowController)
                    d->languageGateWindowController->present();
            });
        });
}

void AppDelegate::buildAndStartMeetingCoordinator()
{
    // The detector outlives a switch-off, which drops only the coordinator, so switching on again
    // pairs the same detector with a new coordinator.
    if (!meetingDetector)
        meetingDetector = makeMeetingDetector();
    meetingAlertCoordinator = makeMeetingAlertCoordinator(recordingStore, meetingDetector);
    if (meetingAlertCoordinator)
        meetingAlertCoordinator->start();
}

void AppDelegate::setupMeetingDetector()
{
    // Returns before the observer is registered, so in test mode a later change of the setting
    // does not start detection either.
    if (isTestMode())
        return;
    // The setting is followed whatever it is now: a mode switched on later
    // starts detection without a restart.
    if (!meetingDetectionSettingObserver) {
        QPointer<AppDelegate> weak(this);
        meetingDetectionSettingObserver = NotificationCenter::shared().observe(
            NotificationNames::meetingDetectionSettingChanged, this, [weak](const Notification&) {
                onNextTurn(weak, [](AppDelegate* d) { d->handleMeetingDetectionSettingChanged(); });
            });
    }
    if (isMeetingModeOff()) {
        systemLog(QStringLiteral("[AppDelegate] Meeting detection disabled in settings, skipping"));
        return;
    }
    // The observer stays registered after this return, so a later change of the setting can still
    // start detection once a store exists.
    if (!recordingStore) {
        systemLog(QStringLiteral("[AppDelegate] ⚠️ setupMeetingDetector called but recordingStore is nil"));
        return;
    }
    buildAndStartMeetingCoordinator();
    systemLog(QStringLiteral("[AppDelegate] ✅ Meeting detection started"));
}

void AppDelegate::handleMeetingDetectionSettingChanged()
{
    if (isMeetingModeOff()) {
        if (meetingAlertCoordinator)
            meetingAlertCoordinator->stop();
        // The null pointer is what allows the branch below to build a new coordinator when the
        // mode is switched on again.
        meetingAlertCoordinator.reset();
        systemLog(QStringLiteral("[AppDelegate] Meeting detection disabled via settings"));
        return;
    }
    // A change that leaves the mode on finds the coordinator in place and keeps it running.
    if (!meetingAlertCoordinator && recordingStore) {
        buildAndStartMeetingCoordinator();
        systemLog(QStringLiteral("[AppDelegate] ✅ Meeting detection re-enabled via settings"));
    }
}

void AppDelegate::setupPermissionObserver()
{
    if (permissionObserver)
        return;
    QPointer<AppDelegate> weak(this);
    permissionObserver = NotificationCenter::shared().observe(
        NotificationNames::permissionRequired, this, [weak](const Notification& notification) {
            // The notification is captured by value because the handler runs after the callback,
            // and the reference it received, have ended.
            onNextTurn(weak, [notification](AppDelegate* d) { d->handlePermissionRequired(notification); });
        });
}

void AppDelegate::handlePermissionRequired(const Notification& notification)
{
    const QVariant type = notification.userInfo.value(QStringLiteral("type"));
    // A missing "type" yields an invalid QVariant, which fails this test like a value of another
    // type; an unknown string passes it but matches no branch below.
    if (type.typeId() != QMetaType::QString)
        return;
    if (type.toString() == QStringLiteral("microphone")) {
        switch (currentMicrophonePermissionStatus()) {
        case PermissionStatus::notDetermined: {
            QPointer<AppDelegate> weak(this);
            TaskHandle::start([weak](CancellationToken) -> QCoro::Task<void> {
                // The inner lambda is the coroutine and takes the pointer as a parameter, which is
                // stored in the coroutine's own frame. A capture would live in the closure object
                // and be lost with it.
                return [](QPointer<AppDelegate> d) -> QCoro::Task<void> {
                    bool granted = false;
                    if (d && d->serviceContainer && d->serviceContainer->permissionService) {
                        // Held in a local because the delegate can be destroyed while the request
                        // is awaited; nothing after the await touches the delegate.
                        auto service = d->serviceContainer->permissionService;
                        granted = co_await service->requestMicrophonePermission();
                    }
                    systemLog(QStringLiteral("[AppDelegate] Microphone permission request result: ") + boolText(granted));
                }(weak);
            });
            break;
        }
        case PermissionStatus::denied:
            // A denied permission is not requested again here; the user is led to the settings
            // instead.
            activateApplication();
            systemLog(QStringLiteral("[AppDelegate] Opening settings in main window"));
            openMainWindowAllRecords();
            NotificationCenter::shared().post(NotificationNames::showSettingsWindow);
            break;
        case PermissionStatus::granted:
            break;
        }
    } else if (type.toString() == QStringLiteral("accessibility")) {
        activateApplication();
        const bool openSettings = runWarningAlert(RecordingText::t(QStringLiteral("app.accessibilityRequired")),
                                                  RecordingText::t(QStringLiteral("app.accessibilityRequiredDesc")),
                                                  RecordingText::t(QStringLiteral("app.openSettings")),
                                                  RecordingText::t(QStringLiteral("common.cancel")));
        // The alert's result is true only for the "open settings" choice, so cancelling changes
        // nothing.
        if (openSettings && serviceContainer && serviceContainer->permissionService)
            serviceContainer->permissionService->openAccessibilityPreferences();
    }
}
