/*
 * Drives the meeting detector through scripted device and application changes on a test clock,
 * then compares what it reports, and when, with written timelines. The test shares a state object
 * with each fake inside the detector: it sets a device flag there and calls the monitor's hook,
 * and the detector's callbacks append time-stamped lines to one event list. An input and output
 * pair has to run for 15 s before it counts as a meeting, while a camera counts at once. The
 * lookup tests skip the hook and question the detector directly, so their answers come from the
 * state at the moment of the call.
 */
#include "MeetingDetectionFakes.h"

#include "Async/Clock.h"
#include "Services/MeetingDetection/MeetingDetectorService.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class MeetingDetectorServiceTest : public ::testing::Test {
protected:
    // TimingTable also calls this by hand, once per timeline, so it has to work when a detector
    // already exists. The clock is installed before the detector is built, so a read of the shared
    // clock during construction already gets test time.
    void SetUp() override
    {
        Clock::setShared(&clock);
        detector = std::make_unique<MeetingDetectorService>(
            std::make_unique<FakeMonitor>(monitor), std::make_unique<FakeRunningApplications>(apps));
        // A missing application name is written as "-", so "15s detected:-" is a meeting without a
        // name.
        detector->onMeetingDetected
            = [this](const MeetingInfo& info) { events << stamp() + "detected:" + info.detectedApp.value_or("-"); };
        detector->onMeetingEnded = [this] { events << stamp() + "ended"; };
        detector->onCameraSessionStarted = [this] { events << stamp() + "camera"; };
    }
    void TearDown() override
    {
        // The detector goes first, while the test clock is still installed and the list its
        // callbacks write to still exists. Running this twice is harmless, which TimingTable
        // relies on: it tears down after its last timeline and the framework then does so again.
        detector.reset();
        Clock::setShared(nullptr);
    }
    // Whole seconds since t0, cut off and not rounded: 15,999 ms still reads "15s", so the
    // expected lines fix a moment to the second and no closer.
    QString stamp() const
    {
        return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count() / 1000)
            + "s ";
    }
    // Delivers a device change. Setting a flag in the shared state alone tells the detector
    // nothing, and with no hook installed the change passes without notice.
    void change()
    {
        if (monitor->hook)
            monitor->hook();
    }

    TestClock clock;
    // Initialised from clock, so it has to stay declared after it.
    Clock::TimePoint t0 = clock.now();
    // Held here as well as by the fake, so a test can still set devices after the detector, which
    // owns the fake, has been destroyed or replaced.
    std::shared_ptr<FakeMonitor::Shared> monitor = std::make_shared<FakeMonitor::Shared>();
    std::shared_ptr<FakeRunningApplications::Shared> apps = std::make_shared<FakeRunningApplications::Shared>();
    std::unique_ptr<MeetingDetectorService> detector;
    QStringList events;
};

// One step of a timeline: at a second, something happens to the devices or
// the detector. Every device change calls the monitor's hook.
struct Step {
    // Seconds from the start of the timeline, not from the step before. Steps have to be listed in
    // rising order, because the clock is moved forward by the difference.
    int at;
    enum Op { input, output, camera, launch, start, stop, pause, resume } op;
    // Read for input, output and camera, where false switches the device off; the other operations
    // ignore it.
    bool value = true;
};

struct Timeline {
    const char* what;
    std::vector<Step> steps;
    // Has to be no earlier than the last step. The time after that step is what shows a late
    // report, or proves that none comes.
    int runUntil;
    QStringList expected;
};

// The 15 s wait starts when input and output are both on, and a break or a pause discards the time
// already served. Input lost at 10 s and back at 11 s gives 11 + 15 = 26 s; a resume at 20 s gives
// 35 s. A running meeting ends when neither the pair nor the camera is left, so the audio meeting
// that loses its input at 17 s lasts until the camera goes off at 20 s.
TEST_F(MeetingDetectorServiceTest, TimingTable)
{
    const Timeline cases[] = {
        {"both running 14 s, then the output stops: nothing",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {14, Step::output, false}}, 60, {}},
        {"both running 15 s: one detection however many changes came between",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {5, Step::launch}, {10, Step::input},
                {12, Step::output}},
            60, {"15s detected:-"}},
        {"the pair must hold without a break",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {10, Step::input, false}, {11, Step::input}}, 60,
            {"26s detected:-"}},
        {"camera already on at start: a meeting at once, no camera session", {{0, Step::camera}, {0, Step::start}}, 5,
            {"0s detected:-"}},
        {"camera during an audio meeting: a new session, no second detection",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {20, Step::camera}}, 30,
            {"15s detected:-", "20s camera"}},
        {"camera during the 15 s replaces the wait",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {3, Step::camera}}, 30,
            {"3s camera", "3s detected:-"}},
        {"camera meeting lasts while the pair runs, ends when the pair stops",
            {{0, Step::start}, {1, Step::camera}, {2, Step::input}, {2, Step::output}, {4, Step::camera, false},
                {9, Step::output, false}},
            30, {"1s camera", "1s detected:-", "9s ended"}},
        {"audio meeting lasts while the camera is on",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {16, Step::camera}, {17, Step::input, false},
                {20, Step::camera, false}},
            30, {"15s detected:-", "16s camera", "20s ended"}},
        {"pause during the wait: nothing; resume starts a new wait",
            {{0, Step::start}, {0, Step::input}, {0, Step::output}, {10, Step::pause}, {20, Step::resume}}, 60,
            {"35s detected:-"}},
        {"camera turned on while paused: session and meeting on resume",
            {{0, Step::start}, {1, Step::pause}, {2, Step::camera}, {5, Step::resume}}, 10,
            {"5s camera", "5s detected:-"}},
        {"resume with the camera meeting still on: reported again without an end",
            {{0, Step::start}, {1, Step::camera}, {2, Step::pause}, {5, Step::resume}}, 10,
            {"1s camera", "1s detected:-", "5s detected:-"}},
        {"stop during a meeting ends it; changes after the stop do nothing",
            {{0, Step::start}, {1, Step::camera}, {3, Step::stop}, {4, Step::input}, {4, Step::output}}, 30,
            {"1s camera", "1s detected:-", "3s ended"}},
        {"second start and stop on a stopped detector change nothing",
            {{0, Step::start}, {0, Step::start}, {1, Step::stop}, {2, Step::stop}}, 5, {}},
    };

    for (const Timeline& c : cases) {
        // The framework has already run SetUp once, so the first pass replaces an unused detector;
        // later passes build one after the TearDown below.
        SetUp();
        // Neither SetUp nor TearDown empties the list, so lines from the timeline before would
        // otherwise be compared again.
        events.clear();
        int now = 0;
        for (const Step& step : c.steps) {
            // Time moves before the operation runs, so a wait that falls due on the way is
            // reported ahead of the step. Steps at 0, 10 and 11 advance the clock by 0, 10 and 1
            // s.
            clock.advance(std::chrono::seconds(step.at - now));
            now = step.at;
            switch (step.op) {
            case Step::input:
                monitor->input = step.value;
                change();
                break;
            case Step::output:
                monitor->output = step.value;
                change();
                break;
            case Step::camera:
                monitor->camera = step.value;
                change();
                break;
            case Step::launch:
                if (apps->onLaunched)
                    apps->onLaunched();
                break;
            case Step::start: detector->start(); break;
            case Step::stop: detector->stop(); break;
            case Step::pause: detector->pause(); break;
            case Step::resume: detector->resume(); break;
            }
        }
        clock.advance(std::chrono::seconds(c.runUntil - now));
        EXPECT_EQ(events, c.expected) << c.what;
        TearDown();
        // New state objects, so that a camera left on by one timeline is not already on in the
        // next. This has to happen before the next SetUp, which hands these pointers to the fakes.
        monitor = std::make_shared<FakeMonitor::Shared>();
        apps = std::make_shared<FakeRunningApplications::Shared>();
        // The clock is not turned back between timelines; moving the origin makes the stamps start
        // from 0 s again.
        t0 = clock.now();
    }
}

TEST_F(MeetingDetectorServiceTest, NamesTheMeetingFromTheCatalogue)
{
    // Audio meetings name only an application in front of the user.
    apps->apps = {runningApp({"zoom"}), runningApp({"Slack", "slack"}, false, true)};
    // Zoom comes first in the list but is neither in front nor visible, so the name falls to
    // Slack, which has a visible window.
    detector->start();
    monitor->input = monitor->output = true;
    change();
    clock.advance(15s);
    EXPECT_EQ(events, QStringList {"15s detected:Slack"});

    // Camera meetings take the first listed application, visible or not, browsers included.
    detector->stop();
    // Drops the detection already checked, along with whatever stop() reported for the meeting it
    // ended.
    events.clear();
    apps->apps = {runningApp({"Navigator", "firefox"})};
    monitor->camera = true;
    detector->start();
    // The stamp is still 15 s because the clock has not moved since the first meeting: the camera
    // was on before start(), so no wait applies.
    EXPECT_EQ(events, QStringList {"15s detected:Firefox"});
}

TEST_F(MeetingDetectorServiceTest, CatalogueLookups)
{
    struct Case {
        const char* what;
        std::vector<RunningApplication> apps;
        bool camera;
        std::optional<QString> name, id;
    };
    // In front and visible, so being terminated is the one thing that can rule it out.
    RunningApplication terminated = runningApp({"zoom"}, true, true);
    terminated.isTerminated = true;
    // Apart from the browser rule, these lookups do not ask whether an application can be seen:
    // with the camera off, a hidden Slack is still found. The id returned is the one that matched,
    // spelt as the application gave it, so Chrome yields "Google-chrome".
    const Case cases[] = {
        {"camera off: a browser never counts", {runningApp({"firefox"}, true, true)}, false, std::nullopt,
            std::nullopt},
        {"camera on: a browser counts", {runningApp({"Google-chrome", "google-chrome"})}, true, "Chrome",
            "Google-chrome"},
        {"camera on: Chromium by its class", {runningApp({"Chromium", "chromium"})}, true, "Chromium", "Chromium"},
        {"camera on: Chromium under its older name", {runningApp({"chromium-browser"})}, true, "Chromium",
            "chromium-browser"},
        {"camera on: Chromium from Flathub", {runningApp({"org.chromium.Chromium"})}, true, "Chromium",
            "org.chromium.Chromium"},
        {"camera on: GNOME Web under its own name", {runningApp({"Epiphany", "epiphany", "org.gnome.Epiphany"})}, true,
            "GNOME Web", "Epiphany"},
        {"the list's order decides", {runningApp({"Slack"}), runningApp({"zoom"})}, false, "Slack", "Slack"},
        {"ids compare exactly", {runningApp({"ZOOM"})}, false, std::nullopt, std::nullopt},
        {"a terminated application is skipped", {terminated, runningApp({"com.discordapp.Discord"})}, false, "Discord",
            "com.discordapp.Discord"},
        {"no application", {}, true, std::nullopt, std::nullopt},
    };
    // The monitor has to be running for the camera flag to be read. No hook is called in the loop,
    // so each answer comes from the state set just before it.
    detector->start();
    for (const Case& c : cases) {
        apps->apps = c.apps;
        monitor->camera = c.camera;
        EXPECT_EQ(detector->detectRunningMeetingAppPublic(), c.name) << c.what;
        EXPECT_EQ(detector->detectRunningMeetingAppBundleId(), c.id) << c.what;
    }
}

TEST_F(MeetingDetectorServiceTest, CheckMeetingNow)
{
    struct Case {
        const char* what;
        bool input, output, camera;
        std::vector<RunningApplication> apps;
        bool meeting;
        std::optional<QString> app;
    };
    // Input and output together, or the camera alone, make a meeting likely. An audio meeting also
    // needs a listed application in front or visible, while a camera meeting stands without a
    // name.
    const Case cases[] = {
        {"not likely", true, false, false, {runningApp({"zoom"}, true)}, false, std::nullopt},
        {"likely, Zoom hidden: none", true, true, false, {runningApp({"zoom"})}, false, std::nullopt},
        {"likely, Zoom hidden, Teams in front", true, true, false,
            {runningApp({"zoom"}), runningApp({"teams-for-linux"}, true)}, true, "Teams"},
        {"likely, a visible window is enough", true, true, false, {runningApp({"Signal"}, false, true)}, true,
            "Signal"},
        {"camera without any application", false, false, true, {}, true, std::nullopt},
    };
    // Answers from the live monitor whether paused or not, and changes nothing.
    detector->start();
    detector->pause();
    for (const Case& c : cases) {
        monitor->input = c.input;
        monitor->output = c.output;
        monitor->camera = c.camera;
        apps->apps = c.apps;
        const auto info = detector->checkMeetingNow();
        EXPECT_EQ(info.has_value(), c.meeting) << c.what;
        if (info) {
            EXPECT_EQ(info->detectedApp, c.app) << c.what;
        }
    }
    EXPECT_FALSE(detector->isMeetingActive());
    EXPECT_TRUE(events.isEmpty());

    // A stopped detector's monitor reads nothing.
    detector->stop();
    // The last case left the camera on, so the empty answer is due to the stop and not to idle
    // devices.
    EXPECT_FALSE(detector->checkMeetingNow());
}

TEST(MeetingInfoTest, DisplayTextNamesTheApplication)
{
    const MeetingInfo withApp {QStringLiteral("Zoom"), {}};
    const MeetingInfo withoutApp {std::nullopt, {}};
    EXPECT_TRUE(withApp.displayText().contains("Zoom"));
    // A leftover "%1" would mean the name was never put into the text's placeholder.
    EXPECT_FALSE(withApp.displayText().contains("%1"));
    EXPECT_FALSE(withoutApp.displayText().isEmpty());
    // Getting this key back in place of a sentence would mean that no text was found for it.
    EXPECT_NE(withoutApp.displayText(), QStringLiteral("meeting.audioCallDetected"));
}

} // namespace
