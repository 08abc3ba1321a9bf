/*
 * Drives a fake app delegate through sign-in, hotkeys, Escape presses, notifications and settings
 * changes, and compares what it did with the text log, telemetry and recording store it leaves
 * behind. The fixture replaces the process-wide defaults, clock and text lookup with its own, so
 * each test starts from a known state. A typical test adjusts flags on the delegate, calls
 * signedIn(), triggers something, calls spin() and compares the log. Where spin() stands matters:
 * a check before it covers what happens inside the call itself, a check after it covers work that
 * was queued for a later turn.
 */
#include "AppDelegateFakes.h"

#include "Async/Clock.h"
#include "Core/NotificationNames.h"

#include <QKeyEvent>
#include <QWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Status = RecordingState::Status;

// Flags that shape the set-up, such as concreteHotkeyService or realKeyMonitors, have to be
// changed on the delegate before signedIn() is called; afterwards the wiring has already been
// done.
class AppDelegateRecordingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        // Returning the key itself makes log entries independent of any translation: the prompt
        // shows up as "pill.switchToMeeting", the alert button as "app.openSettings".
        RecordingText::setLookup([](const QString& key) -> QString { return key; });
    }
    void TearDown() override
    {
        // The delegate goes first, while the clock and defaults it works with are still installed,
        // and spin() then lets work it had queued run out. Only after that are the shared hooks
        // cleared. They must not stay set, because they point to fixture members that die with
        // this test.
        delegate.reset();
        spin();
        RecordingText::setLookup({});
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    // Signs in, lets the queued part of the set-up finish and empties the log, so that a test sees
    // only the calls it causes. Other counters keep what the set-up added: the microphone request
    // made at sign-in is still counted later.
    FakeAppDelegate& signedIn()
    {
        delegate->setupAfterAuth();
        spin();
        delegate->log.clear();
        return *delegate;
    }
    // Puts the store into a status through its own actions.
    void bringTo(const Status& status)
    {
        auto& store = *delegate->recordingStore;
        // Starting from a reset makes the result independent of the status before, so the helper
        // can be called repeatedly in a loop.
        store.send(RecordingAction::reset());
        switch (status.kind()) {
        case Status::Kind::idle: break;
        case Status::Kind::connecting: store.send(RecordingAction::startRecording()); break;
        case Status::Kind::recording:
            store.send(RecordingAction::startRecording());
            store.send(RecordingAction::sessionStarted("s", false, std::nullopt));
            break;
        case Status::Kind::recordingOffline:
            store.send(RecordingAction::startRecording());
            // Losing the connection while the store is still connecting is enough to reach
            // recordingOffline; no session has to start first.
            store.send(RecordingAction::connectionLost("e", ""));
            break;
        case Status::Kind::processing:
            store.send(RecordingAction::startRecording());
            store.send(RecordingAction::stopRecording());
            break;
        case Status::Kind::error: store.send(RecordingAction::recordingFailed(*status.error())); break;
        }
        // A fatal assertion leaves only this helper, not the calling test, which goes on with the
        // wrong status. A failure reported here therefore explains failures that follow it.
        ASSERT_EQ(store.state().status, status);
    }
    void setPillSetting(bool on) { defaults.setValue("showFloatingPill", on); }

    // The delegate is declared last, so it is built after the defaults and the clock and would be
    // destroyed before them. It is also built before SetUp() runs, as member initialisers belong
    // to the fixture's constructor.
    UserDefaults defaults { QString() };
    TestClock clock;
    std::unique_ptr<FakeAppDelegate> delegate = std::make_unique<FakeAppDelegate>();
};

// One status for each kind that bringTo() can produce. A new kind needs an entry here and a case
// there, or the Escape test passes it by.
const std::vector<Status> allStatuses = { Status::idle(),
                                          Status::connecting(),
                                          Status::recording(),
                                          Status::recordingOffline(),
                                          Status::processing(),
                                          Status::error(RecordingError::cancelled()) };

TEST_F(AppDelegateRecordingTest, SetupAfterAuthRunsOnceInOrderAndOnlyWithASession)
{
    // Without a session the call has to return before doing anything: no log entry and no store.
    // The same delegate can then be set up properly, so a refused attempt must not count as the
    // one set-up.
    delegate->authenticated = false;
    delegate->setupAfterAuth();
    EXPECT_TRUE(delegate->log.calls.isEmpty());
    EXPECT_FALSE(delegate->recordingStore);

    delegate->authenticated = true;
    // Seeding test data and starting the pending work both need a model container, and seeding is
    // also requested by its argument. All are given here so that the full sequence appears.
    delegate->modelContainer = true;
    delegate->arguments << "--seed-data";
    delegate->user = AppDelegate::AuthUser { QString("a@b.c"), false };
    delegate->setupAfterAuth();
    ASSERT_TRUE(delegate->recordingStore);
    const QStringList expectedOrder = { "migrateGlobalSettingsToUserScope", "setupServices", "ensureDefaultHotkeyMigrated",
                                        "ensureFnToRightCmdMigrated", "setupStatusItem", "pill.setUp", "pill.show",
                                        "updateLaunchAtLoginStatus", "makeMeetingAlertCoordinator", "coordinator.start",
                                        "menuLine Super_R ✓", "startNetworkMonitoring",
                                        "cleanupStaleRecordings", "seedTestDataIfNeeded", "pending.start",
                                        "checkPermissionsAfterAuth" };
    // The log holds further calls, so it is filtered down to the expected ones before comparing.
    // This checks their relative order and that none is missing or doubled, while calls outside
    // the list may come in between.
    QStringList seen;
    for (const auto& call : delegate->log.calls)
        if (expectedOrder.contains(call))
            seen << call;
    EXPECT_EQ(seen, expectedOrder);
    EXPECT_FALSE(delegate->log.has("activateSync a@b.c 0")); // not before the main thread is free
    spin();
    EXPECT_TRUE(delegate->log.has("activateSync a@b.c 0"));
    EXPECT_TRUE(delegate->log.has("startPeriodicErrorUpload"));
    // The second set-up further down must not start the service again or replace the store, as
    // observers and the pill are tied to the first one.
    EXPECT_EQ(delegate->hotkeys->starts, 1);
    // Started by the user: the first set-up shows the main window.
    EXPECT_TRUE(delegate->log.has("openMainWindow allRecords"));

    auto store = delegate->recordingStore;
    delegate->log.clear();
    delegate->setupAfterAuth();
    EXPECT_TRUE(delegate->log.calls.isEmpty());
    EXPECT_EQ(delegate->recordingStore, store);
}

TEST_F(AppDelegateRecordingTest, TestModeRunsWithoutSessionAndUserWithoutEmailLeavesSyncAlone)
{
    // Test mode stands in for the missing session: the set-up runs although authenticated is
    // false.
    delegate->authenticated = false;
    delegate->testMode = true;
    delegate->user = AppDelegate::AuthUser { std::nullopt, true };
    delegate->arguments << "--seed-data";
    delegate->setupAfterAuth();
    spin();
    EXPECT_TRUE(delegate->recordingStore);
    EXPECT_TRUE(delegate->log.has("openMainWindow allRecords"));
    EXPECT_FALSE(delegate->log.has("seedTestDataIfNeeded")); // no model container
    EXPECT_FALSE(delegate->log.has("pending.start"));
    EXPECT_FALSE(delegate->log.has("makeMeetingAlertCoordinator")); // no detection in test mode
    EXPECT_EQ(delegate->permissions->microphoneRequests, 0);
    // Sync is activated by email, so a user without one must not trigger it, whatever the
    // arguments in the entry would be; hence the check on the prefix only.
    for (const auto& call : delegate->log.calls)
        EXPECT_FALSE(call.startsWith("activateSync"));

    // Completing the test onboarding once set up closes its window and changes nothing else.
    delegate->log.clear();
    delegate->completeTestOnboarding();
    EXPECT_EQ(delegate->log.calls, QStringList { "orderOutWindow test-auth" });
    EXPECT_TRUE(defaults.boolValue("onboardingCompleted"));
}

TEST_F(AppDelegateRecordingTest, PillSetupFollowsTheSettingAndHoverCallbacks)
{
    // Switching the setting off suppresses only the showing. The pill is still built and given the
    // store, since a recording or a hint can bring it up later.
    setPillSetting(false);
    delegate->setupAfterAuth();
    ASSERT_TRUE(delegate->pill());
    EXPECT_EQ(delegate->pill()->setUpStore, delegate->recordingStore);
    EXPECT_TRUE(delegate->log.has("pill.setUp"));
    EXPECT_FALSE(delegate->log.has("pill.show"));

    auto* pill = delegate->pill();
    delegate->log.clear();
    // The five calls yield six log entries. Entering the recording area first cancels a pending
    // hide, then shows the switch prompt, but only if the meeting badge is not visible: with the
    // badge, the cancel is the sole entry. Leaving the area schedules the hide again.
    pill->onHoverChanged(true, "K");
    pill->onHoverChanged(false, "K");
    pill->badgeVisible = true;
    pill->onRecordingHoverChanged(true);
    pill->badgeVisible = false;
    pill->onRecordingHoverChanged(true);
    pill->onRecordingHoverChanged(false);
    EXPECT_EQ(delegate->log.calls,
              (QStringList { "pill.showHint K", "pill.hideHint", "pill.cancelMeetingSwitchHideTimer",
                             "pill.cancelMeetingSwitchHideTimer",
                             "pill.showMeetingSwitchPrompt pill.switchToMeeting person.2.wave.2 120",
                             "pill.scheduleMeetingSwitchHide 2" }));
}

TEST_F(AppDelegateRecordingTest, HotkeyPressAndReleaseByStatus)
{
    auto& d = signedIn();
    // The store and the icon change inside the handler, so both are checked before spin();
    // telemetry is queued and comes later.
    d.hotkeys->down();
    EXPECT_EQ(d.recordingStore->state().status, Status::connecting());
    EXPECT_TRUE(d.log.has("icon mic.circle.fill"));
    EXPECT_TRUE(d.telemetry.empty()); // recorded after the handler returned
    spin();
    // Fatal, because front() on an empty vector below would be undefined behaviour.
    ASSERT_FALSE(d.telemetry.empty());
    EXPECT_EQ(d.telemetry.front().first, "hotkey.start");
    EXPECT_EQ(d.telemetry.front().second.value("mode").toString(), "hold");
    EXPECT_EQ(d.telemetry.front().second.value("hotkey").toString(), "Super_R");

    // A key release in a given status. The text is the status that the hotkey.stop event has to
    // carry; no value means that no event may be sent.
    struct Row {
        Status status;
        std::optional<QString> reported;
    };
    // An offline recording is reported as plain "recording". Idle and error have nothing to stop,
    // so their releases stay out of telemetry.
    const std::vector<Row> rows = { { Status::idle(), std::nullopt },
                                    { Status::error(RecordingError::cancelled()), std::nullopt },
                                    { Status::connecting(), QString("connecting") },
                                    { Status::recording(), QString("recording") },
                                    { Status::recordingOffline(), QString("recording") },
                                    { Status::processing(), QString("processing") } };
    for (const auto& row : rows) {
        bringTo(row.status);
        // Reaching the status queues work of its own. It has to run before telemetry and log are
        // cleared, or its entries would be taken for effects of the release.
        spin();
        d.telemetry.clear();
        d.log.clear();
        d.handsOff.handsOffMode = true;
        d.handsOff.toggleRecording = true;
        d.hotkeys->up();
        const bool stopped = !(d.recordingStore->state().status == row.status);
        // Being reported and being stopped are separate: the status may change only where the row
        // is reported and the status is recording-like. For the others the release must leave the
        // store as it was.
        EXPECT_EQ(stopped, row.reported && row.status.isRecordingLike()) << row.status.name().toStdString();
        // Both flags are reset on release in each row, even where no recording was stopped, so
        // that no stale hands-off mode carries over to the next press.
        EXPECT_FALSE(d.handsOff.toggleRecording);
        EXPECT_FALSE(d.handsOff.handsOffMode);
        EXPECT_EQ(d.handsOff.lines.last(), "🔄 Hands-off mode deactivated");
        EXPECT_EQ(d.log.calls.last(), "icon mic.circle");
        spin();
        if (row.reported) {
            ASSERT_EQ(d.telemetry.size(), 1u) << row.status.name().toStdString();
            EXPECT_EQ(d.telemetry[0].first, "hotkey.stop");
            EXPECT_EQ(d.telemetry[0].second.value("status").toString(), *row.reported);
            EXPECT_EQ(d.telemetry[0].second.value("action").toString(), "stop");
            EXPECT_FALSE(d.telemetry[0].second.value("hands_off_active").toBool()); // read after the reset
        } else {
            EXPECT_TRUE(d.telemetry.empty());
        }
    }

    bringTo(Status::idle());
    // Calls the callback that the delegate installed during set-up, as the hotkey service would on
    // entering hands-off mode. It has to end up in the store's state.
    d.handsOff.handsOff(true);
    EXPECT_TRUE(d.recordingStore->state().isHandsOff);
}

TEST_F(AppDelegateRecordingTest, OtherHotkeyServicesGetNoHandsOffWiring)
{
    // Decided before sign-in, since the callback is installed during set-up. Without the concrete
    // service no callback is set, telemetry falls back to a fixed hotkey text and reports
    // hands-off as inactive, and a release leaves the flags alone.
    delegate->concreteHotkeyService = false;
    auto& d = signedIn();
    EXPECT_FALSE(d.handsOff.handsOff);
    d.hotkeys->down();
    spin();
    ASSERT_EQ(d.telemetry.size(), 1u);
    EXPECT_EQ(d.telemetry[0].second.value("hotkey").toString(), "⌃⇧D");
    EXPECT_FALSE(d.telemetry[0].second.value("hands_off_active").toBool());
    d.handsOff.toggleRecording = true;
    d.hotkeys->up();
    EXPECT_TRUE(d.handsOff.toggleRecording); // untouched
}

TEST_F(AppDelegateRecordingTest, HotkeysAfterSignOutOnlyLog)
{
    auto& d = signedIn();
    // Only the store is taken away; the hotkey callbacks stay connected. Each of them therefore
    // has to cope with a missing store and return before touching icon, telemetry or flags.
    d.recordingStore.reset();
    d.handsOff.toggleRecording = true;
    d.hotkeys->down();
    d.hotkeys->up();
    d.handsOff.handsOff(true);
    spin();
    EXPECT_TRUE(d.log.calls.isEmpty()); // no icon change
    EXPECT_TRUE(d.telemetry.empty());
    EXPECT_TRUE(d.handsOff.toggleRecording); // flags untouched
}

TEST_F(AppDelegateRecordingTest, ServiceThatDidNotStartGetsTheAccessibilityPoll)
{
    // Service and permission both fail at sign-in, which is what makes the delegate start polling.
    // With the Escape setting on, the set-up also installs the first pair of monitors.
    delegate->hotkeys->startsRunning = false;
    delegate->trusted = false;
    defaults.setValue("cancelRecordingOnEscape", true);
    auto& d = signedIn();
    ASSERT_TRUE(d.accessibilityPollTask);
    // A copy of the handle is kept, as it still reports on this task whatever the delegate does
    // with its own member afterwards.
    auto first = *d.accessibilityPollTask;
    // The first interval passes with the permission still missing, so the poll must go on. It may
    // end only after the second one, when permission has been given.
    clock.advance(500ms);
    spin();
    EXPECT_FALSE(first.isFinished());
    d.hotkeys->startsRunning = true;
    d.trusted = true;
    clock.advance(500ms);
    spin();
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(d.log.has("updateHotkeyMenuItem Super_R 1"));
    // Once trusted, the service is stopped and the monitors are replaced. Identifiers count
    // upwards: pair 1 and 2 from sign-in is removed, and the delegate then holds 3 and 4.
    EXPECT_EQ(d.hotkeys->stops, 1);
    EXPECT_TRUE(d.log.has("monitor.remove 1"));
    EXPECT_TRUE(d.log.has("monitor.remove 2"));
    EXPECT_EQ(d.escapeMonitor, 3u);
    EXPECT_EQ(d.localEscapeMonitor, 4u);
}

TEST_F(AppDelegateRecordingTest, EscapeCancelsOnlyWhileBusyAndOnlyTheLocalMonitorConsumes)
{
    auto& d = signedIn();
    EXPECT_FALSE(d.escapeMonitor); // the setting is off by default
    defaults.setValue("cancelRecordingOnEscape", true);
    d.setupEscapeMonitor();
    EXPECT_TRUE(d.escapeMonitor && d.localEscapeMonitor);

    for (const auto& status : allStatuses) {
        for (bool local : { false, true }) {
            // Set anew for each monitor, because the Escape press of the previous pass may have
            // cancelled the run.
            bringTo(status);
            // Any other key must neither be consumed nor change the status, even during a
            // recording.
            EXPECT_FALSE(d.handleEscapeKeyDown(12, local));
            EXPECT_EQ(d.recordingStore->state().status, status);
            const bool consumed = d.handleEscapeKeyDown(AppDelegate::escapeKeyCode, local);
            const bool busy = status.isRecordingLike() || status.kind() == Status::Kind::processing;
            // Cancelling and consuming differ: either monitor cancels a busy run, but only the
            // local one can keep the press from going further. While nothing is running the press
            // passes through, and an error status stays in place.
            EXPECT_EQ(consumed, busy && local) << status.name().toStdString();
            EXPECT_EQ(d.recordingStore->state().status, busy ? Status::idle() : status);
        }
    }
}

// A widget of this application that records the key presses it receives.
class KeyTarget : public QWidget {
public:
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys << event->key(); }
};

TEST_F(AppDelegateRecordingTest, EscapeThroughTheApplicationEventFilterCancelsAndIsConsumed)
{
    defaults.setValue("cancelRecordingOnEscape", true);
    // Makes the set-up install real monitors, so that the press travels through Qt's application
    // event filter instead of being handed to handleEscapeKeyDown() directly.
    delegate->realKeyMonitors = true;
    auto& d = signedIn();
    ASSERT_TRUE(d.localEscapeMonitor);
    KeyTarget target;
    auto press = [&](int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        // sendEvent() delivers at once and passes the application's event filters before the
        // widget. The effect can be checked right after the press without spin(), and the event
        // may live on the stack.
        QCoreApplication::sendEvent(&target, &event);
    };

    bringTo(Status::recording());
    press(Qt::Key_A);
    EXPECT_EQ(d.recordingStore->state().status, Status::recording());
    press(Qt::Key_Escape);
    EXPECT_EQ(d.recordingStore->state().status, Status::idle());
    EXPECT_EQ(target.keys, QList<int> { Qt::Key_A }); // the cancelling press is consumed

    press(Qt::Key_Escape); // idle: the press reaches the widget
    EXPECT_EQ(target.keys, (QList<int> { Qt::Key_A, Qt::Key_Escape }));

    // Removed monitors see nothing.
    d.resetEscapeMonitors();
    // The reset reads the setting: while it is on, monitors are there again afterwards, and once
    // it is off the old ones go and no new ones come.
    defaults.setValue("cancelRecordingOnEscape", false);
    d.resetEscapeMonitors();
    EXPECT_FALSE(d.localEscapeMonitor);
    bringTo(Status::recording());
    press(Qt::Key_Escape);
    EXPECT_EQ(d.recordingStore->state().status, Status::recording());
}

// Holds: a press the window system sends to this application reaches both
// monitors, in either order, with one time: it cancels once, and is consumed
// where it reaches the application. Another press (another time) cancels
// anew, and so does every press whose time is unknown (0).
TEST_F(AppDelegateRecordingTest, OnePressSeenByBothMonitorsCancelsOnceAndEveryOtherPressCancelsAgain)
{
    defaults.setValue("cancelRecordingOnEscape", true);
    auto& d = signedIn();
    // One arrival of a press at one of the two monitors: local means the event filter, otherwise
    // the listener. cancels states whether this arrival, and not an earlier one of the same press,
    // has to end the run.
    struct Sighting {
        bool local;
        quint64 time;
        bool cancels;
    };
    struct Row {
        const char* name;
        std::vector<Sighting> sightings;
    };
    // In the first row the listener sees time 1000 and cancels; the filter then sees 1000 again
    // and leaves the new run in processing. All rows share one delegate, so times are not reused
    // between them: a known time left over from the row before could be taken for a press already
    // handled.
    const std::vector<Row> rows {
        {"listener first", {{false, 1000, true}, {true, 1000, false}}},
        {"event filter first", {{true, 2000, true}, {false, 2000, false}}},
        {"a second press", {{false, 3000, true}, {true, 3000, false}, {true, 3100, true}, {false, 3100, false}}},
        {"times unknown", {{false, 0, true}, {true, 0, true}}},
        {"another application's presses", {{false, 4000, true}, {false, 4100, true}}},
    };
    for (const Row& row : rows) {
        for (const Sighting& seen : row.sightings) {
            // Each sighting finds a busy run: only the press decides.
            bringTo(Status::processing());
            const bool consumed = d.handleEscapeKeyDown(AppDelegate::escapeKeyCode, seen.local, seen.time);
            EXPECT_EQ(d.recordingStore->state().status, seen.cancels ? Status::idle() : Status::processing())
                << row.name << " at " << seen.time << (seen.local ? " (event filter)" : " (listener)");
            // Consumption does not depend on cancelling. The second sighting of a press cancels
            // nothing, yet the event filter still has to swallow it, or the widget would receive
            // half of a press that was already used.
            EXPECT_EQ(consumed, seen.local) << row.name << " at " << seen.time;
        }
    }
    bringTo(Status::idle());
}

TEST_F(AppDelegateRecordingTest, ObservationAppliesOnlyRealChangesAndTheLastStateOfATurn)
{
    // With the pill switched off, each pill.show or pill.hide below follows from the recording
    // state or the hint and not from the setting.
    setPillSetting(false);
    auto& d = signedIn();
    auto& store = *d.recordingStore;

    // The level belongs to the state but not to what the observation compares, so frequent level
    // updates must not reach the menu bar or the pill.
    store.send(RecordingAction::audioLevelUpdated(0.4f));
    spin();
    EXPECT_TRUE(d.log.calls.isEmpty());

    store.send(RecordingAction::startRecording());
    // Both actions fall into one turn. The observer sees only the last state, so there is one
    // update for recording and none for connecting.
    store.send(RecordingAction::sessionStarted("s", false, std::nullopt));
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "icon mic.circle.fill", "pill.updateState recording 0", "pill.show" }));
    EXPECT_EQ(d.menuBarIcon, "mic.circle.fill");

    d.log.clear();
    // The status stays the same here; the changed hands-off flag alone triggers the update,
    // visible as the trailing 1. Stopping sets it back to 0.
    store.send(RecordingAction::setHandsOff(true));
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "icon mic.circle.fill", "pill.updateState recording 1", "pill.show" }));

    d.log.clear();
    store.send(RecordingAction::stopRecording());
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "icon mic.circle.fill", "pill.updateState processing 0",
                                          "pill.hideMeetingBadge", "pill.show" }));

    d.log.clear();
    store.send(RecordingAction::showSavedToHistory());
    store.send(RecordingAction::recordingCompleted());
    spin();
    // Completion builds a fresh state: the hint is gone again by the end of the turn.
    EXPECT_EQ(d.log.calls, (QStringList { "icon mic.circle", "pill.updateState idle 0", "pill.hideMeetingBadge",
                                          "pill.hide" }));

    d.log.clear();
    // Now the hint stands alone in an idle state. It brings up the pill although the setting is
    // off, and hiding the hint takes the pill away again, without an icon update as the status did
    // not change.
    store.send(RecordingAction::showSavedToHistory());
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "pill.show", "pill.showSavedToHistoryTooltip <none>" }));
    d.log.clear();
    store.send(RecordingAction::hideSavedToHistory());
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "pill.hideSavedToHistoryTooltip", "pill.hide" }));

    d.log.clear();
    store.send(RecordingAction::transcriptionError("x"));
    spin();
    EXPECT_EQ(d.menuBarIcon, "mic.badge.xmark");
    EXPECT_TRUE(d.log.has("pill.hide"));
}

TEST_F(AppDelegateRecordingTest, CountdownDecisions)
{
    auto& d = signedIn();
    // One call of applyRecordingStateToUI(): flag, level and remaining time describe the new
    // state, lastBefore whether a warning was already shown. call is the single log entry
    // expected, lastAfter what the memory must hold for the next state.
    struct Row {
        bool flag;
        std::optional<QString> level;
        std::optional<qint64> remaining;
        bool lastBefore;
        std::optional<QString> call; // none: no pill call
        bool lastAfter;
    };
    // A warning is due if the flag is set or an urgent level comes with a remaining time. Whole
    // seconds are shown, cut off and at least 1: 12345 gives 12, 1500 gives 1, and 0 or -4000 also
    // give 1. Without an urgent time the text says 300. A warning already shown is not repeated,
    // and one no longer due is hidden once.
    const std::vector<Row> rows = {
        { true, "urgent", 5000, true, std::nullopt, true },
        { true, "urgent", 12'345, false, QString("pill.showSessionTimeLimitWarning 12"), true },
        { true, "urgent", 1'500, false, QString("pill.showSessionTimeLimitWarning 1"), true },
        { true, "soft", 12'345, false, QString("pill.showSessionTimeLimitWarning 300"), true },
        { true, "urgent", std::nullopt, false, QString("pill.showSessionTimeLimitWarning 300"), true },
        { false, "urgent", 0, false, QString("pill.showSessionTimeLimitWarning 1"), true },
        { false, "urgent", -4000, false, QString("pill.showSessionTimeLimitWarning 1"), true },
        { false, "urgent", 9000, true, std::nullopt, true },
        { false, "urgent", std::nullopt, true, QString("pill.hideSessionTimeLimitWarning"), false },
        { false, "urgent", std::nullopt, false, std::nullopt, false },
        { false, "soft", 9000, true, QString("pill.hideSessionTimeLimitWarning"), false },
        { false, std::nullopt, std::nullopt, false, std::nullopt, false },
    };
    for (const auto& row : rows) {
        RecordingState state;
        state.sessionTimeLimitWarning = row.flag;
        state.durationWarningLevel = row.level;
        state.durationWarningRemainingMs = row.remaining;
        FakeAppDelegate::ObservationMemory memory;
        // Status and hands-off flag are remembered as unchanged, which keeps icon and pill updates
        // out of the log and leaves the warning as the only difference.
        memory.lastStatus = state.status;
        memory.lastHandsOff = false;
        memory.lastSessionTimeLimitWarning = row.lastBefore;
        d.log.clear();
        d.applyRecordingStateToUI(state, memory);
        if (row.call)
            EXPECT_EQ(d.log.calls, QStringList { *row.call });
        else
            EXPECT_TRUE(d.log.calls.isEmpty());
        EXPECT_EQ(memory.lastSessionTimeLimitWarning, row.lastAfter);
    }
}

TEST_F(AppDelegateRecordingTest, ObservationEndsWhenCancelledOrWhenTheStoreGoesAway)
{
    auto& d = signedIn();
    ASSERT_TRUE(d.stateObservationTask);
    auto loop = *d.stateObservationTask;
    EXPECT_FALSE(loop.isFinished());
    // Cancelling takes effect only when the loop gets its turn, so the task is checked after
    // spin().
    loop.cancel();
    spin();
    EXPECT_TRUE(loop.isFinished());

    // Started again for the second way to end. The loop must not own the store: once pill and
    // delegate have let go, it has to notice and finish without being cancelled.
    d.startStateObservation();
    auto second = *d.stateObservationTask;
    spin();
    EXPECT_FALSE(second.isFinished());
    d.pill()->setUpStore.reset(); // the pill's view holds the store as well
    d.recordingStore.reset();
    spin();
    EXPECT_TRUE(second.isFinished());
}

TEST_F(AppDelegateRecordingTest, RecordingNotifications)
{
    auto& d = signedIn();
    d.registerRecordingNotificationHandlers();
    auto& center = NotificationCenter::shared();

    // Without any info the post counts as capture being off and hides the badge; the following one
    // says active and shows it. The handlers act during post(), so no spin() is needed before
    // comparing.
    center.post(NotificationNames::systemAudioCaptureChanged);
    center.post(NotificationNames::systemAudioCaptureChanged,
                NotificationNames::systemAudioCaptureChangedInfo(true, "meeting_mode_state_active", "run"));
    center.post(NotificationNames::meetingSwitchSuggested);
    center.post(NotificationNames::meetingSwitchWithdrawn);
    EXPECT_EQ(d.log.calls,
        (QStringList {"pill.hideMeetingBadge", "pill.showMeetingBadge",
            "pill.showMeetingSwitchPrompt pill.meetingQuestion mic.fill 120", "pill.hideMeetingSwitchPrompt"}));

    d.recordingStore->send(RecordingAction::showSessionTimeLimitWarning());
    center.post(NotificationNames::sessionWarningDismissedByUser);
    EXPECT_FALSE(d.recordingStore->state().sessionTimeLimitWarning);

    // With the pill switched off, hiding the tooltip hides the pill even while recording.
    setPillSetting(false);
    // Lets the settings observer react to the change now, so that its own calls do not mix with
    // those of the notification below.
    spin();
    bringTo(Status::recording());
    d.recordingStore->send(RecordingAction::showSavedToHistory());
    d.log.clear();
    center.post(hideSavedToHistoryTooltipNotification);
    // Only the first six entries are compared; these have to come in this order, and whatever
    // follows them is left open.
    EXPECT_EQ(d.log.calls.mid(0, 6),
              (QStringList { "pill.hideSavedToHistoryTooltip", "pill.orderOutPanel", "pill.hideHint",
                             "pill.hideMeetingBadge", "pill.hideSessionTimeLimitWarning",
                             "pill.orderOutNotificationWindow" }));
    EXPECT_FALSE(d.recordingStore->state().savedToHistoryHintVisible);

    // The mode is already off, so the reset clears the toggle flag but writes no deactivation
    // line, unlike the key release that found the mode on.
    d.handsOff.handsOffMode = false;
    d.handsOff.toggleRecording = true;
    center.post("RealTimeRecordingStopped");
    EXPECT_FALSE(d.handsOff.toggleRecording);
    EXPECT_TRUE(d.handsOff.lines.isEmpty());

    // The notification centre is shared by the whole process. Handlers left registered would
    // outlive this delegate and be called by posts in later tests.
    d.unregisterRecordingNotificationHandlers();
}

TEST_F(AppDelegateRecordingTest, ForcedLogoutThenUserChangeWithoutContainer)
{
    auto& d = signedIn();
    d.registerRecordingNotificationHandlers();
    NotificationCenter::shared().post(NotificationNames::authRequired);
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    // Both posts only queue their work. It must then run in posting order, with the logout
    // complete before the user change is handled; that one finds no session left and so
    // deactivates sync.
    EXPECT_TRUE(d.log.calls.isEmpty());
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "logout", "teardownAfterLogout", "setPreAuthMenu", "showAuthWindow",
                                          "migrateGlobalSettingsToUserScope", "deactivateSync" }));

    d.log.clear();
    // The logout tore the session down, so the set-up runs in full again. With a live session a
    // user change disconnects the socket, rebuilds the status item and activates sync; the
    // trailing 1 is the second field of the AuthUser.
    d.setupAfterAuth();
    spin();
    d.log.clear();
    d.user = AppDelegate::AuthUser { QString("x@y.z"), true };
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "disconnectWebSocket", "migrateGlobalSettingsToUserScope", "setupStatusItem",
                                          "activateSync x@y.z 1" }));
    d.unregisterRecordingNotificationHandlers();
}

TEST_F(AppDelegateRecordingTest, SettingsObserverSparesActiveRecordings)
{
    auto& d = signedIn();
    bringTo(Status::recording());
    spin();
    d.log.clear();
    // Switching the pill off during a recording must not take it from the screen, but the rest of
    // the observer's work still happens.
    setPillSetting(false);
    spin();
    EXPECT_FALSE(d.log.has("pill.orderOutPanel"));
    EXPECT_TRUE(d.log.has("updateLaunchAtLoginStatus"));

    bringTo(Status::idle());
    spin();
    d.log.clear();
    // A write to any key wakes the observer. The pill setting is still off and the store is idle
    // by now, so the hiding spared during the recording is made up for.
    defaults.setValue("unrelated", 1);
    spin();
    EXPECT_TRUE(d.log.has("pill.orderOutPanel"));
    EXPECT_TRUE(d.log.has("pill.orderOutNotificationWindow"));

    d.log.clear();
    bringTo(Status::recording());
    setPillSetting(true);
    spin();
    EXPECT_TRUE(d.log.has("pill.show"));
}

TEST_F(AppDelegateRecordingTest, PermissionRequestsAndLanguageGate)
{
    auto& d = signedIn();
    auto& center = NotificationCenter::shared();
    // A type that is not text must be ignored without a call.
    center.post(NotificationNames::permissionRequired, { { "type", 5 } });
    center.post(NotificationNames::permissionRequired, { { "type", "microphone" } }); // granted: nothing
    spin();
    EXPECT_TRUE(d.log.calls.isEmpty());

    int settingsRequests = 0;
    // Showing the settings goes out as another notification and leaves no log entry, so a separate
    // observer counts it. It captures a local variable by reference and is removed by its token
    // before the test ends.
    const auto token = center.observe(NotificationNames::showSettingsWindow, nullptr,
                                      [&](const Notification&) { ++settingsRequests; });
    d.microphoneStatus = PermissionStatus::denied;
    center.post(NotificationNames::permissionRequired, { { "type", "microphone" } });
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "activateApplication", "openMainWindow allRecords" }));
    EXPECT_EQ(settingsRequests, 1);
    center.removeObserver(token);

    // A permission not asked for yet leads to the system request, whereas a denied one leads the
    // user to the settings, as asking again would not help.
    d.microphoneStatus = PermissionStatus::notDetermined;
    center.post(NotificationNames::permissionRequired, { { "type", "microphone" } });
    spin();
    EXPECT_EQ(d.permissions->microphoneRequests, 2); // one at sign-in, one now

    d.log.clear();
    center.post(NotificationNames::permissionRequired, { { "type", "accessibility" } });
    spin();
    EXPECT_TRUE(d.log.has("alert app.accessibilityRequired / app.openSettings"));
    EXPECT_EQ(d.permissions->accessibilityPanesOpened, 1);
    // The alert is now declined: it may appear again, but the count of opened panes has to stay at
    // 1.
    d.alertAnswer = false;
    center.post(NotificationNames::permissionRequired, { { "type", "accessibility" } });
    spin();
    EXPECT_EQ(d.permissions->accessibilityPanesOpened, 1);

    d.log.clear();
    center.post(NotificationNames::firstRecordingLanguageGateRequested);
    spin();
    EXPECT_EQ(d.log.calls, QStringList { "languageGate.present" });
}

TEST_F(AppDelegateRecordingTest, MeetingDetectionFollowsTheMeetingModeSetting)
{
    auto& d = signedIn();
    ASSERT_TRUE(d.meetingAlertCoordinator);
    auto& center = NotificationCenter::shared();
    // The notification only says that the setting may have changed. The handler compares it with
    // what is running, so a repeated post must not start a second coordinator.
    center.post(NotificationNames::meetingDetectionSettingChanged);
    spin();
    EXPECT_TRUE(d.log.calls.isEmpty()); // already running

    d.meetingModeOff = true;
    center.post(NotificationNames::meetingDetectionSettingChanged);
    spin();
    EXPECT_EQ(d.log.calls, QStringList { "coordinator.stop" });
    // Stopping also drops the coordinator. Switching on again therefore makes a new one, which the
    // log shows as a make followed by a start.
    EXPECT_FALSE(d.meetingAlertCoordinator);

    d.log.clear();
    d.meetingModeOff = false;
    center.post(NotificationNames::meetingDetectionSettingChanged);
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "makeMeetingAlertCoordinator", "coordinator.start" }));
}

// Meeting mode off when the session was set up: switching it on later starts
// detection at once, and off again stops it.
TEST_F(AppDelegateRecordingTest, MeetingModeSwitchedOnAfterAnOffSetUpStartsDetection)
{
    // Set before sign-in, so that the set-up itself skips the coordinator and the later
    // notification is the only thing that can create it.
    delegate->meetingModeOff = true;
    auto& d = signedIn();
    ASSERT_FALSE(d.meetingAlertCoordinator);
    auto& center = NotificationCenter::shared();

    d.meetingModeOff = false;
    center.post(NotificationNames::meetingDetectionSettingChanged);
    spin();
    EXPECT_EQ(d.log.calls, (QStringList { "makeMeetingAlertCoordinator", "coordinator.start" }));
    EXPECT_TRUE(d.meetingAlertCoordinator);

    d.log.clear();
    d.meetingModeOff = true;
    center.post(NotificationNames::meetingDetectionSettingChanged);
    spin();
    EXPECT_EQ(d.log.calls, QStringList { "coordinator.stop" });
    EXPECT_FALSE(d.meetingAlertCoordinator);
}

} // namespace

namespace {

// Needs no fixture, since no delegate is involved. A null service and a service of another class
// both yield no control, so callers have to check the result before using it.
TEST(HandsOffHotkeyControlTest, OnlyTheConcreteHotkeyServiceOffersHandsOffControl)
{
    EXPECT_FALSE(HandsOffHotkeyControl::forService(nullptr));
    EXPECT_FALSE(HandsOffHotkeyControl::forService(std::make_shared<FakeHotkeyService>()));
}

} // namespace
