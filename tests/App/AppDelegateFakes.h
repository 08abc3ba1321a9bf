/*
 * Lets tests drive an application delegate without its real windows, hotkeys, permissions or
 * services. The delegate's factory methods are overridden to hand out recorders, which write short
 * texts into the one CallLog the delegate owns, so that a test can check both what was asked and
 * in which order. Plain public fields work the other way: a test sets them beforehand to choose
 * what the delegate is told. Hotkey, permission and telemetry calls are kept in counters and lists
 * of their own instead of the log. Work that is queued needs spin() before its traces can be
 * checked.
 */
#pragma once

#include "App/AppDelegate.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#include "Core/UserDefaults.h"
#include "Features/Recording/RecordingText.h"
#include "Services/MeetingDetection/MeetingAlertCoordinatorProtocol.h"
#include "Services/PendingQueue/PendingTranscriptionManagerProtocol.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowControllerProtocol.h"
#include "UI/FloatingPill/FloatingPillWindowControllerProtocol.h"

#include <QCoreApplication>
#include <QStringList>

// Everything the fakes are asked to do, in order, as short texts.
struct CallLog {
    QStringList calls;
    void add(const QString& call) { calls << call; }
    // Compares whole entries, arguments included: after showHint("Super_R") the entry is
    // "pill.showHint Super_R", so has("pill.showHint") is false. The same holds for count().
    bool has(const QString& call) const { return calls.contains(call); }
    int count(const QString& call) const { return calls.count(call); }
    void clear() { calls.clear(); }
};

class FakePill : public FloatingPillWindowControllerProtocol {
public:
    explicit FakePill(CallLog& log) : log(log) { }
    // Keeps the store and both callbacks, so that a test can play the pointer entering or leaving
    // the pill by calling them itself; nothing here calls them.
    void setUp(std::shared_ptr<RecordingStore> store, HoverChanged hover, RecordingHoverChanged recordingHover) override
    {
        log.add("pill.setUp");
        setUpStore = store;
        onHoverChanged = std::move(hover);
        onRecordingHoverChanged = std::move(recordingHover);
    }
    void show() override { log.add("pill.show"); }
    void hide() override { log.add("pill.hide"); }
    void orderOutPanel() override { log.add("pill.orderOutPanel"); }
    void orderOutNotificationWindow() override { log.add("pill.orderOutNotificationWindow"); }
    void showHint(const QString& hotkey) override { log.add("pill.showHint " + hotkey); }
    void hideHint() override { log.add("pill.hideHint"); }
    void showMeetingBadge() override { log.add("pill.showMeetingBadge"); }
    void hideMeetingBadge() override { log.add("pill.hideMeetingBadge"); }
    // Answers from the field alone. Showing or hiding the badge only writes to the log, so a test
    // that needs a visible badge sets badgeVisible itself.
    bool isMeetingBadgeVisible() const override { return badgeVisible; }
    void cancelMeetingSwitchHideTimer() override { log.add("pill.cancelMeetingSwitchHideTimer"); }
    void showMeetingSwitchPrompt(const QString& key, const QString& icon, double interval) override
    {
        // Numbers are written in their shortest form: an interval of 5.0 ends the entry with "5",
        // one of 2.5 with "2.5". Expected texts must be spelled that way.
        log.add(QStringLiteral("pill.showMeetingSwitchPrompt %1 %2 %3").arg(key, icon).arg(interval));
    }
    void scheduleMeetingSwitchHide(double delay) override { log.add(QStringLiteral("pill.scheduleMeetingSwitchHide %1").arg(delay)); }
    void hideMeetingSwitchPrompt() override { log.add("pill.hideMeetingSwitchPrompt"); }
    void showSavedToHistoryTooltip(const std::optional<QString>& message) override
    {
        // A missing message gets a marker text of its own, so that it can be told from an empty
        // one, which leaves nothing after the space.
        log.add("pill.showSavedToHistoryTooltip " + message.value_or("<none>"));
    }
    void hideSavedToHistoryTooltip() override { log.add("pill.hideSavedToHistoryTooltip"); }
    void showSessionTimeLimitWarning(int seconds) override { log.add(QStringLiteral("pill.showSessionTimeLimitWarning %1").arg(seconds)); }
    void hideSessionTimeLimitWarning() override { log.add("pill.hideSessionTimeLimitWarning"); }
    void updateState(const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff) override
    {
        Q_UNUSED(state);
        // The flag is written as a number, so hands-off ends the entry with 1 and its absence with
        // 0. The visual state is not recorded, so a change in it alone gives an identical entry.
        log.add(QStringLiteral("pill.updateState %1 %2").arg(status.name()).arg(isHandsOff));
    }

    // A reference, not a copy: the log must outlive every call made on this fake.
    CallLog& log;
    bool badgeVisible = false;
    std::shared_ptr<RecordingStore> setUpStore;
    HoverChanged onHoverChanged;
    RecordingHoverChanged onRecordingHoverChanged;
};

class FakeHotkeyService : public HotkeyServiceProtocol {
public:
    bool isRunning() const override { return running; }
    std::function<void()> onHotkeyDown() const override { return down; }
    void setOnHotkeyDown(std::function<void()> cb) override { down = std::move(cb); }
    std::function<void()> onHotkeyUp() const override { return up; }
    void setOnHotkeyUp(std::function<void()> cb) override { up = std::move(cb); }
    // A start counts even when it does not take: with startsRunning false, starts goes up while
    // isRunning() stays false, which plays a hotkey service that could not start.
    void start() override { ++starts; running = startsRunning; }
    void stop() override { ++stops; running = false; }

    bool running = false;
    bool startsRunning = true;
    int starts = 0, stops = 0;
    std::function<void()> down, up;
};

class FakeHandsOff : public HandsOffHotkeyControl {
public:
    void setOnHandsOffModeChanged(std::function<void(bool)> cb) override { handsOff = std::move(cb); }
    bool isHandsOffMode() const override { return handsOffMode; }
    // The toggle is cleared on every call, but the mode and its line only when hands-off was on,
    // so a second reset in a row adds no line. The stored callback is not called; a test that
    // wants the change reported calls handsOff itself.
    void resetToggleState() override
    {
        toggleRecording = false;
        if (handsOffMode) {
            handsOffMode = false;
            lines << "🔄 Hands-off mode deactivated";
        }
    }
    QString displayString() const override { return "Super_R"; }

    std::function<void(bool)> handsOff;
    bool handsOffMode = false;
    // Starts as true so that a test can see that a reset took place.
    bool toggleRecording = true;
    QStringList lines;
};

class FakePermissionService : public PermissionServiceProtocol {
public:
    PermissionStatus checkMicrophonePermission() override { return microphone; }
    // The answer follows the status set beforehand, and asking does not change that status:
    // anything but granted gives false, however often it is asked. The counter shows whether the
    // user would have been prompted.
    QCoro::Task<bool> requestMicrophonePermission() override
    {
        ++microphoneRequests;
        co_return microphone == PermissionStatus::granted;
    }
    bool checkAccessibilityPermission() override { return true; }
    QCoro::Task<bool> requestAccessibilityPermission() override { co_return true; }
    void openAccessibilityPreferences() override { ++accessibilityPanesOpened; }
    void openMicrophonePreferences() override { }
    // A default result, whatever the microphone field says.
    QCoro::Task<PermissionCheckResult> checkAllPermissions() override { co_return PermissionCheckResult {}; }

    PermissionStatus microphone = PermissionStatus::granted;
    int microphoneRequests = 0;
    int accessibilityPanesOpened = 0;
};

class FakeCoordinator : public MeetingAlertCoordinatorProtocol {
public:
    explicit FakeCoordinator(CallLog& log) : log(log) { }
    void start() override { log.add("coordinator.start"); }
    void stop() override { log.add("coordinator.stop"); }
    CallLog& log;
};

class FakePendingQueue : public PendingTranscriptionManagerProtocol {
public:
    explicit FakePendingQueue(CallLog& log) : log(log) { }
    // The model context is ignored, so a null one is fine here.
    void start(ModelContext*) override { log.add("pending.start"); }
    CallLog& log;
};

class FakeLanguageGate : public FirstRecordingLanguageWindowControllerProtocol {
public:
    explicit FakeLanguageGate(CallLog& log) : log(log) { }
    void present() override { log.add("languageGate.present"); }
    CallLog& log;
};

// A delegate (AppDelegate or the shell) whose recording side effects do
// nothing, whose meeting alerts, pending queue, pill and language gate are
// the recorders above, writing to its log, and whose key monitors are mere
// tokens.
template <typename Delegate> class WithRecordedMachinery : public Delegate {
public:
    using Delegate::Delegate;
    // Public for the tests, and shared by reference with each recorder made below, so that entries
    // of the pill, the coordinator, the queue and the gate stand in one common order.
    CallLog log;

protected:
    RecordingStore::SideEffectFunction recordingSideEffects(std::shared_ptr<RecordingSideEffects>) override
    {
        // Ends each side effect at once with no channel, so no follow-up action comes back to the
        // store; its state then moves only by the actions sent to it directly.
        return [](RecordingAction, RecordingState) -> QCoro::Task<std::optional<Channel<RecordingAction>>> {
            co_return std::nullopt;
        };
    }
    std::unique_ptr<MeetingAlertCoordinatorProtocol> makeMeetingAlertCoordinator(
        std::shared_ptr<RecordingStore>, std::shared_ptr<MeetingDetectorServiceProtocol>) override
    {
        return std::make_unique<FakeCoordinator>(log);
    }
    std::unique_ptr<PendingTranscriptionManagerProtocol> makePendingTranscriptionManager(
        std::shared_ptr<TokenStorageProtocol>) override
    {
        return std::make_unique<FakePendingQueue>(log);
    }
    std::unique_ptr<FloatingPillWindowControllerProtocol> makeFloatingPillWindowController() override
    {
        return std::make_unique<FakePill>(log);
    }
    std::unique_ptr<FirstRecordingLanguageWindowControllerProtocol> makeLanguageGateWindowController() override
    {
        return std::make_unique<FakeLanguageGate>(log);
    }
    // Counts up before returning, so the tokens are 1, 2, 3 and so on, and 0 is not the first one
    // given out.
    std::optional<quint64> installKeyDownMonitor(bool) override { return ++monitors; }
    void removeKeyDownMonitor(quint64) override { }

private:
    quint64 monitors = 0;
};

// The delegate with every shell operation and outside service replaced by a
// recorder. Settings live in a private in-memory UserDefaults.
// The delegate's own reactions are under test here, not the recording roads.
class FakeAppDelegate : public WithRecordedMachinery<AppDelegate> {
public:
    FakeAppDelegate()
    {
        // Made here rather than in setupServices(), so that a test can adjust them before the
        // delegate starts and still read their counters after a logout has dropped the container.
        hotkeys = std::make_shared<FakeHotkeyService>();
        permissions = std::make_shared<FakePermissionService>();
    }

    using AppDelegate::applyRecordingStateToUI;
    using AppDelegate::ObservationMemory;
    using AppDelegate::setupEscapeMonitor;
    using AppDelegate::setupHotkeyListener;
    using AppDelegate::startStateObservation;

    std::shared_ptr<FakeHotkeyService> hotkeys;
    std::shared_ptr<FakePermissionService> permissions;
    FakeHandsOff handsOff;
    bool concreteHotkeyService = true;
    bool authenticated = true;
    bool testMode = false;
    bool meetingModeOff = false;
    bool trusted = true;
    bool modelContainer = false;
    bool alertAnswer = true;
    QStringList arguments { "murmelo" };
    // Independent of authenticated: a test of a signed-in user with details sets both.
    std::optional<AuthUser> user;
    // What the delegate's own status query returns. The permission service has a separate
    // microphone field, so a test in which the two must agree sets both.
    PermissionStatus microphoneStatus = PermissionStatus::granted;
    quint64 nextMonitor = 1;
    bool realKeyMonitors = false; // the platform's monitors instead of recorded tokens
    std::vector<std::pair<QString, QVariantMap>> telemetry;

    // The cast holds because makeFloatingPillWindowController() builds a FakePill. The result is
    // null while the delegate has no pill, and the delegate keeps ownership.
    FakePill* pill() const { return static_cast<FakePill*>(floatingPillWindowController.get()); }

protected:
    void setupServices() override
    {
        log.add("setupServices");
        // The container shares the two fakes with this object, so what the delegate does through
        // it shows up in hotkeys and permissions. The other services are null.
        serviceContainer = std::make_shared<ServiceContainer>(nullptr, nullptr, nullptr, permissions, hotkeys, nullptr);
    }
    void ensureDefaultHotkeyMigrated() override { log.add("ensureDefaultHotkeyMigrated"); }
    void ensureFnToRightCmdMigrated() override { log.add("ensureFnToRightCmdMigrated"); }
    void setupStatusItem() override { log.add("setupStatusItem"); }
    void checkPermissionsAfterAuth() override { log.add("checkPermissionsAfterAuth"); }
    void openMainWindowAllRecords() override { log.add("openMainWindow allRecords"); }
    void setStatusBarIcon(const QString& name) override { log.add("icon " + name); }
    void insertStatusMenuHotkeyLine(const QString& hotkey, bool isActive) override
    {
        log.add("menuLine " + hotkey + (isActive ? " ✓" : " ✗"));
    }
    void updateHotkeyMenuItem(const QString& hotkey, bool isActive) override
    {
        log.add(QStringLiteral("updateHotkeyMenuItem %1 %2").arg(hotkey).arg(isActive));
    }
    void updateLaunchAtLoginStatus() override { log.add("updateLaunchAtLoginStatus"); }
    void teardownAfterLogout() override
    {
        // Logged, then reduced to what later code can notice: the store and the container are
        // gone, while the fakes held by this object live on.
        log.add("teardownAfterLogout");
        recordingStore.reset();
        serviceContainer.reset();
    }
    void setPreAuthMenu() override { log.add("setPreAuthMenu"); }
    void orderOutWindow(const QString& identifier) override { log.add("orderOutWindow " + identifier); }
    void showAuthWindow() override { log.add("showAuthWindow"); }
    void activateApplication() override { log.add("activateApplication"); }
    bool runWarningAlert(const QString& message, const QString&, const QString& first, const QString&) override
    {
        // Only the message and the first button reach the log, and the preset alertAnswer is
        // returned at once, so no dialog blocks the test.
        log.add("alert " + message + " / " + first);
        return alertAnswer;
    }
    bool isProcessTrustedForAccessibility() const override { return trusted; }
    std::optional<quint64> installKeyDownMonitor(bool local) override
    {
        // Logged before the choice, so both modes leave the same trace. With recorded tokens, a
        // global and then a local install return 1 and 2, and removing the first logs
        // "monitor.remove 1". realKeyMonitors must keep its value between an install and its
        // removal, as a token means something only to the side that issued it.
        log.add(local ? "monitor.install local" : "monitor.install global");
        if (realKeyMonitors)
            return AppDelegate::installKeyDownMonitor(local);
        return nextMonitor++;
    }
    void removeKeyDownMonitor(quint64 token) override
    {
        log.add(QStringLiteral("monitor.remove %1").arg(token));
        if (realKeyMonitors)
            AppDelegate::removeKeyDownMonitor(token);
    }

    bool isTestMode() const override { return testMode; }
    QStringList processArguments() const override { return arguments; }
    bool isAuthenticated() const override { return authenticated; }
    std::optional<AuthUser> currentUser() const override { return user; }
    QCoro::Task<void> logout() override
    {
        log.add("logout");
        co_return;
    }
    QCoro::Task<void> activateSync(QString email, bool isAnonymous) override
    {
        log.add(QStringLiteral("activateSync %1 %2").arg(email).arg(isAnonymous));
        co_return;
    }
    void deactivateSync() override { log.add("deactivateSync"); }
    QCoro::Task<void> disconnectWebSocket(std::shared_ptr<WebSocketServiceProtocol>) override
    {
        log.add("disconnectWebSocket");
        co_return;
    }
    void startNetworkMonitoring() override { log.add("startNetworkMonitoring"); }
    void startPeriodicErrorUpload() override { log.add("startPeriodicErrorUpload"); }
    // Kept apart from the log with its data, so that events can be checked by field and do not
    // disturb the order of the calls.
    void trackTelemetry(const QString& name, const QVariantMap& data) override { telemetry.emplace_back(name, data); }
    bool isMeetingModeOff() const override { return meetingModeOff; }
    bool settingBool(const QString& key, bool defaultValue) const override
    {
        // A value stored under the key wins, even false over a default of true; the caller's
        // default counts only when the key is absent.
        return UserDefaults::standard().boolIfPresent(key).value_or(defaultValue);
    }
    QString hotkeyRecordingMode() const override { return "hold"; }
    void enforceEnhancedTranscriptionConsent() override { }
    void migrateGlobalSettingsToUserScope() override { log.add("migrateGlobalSettingsToUserScope"); }
    PermissionStatus currentMicrophonePermissionStatus() const override { return microphoneStatus; }
    HandsOffHotkeyControl* handsOffControl() const override
    {
        // The method is const but its caller needs a control it can change, hence the cast. With
        // concreteHotkeyService off it returns null, which plays a hotkey service without
        // hands-off control.
        return concreteHotkeyService ? const_cast<FakeHandsOff*>(&handsOff) : nullptr;
    }
    bool hasModelContainer() const override { return modelContainer; }
    void cleanupStaleRecordings() override { log.add("cleanupStaleRecordings"); }
    void seedTestDataIfNeeded() override { log.add("seedTestDataIfNeeded"); }
    std::unique_ptr<MeetingAlertCoordinatorProtocol> makeMeetingAlertCoordinator(
        std::shared_ptr<RecordingStore>, std::shared_ptr<MeetingDetectorServiceProtocol>) override
    {
        // Overridden again only to log the creation itself, so that a test can tell a coordinator
        // that was made from one that was also started.
        log.add("makeMeetingAlertCoordinator");
        return std::make_unique<FakeCoordinator>(log);
    }
};

// Runs the event loop a few turns, so that a chain of queued calls, each posting the next, can
// play out. It does not wait: a timer whose delay has not yet passed stays pending, and a longer
// chain needs more turns.
inline void spin(int turns = 8)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
}
