/*
 * Checks how detected meetings become offers to record, and how an offer is answered, dismissed,
 * withdrawn or held back. The tests call the fake detector's callbacks by hand; the coordinator
 * answers through notifications for the pill, through the fake banner, or through actions sent to
 * a store with a small reducer written here. A TestClock installed as the shared clock makes
 * cooldowns and expiries pass only when a test advances it. The coordinator's work goes through
 * the Qt event loop, so the helpers that stimulate it end in settle().
 */
#include "Features/Recording/MeetingAlertCoordinator.h"

#include "Async/Clock.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Services/MeetingDetection/MeetingBannerControllerProtocol.h"
#include "Services/Settings/UserSettings.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Status = RecordingState::Status;

// The queries report no meeting, so an offer can come only from a test invoking the inherited
// callbacks. Just the four control calls are recorded, in order.
class FakeDetector final : public MeetingDetectorServiceProtocol {
public:
    QStringList calls;
    bool isMeetingActive() const override { return false; }
    bool isMeetingLikelyNow() const override { return false; }
    bool isCameraActiveNow() const override { return false; }
    bool isOutputRunningNow() const override { return false; }
    void start() override { calls << "start"; }
    void stop() override { calls << "stop"; }
    void pause() override { calls << "pause"; }
    void resume() override { calls << "resume"; }
    std::optional<MeetingInfo> checkMeetingNow() override { return std::nullopt; }
    std::optional<QString> detectRunningMeetingAppPublic() const override { return std::nullopt; }
    std::optional<QString> detectRunningMeetingAppBundleId() const override { return std::nullopt; }
};

// The coordinator takes its banner as a unique_ptr, so a test could not look into it afterwards.
// The fake therefore writes into a shared struct that the fixture holds as well.
class FakeBanner final : public MeetingBannerControllerProtocol {
public:
    // Outlives the banner writing to it. Several coordinators in one test can use the same struct,
    // so shows keeps counting across them until the test resets it.
    struct Shared {
        bool visible = false;
        int shows = 0;
        QString subtitle;
        // Stay set after hide(), so a test can press a button at the moment it chooses.
        std::function<void()> onStart, onDismiss;
    };
    explicit FakeBanner(std::shared_ptr<Shared> shared)
        : m(std::move(shared))
    {
    }
    void show(const QString& subtitle, const QString&, std::function<void()> onStart,
        std::function<void()> onDismiss) override
    {
        m->visible = true;
        ++m->shows;
        m->subtitle = subtitle;
        m->onStart = std::move(onStart);
        m->onDismiss = std::move(onDismiss);
    }
    void hide() override { m->visible = false; }
    bool isBannerVisible() const override { return m->visible; }

private:
    std::shared_ptr<Shared> m;
};

class MeetingAlertCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        // Settings are process-wide; without the wipe, a choice made by an earlier test would
        // decide where this one's offers go.
        UserDefaults::standard().removeAll();
        // Manual rather than automatic, because automatic mode adds a pre-confirmation to a
        // detection and would put extra entries into actions.
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
        store = RecordingStore::create(
            RecordingState {},
            [this](const RecordingState& state, const RecordingAction& action) {
                // Actions not matched below return the state unchanged and leave no entry in
                // actions, so the exact list comparisons see only the three kinds logged here.
                RecordingState next = state;
                if (const auto* a = action.as<RecordingAction::SetMeetingPreConfirmed>()) {
                    next.meetingPreConfirmed = a->value;
                    // A bool passed to arg() prints as 1 or 0, which gives the "preConfirmed=1"
                    // the tests look for.
                    actions << QString("preConfirmed=%1").arg(a->value);
                } else if (const auto* a = action.as<RecordingAction::SetHandsOff>()) {
                    next.isHandsOff = a->value;
                    actions << QString("handsOff=%1").arg(a->value);
                } else if (action.as<RecordingAction::StartRecording>()) {
                    actions << "startRecording";
                    // The request is logged even when the state is busy, but only a state that is
                    // not busy moves to connecting.
                    if (!next.isBusy())
                        next.status = Status::connecting();
                } else if (action.as<RecordingAction::SetHovering>()) {
                    next.status = nextStatus; // how the test moves the status
                    // Flipped rather than set, so the state differs after each such action even if
                    // the status stays the same.
                    next.isHovering = !state.isHovering;
                }
                return next;
            },
            [](RecordingAction, RecordingState) -> QCoro::Task<std::optional<Channel<RecordingAction>>> {
                // No effects run, so a started recording stays at connecting until the test calls
                // setStatus().
                co_return std::nullopt;
            });
        coordinator = std::make_unique<MeetingAlertCoordinator>(store, detector, std::make_unique<FakeBanner>(banner));
        // Belongs to the fixture and not to a coordinator, so the count goes on when a test
        // replaces its coordinator.
        suggestions = NotificationCenter::shared().observe(
            NotificationNames::meetingSwitchSuggested, nullptr, [this](const Notification&) { ++suggested; });
        coordinator->start();
        settle();
    }
    // The coordinator goes first, while the clock and the observer are still in place. The events
    // it leaves behind are then drained before the clock is taken away.
    void TearDown() override
    {
        coordinator.reset();
        NotificationCenter::shared().removeObserver(suggestions);
        settle();
        // The shared pointer refers to a fixture member and would dangle once the fixture is
        // destroyed.
        Clock::setShared(nullptr);
    }

    // One handled event may queue another, so a single pass could stop halfway through a chain.
    // Five passes bound the wait without looping forever.
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    void detect(std::optional<QString> app = QStringLiteral("Zoom"))
    {
        detector->onMeetingDetected(MeetingInfo {app, {}});
        settle();
    }
    // The status travels through nextStatus; the hovering action only triggers the reducer, which
    // ignores the true sent with it.
    void setStatus(Status status)
    {
        nextStatus = std::move(status);
        store->send(RecordingAction::setHovering(true));
        settle();
    }
    // Posts the answer whether or not a question is out, which lets tests check that a late answer
    // does nothing.
    void answerPill(bool accept)
    {
        NotificationCenter::shared().post(
            accept ? NotificationNames::meetingSwitchAccepted : NotificationNames::meetingSwitchDeclined);
        settle();
    }
    // Timers that become due are resumed through the event loop, hence the settle() before a test
    // checks their effect.
    void advance(Clock::Duration by)
    {
        clock.advance(by);
        settle();
    }
    static void setBool(const char* key, bool value) { UserSettings::shared().set(value, QString::fromUtf8(key)); }

    // Declared first and so destroyed last, after the store and the coordinator that run on its
    // time.
    TestClock clock;
    std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
    std::shared_ptr<FakeBanner::Shared> banner = std::make_shared<FakeBanner::Shared>();
    std::shared_ptr<RecordingStore> store;
    std::unique_ptr<MeetingAlertCoordinator> coordinator;
    QStringList actions;
    Status nextStatus;
    NotificationCenter::Token suggestions = 0;
    int suggested = 0;
};

TEST_F(MeetingAlertCoordinatorTest, OfferGoesWhereTheSettingsSay)
{
    struct Case {
        bool pill, bannerOn, bannerAlreadyUp;
        int suggestions, bannerShows;
    };
    const Case cases[] = {
        {true, true, false, 1, 0}, // the pill wins
        {true, false, false, 1, 0}, {false, true, false, 0, 1}, // the banner when the pill is off
        {false, true, true, 0, 0}, // one banner at a time
        {false, false, false, 0, 0}, // both off: no offer
    };
    for (const Case& c : cases) {
        // A fresh coordinator for each row carries over neither an open offer nor a cooldown. The
        // old one goes before the struct is cleared, so it cannot write into the new row's counts.
        coordinator.reset();
        *banner = {};
        suggested = 0;
        setBool("showFloatingPill", c.pill);
        setBool("showMeetingBanner", c.bannerOn);
        // Set after the struct was cleared, and without going through show(), so a banner that is
        // already up does not count as shown.
        banner->visible = c.bannerAlreadyUp;
        coordinator = std::make_unique<MeetingAlertCoordinator>(store, detector, std::make_unique<FakeBanner>(banner));
        coordinator->start();
        detect();
        detect(); // a second report while the offer is out adds nothing
        EXPECT_EQ(suggested, c.suggestions) << c.pill << c.bannerOn << c.bannerAlreadyUp;
        EXPECT_EQ(banner->shows, c.bannerShows) << c.pill << c.bannerOn << c.bannerAlreadyUp;
        if (c.bannerShows) {
            EXPECT_TRUE(banner->subtitle.contains("Zoom"));
        }
    }
}

TEST_F(MeetingAlertCoordinatorTest, NoOfferDuringARecording)
{
    // Automatic mode would pre-confirm a detection when idle, so the test can show that a busy
    // status blocks that step as well as the offer.
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    for (const Status& busy :
        {Status::connecting(), Status::recording(), Status::recordingOffline(), Status::processing()}) {
        setStatus(busy);
        detect();
    }
    EXPECT_EQ(suggested, 0);
    EXPECT_FALSE(actions.contains("preConfirmed=1"));
}

TEST_F(MeetingAlertCoordinatorTest, DismissalCooldownBackoffAndNewCameraSession)
{
    // With the pill off, offers go to the banner, whose shows and dismissals the test can count
    // and trigger.
    setBool("showFloatingPill", false);
    detect();
    ASSERT_EQ(banner->shows, 1);
    banner->visible = false; // the controller hides itself before calling back
    banner->onDismiss();

    advance(3599s);
    detect();
    EXPECT_EQ(banner->shows, 1); // cooldown: strictly below an hour
    // 3599 s + 1 s = 3600 s: the cooldown is over at exactly one hour, not just after it.
    advance(1s);
    detect();
    EXPECT_EQ(banner->shows, 2);

    // Two more dismissals: the back-off and the cooldown both hold...
    for (int i = 0; i < 2; ++i) {
        // Show 2 is dismissed and an hour later show 3 comes; that is dismissed and show 4
        // follows. The full hour has to pass each time, or the detection would be swallowed.
        banner->visible = false;
        banner->onDismiss();
        advance(3600s);
        detect();
    }
    EXPECT_EQ(banner->shows, 4);
    banner->visible = false;
    // The fourth dismissal, with no time passing after it, so the next detection must be held
    // back.
    banner->onDismiss();
    detect();
    EXPECT_EQ(banner->shows, 4);
    // ...until a new camera session forgives them.
    detector->onCameraSessionStarted();
    settle();
    detect();
    EXPECT_EQ(banner->shows, 5);
}

TEST_F(MeetingAlertCoordinatorTest, OfferWithdrawsAfter120sWithoutADismissal)
{
    detect();
    ASSERT_EQ(suggested, 1);
    // One second before expiry the offer is still out, so a new detection must not make a second
    // one.
    advance(119s);
    detect();
    EXPECT_EQ(suggested, 1);
    // Brings the offer's age to 120 s, where it is withdrawn.
    advance(1s);
    answerPill(true); // too late: nothing starts
    EXPECT_FALSE(actions.contains("startRecording"));
    detect(); // no cooldown was started
    EXPECT_EQ(suggested, 2);

    // A banner withdraws the same way.
    coordinator.reset();
    setBool("showFloatingPill", false);
    coordinator = std::make_unique<MeetingAlertCoordinator>(store, detector, std::make_unique<FakeBanner>(banner));
    coordinator->start();
    detect();
    ASSERT_TRUE(banner->visible);
    advance(120s);
    EXPECT_FALSE(banner->visible);
    // Shown again without any time passing: expiry, unlike a dismissal, starts no cooldown.
    detect();
    EXPECT_TRUE(banner->visible);
}

TEST_F(MeetingAlertCoordinatorTest, AnAcceptedOfferRecordsAndEveryEndRestoresTheMode)
{
    struct Case {
        const char* what;
        std::vector<Status> path; // statuses after the start
        bool stampsFinish;
    };
    const Case cases[] = {
        {"a recording that ends", {Status::recording(), Status::processing(), Status::idle()}, true},
        {"a recording that fails", {Status::recording(), Status::error(RecordingError::Cancelled {})}, false},
        {"a start that falls back", {Status::idle()}, false},
    };
    for (const Case& c : cases) {
        actions.clear();
        // Also drops the "start" recorded by SetUp, so the comparisons below see only this row's
        // calls.
        detector->calls.clear();
        setStatus(Status::idle());
        // Starting from off makes the temporary switch visible: accepting sets manual for the
        // recording, and its end must bring off back.
        UserSettings::shared().setMeetingMode(MeetingModePreference::off);
        detect();
        answerPill(true);
        // The order counts: both flags are in the state before the start is requested.
        EXPECT_EQ(actions, (QStringList {"preConfirmed=1", "handsOff=1", "startRecording"})) << c.what;
        EXPECT_EQ(detector->calls, QStringList {"pause"}) << c.what;
        EXPECT_EQ(UserSettings::shared().meetingMode(), MeetingModePreference::manual) << c.what;
        for (const Status& status : c.path)
            setStatus(status);
        EXPECT_EQ(UserSettings::shared().meetingMode(), MeetingModePreference::off) << c.what;
        EXPECT_EQ(detector->calls, (QStringList {"pause", "resume"})) << c.what;
    }

    // A mode that was on stays as the user has it.
    setStatus(Status::idle());
    UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
    detect();
    answerPill(true);
    setStatus(Status::recording());
    // The mode was already on when the offer was accepted, so there is nothing to restore at the
    // end. Writing back the mode from the start would undo this change by the user.
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    setStatus(Status::idle());
    EXPECT_EQ(UserSettings::shared().meetingMode(), MeetingModePreference::automatic);
}

TEST_F(MeetingAlertCoordinatorTest, AutomaticModePreConfirmsAndTakesItBackWhenNoOfferIsMade)
{
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);

    // Quiet for 5 s after a recording ends.
    setStatus(Status::recording());
    setStatus(Status::idle());
    advance(4200ms);
    detect();
    EXPECT_TRUE(actions.isEmpty());
    // 4200 ms + 800 ms = 5000 ms, the end of the quiet time; the detection at 4200 ms left no
    // trace in actions.
    advance(800ms);
    detect();
    EXPECT_EQ(actions, QStringList {"preConfirmed=1"});
    EXPECT_TRUE(store->state().meetingPreConfirmed);

    // Declined: the pre-confirmation goes with the offer.
    answerPill(false);
    EXPECT_FALSE(store->state().meetingPreConfirmed);

    // An offer held back by the cooldown takes it back at once.
    detect();
    // The first pair is the offer and its decline. The second comes from the one detection after
    // it, set and taken back within the same settle() because the decline started a cooldown.
    EXPECT_EQ(actions, (QStringList {"preConfirmed=1", "preConfirmed=0", "preConfirmed=1", "preConfirmed=0"}));

    // The meeting ending takes it back too.
    detector->onCameraSessionStarted();
    // The new camera session lifts the cooldown left by the decline, so the next detection can
    // lead to an offer again.
    settle();
    detect();
    EXPECT_TRUE(store->state().meetingPreConfirmed);
    detector->onMeetingEnded();
    settle();
    EXPECT_FALSE(store->state().meetingPreConfirmed);
    answerPill(true); // the question was withdrawn: nothing starts
    EXPECT_FALSE(actions.contains("startRecording"));
}

// Holds: the pill's question goes with what it asks about. When the call
// ends, the offer expires or the coordinator stops, the question is taken off
// the pill (its buttons would answer nothing); an answer takes it off by
// itself, and one that a recording takes over is left to the recording.
TEST_F(MeetingAlertCoordinatorTest, TheQuestionIsTakenBackWithItsCall)
{
    int withdrawn = 0;
    const auto token = NotificationCenter::shared().observe(
        NotificationNames::meetingSwitchWithdrawn, nullptr, [&](const Notification&) { ++withdrawn; });
    struct Case {
        const char* end;
        // Makes the offer end in one particular way and lets the queued work finish, so the count
        // can be read right after it.
        std::function<void()> happen;
        int withdrawals;
    };
    const Case cases[] = {
        {"the call ends",
            [this] {
                detector->onMeetingEnded();
                settle();
            },
            1},
        {"120 s pass", [this] { advance(120s); }, 1},
        {"the coordinator stops",
            [this] {
                coordinator->stop();
                settle();
            },
            1},
        {"accepted", [this] { answerPill(true); }, 0},
        {"declined", [this] { answerPill(false); }, 0},
        {"a recording starts", [this] { setStatus(Status::recording()); }, 0},
    };
    for (const Case& c : cases) {
        coordinator = std::make_unique<MeetingAlertCoordinator>(store, detector, std::make_unique<FakeBanner>(banner));
        coordinator->start();
        setStatus(Status::idle());
        advance(10s); // past the quiet time after a recording
        // Zeroed only once the status and the clock have been moved, so nothing left from the row
        // before is counted.
        suggested = 0;
        withdrawn = 0;
        detect();
        ASSERT_EQ(suggested, 1) << c.end;
        c.happen();
        EXPECT_EQ(withdrawn, c.withdrawals) << c.end;
        // Whatever follows, a torn-down question is not taken back again.
        detector->onMeetingEnded();
        settle();
        // As long as an offer's lifetime, so an expiry timer left running would fire here and
        // raise the count.
        advance(120s);
        EXPECT_EQ(withdrawn, c.withdrawals) << c.end;
        // The next case's coordinator has no dismissal to hold its offer back.
        coordinator->stop();
        coordinator.reset();
        settle();
    }
    // The observer's lambda refers to the local counter, so it must not outlive this test.
    NotificationCenter::shared().removeObserver(token);
}

TEST_F(MeetingAlertCoordinatorTest, StopAndLateCallbacks)
{
    detect();
    coordinator->stop();
    // The "start" comes from SetUp.
    EXPECT_EQ(detector->calls, (QStringList {"start", "stop"}));
    answerPill(true);
    // The callback must still be callable after stop(), as an emptied std::function would throw
    // here; it just must not lead to an offer.
    detect();
    EXPECT_EQ(suggested, 1);
    EXPECT_FALSE(actions.contains("startRecording"));

    // Callbacks the detector still holds find no coordinator.
    coordinator->start();
    auto detected = detector->onMeetingDetected;
    // Called without settle(), so the coordinator is destroyed before the event loop runs again.
    // Work queued by the callback must then find it gone and do nothing.
    detected(MeetingInfo {});
    coordinator.reset();
    settle();
    detector->onMeetingEnded();
    // Longer than the 120 s an offer lasts, so a timer surviving its coordinator would have run by
    // now.
    advance(200s);
    EXPECT_EQ(suggested, 1);
}

} // namespace
