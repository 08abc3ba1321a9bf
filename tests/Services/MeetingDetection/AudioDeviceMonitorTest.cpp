#include "MeetingDetectionFakes.h"

#include "Async/Clock.h"
#include "Services/MeetingDetection/AudioDeviceMonitor.h"

#include "support/AudioTestSupport.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class AudioDeviceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    void TearDown() override
    {
        monitor.reset();
        Clock::setShared(nullptr);
    }

    void make()
    {
        monitor = std::make_unique<AudioDeviceMonitor>(
            std::make_unique<FakeDeviceActivity>(audio), std::make_unique<FakeCameraProbe>(camera));
        monitor->setOnStateChanged([this] { ++hooks; });
    }
    void push(QString input, bool inputRunning, QString output, bool outputRunning)
    {
        ASSERT_TRUE(audio->deliver);
        audio->deliver({input, inputRunning, output, outputRunning});
    }

    TestClock clock;
    std::shared_ptr<FakeDeviceActivity::Shared> audio = std::make_shared<FakeDeviceActivity::Shared>();
    std::shared_ptr<FakeCameraProbe::Shared> camera = std::make_shared<FakeCameraProbe::Shared>();
    std::unique_ptr<AudioDeviceMonitor> monitor;
    int hooks = 0;
};

TEST_F(AudioDeviceMonitorTest, FollowsRunningStatesAndDefaultChanges)
{
    make();
    monitor->startMonitoring();
    monitor->startMonitoring(); // a second start registers nothing more
    EXPECT_EQ(audio->starts, 1);

    // The first reading completes the start and tells the owner when something runs.
    push("mic", true, "speakers", false);
    EXPECT_TRUE(monitor->isInputRunning());
    EXPECT_FALSE(monitor->isMeetingLikely());
    EXPECT_EQ(hooks, 1);

    struct Step {
        const char* what;
        AudioDeviceActivitySnapshot snapshot;
        bool input, output;
        int hooks; // hook calls after the step, in total
    };
    const Step steps[] = {
        {"same picture again: nothing", {"mic", true, "speakers", false}, true, false, 1},
        {"output starts", {"mic", true, "speakers", true}, true, true, 2},
        {"default output moves to an idle device: one call", {"mic", true, "headset", false}, true, false, 3},
        {"default output moves with the flag unchanged: still one call", {"mic", true, "hdmi", false}, true, false, 4},
        {"no default input any more", {"", true, "hdmi", false}, false, false, 5},
        {"both change at once: one call each", {"usb", true, "hdmi", true}, true, true, 7},
    };
    for (const Step& step : steps) {
        audio->deliver(step.snapshot);
        EXPECT_EQ(monitor->isInputRunning(), step.input) << step.what;
        EXPECT_EQ(monitor->isOutputRunning(), step.output) << step.what;
        EXPECT_EQ(hooks, step.hooks) << step.what;
    }
    EXPECT_TRUE(monitor->isMeetingLikely());

    monitor->stopMonitoring();
    EXPECT_FALSE(monitor->isInputRunning());
    EXPECT_FALSE(monitor->isOutputRunning());
    EXPECT_EQ(hooks, 7); // stopping calls no hook
    EXPECT_EQ(audio->stops, 1);
    monitor->stopMonitoring();
    EXPECT_EQ(audio->stops, 1);
}

TEST_F(AudioDeviceMonitorTest, ReadingsAfterStopAreDropped)
{
    make();
    monitor->startMonitoring();
    auto stale = audio->deliver;
    monitor->stopMonitoring();
    stale({"mic", true, "speakers", true});
    EXPECT_FALSE(monitor->isMeetingLikely());
    EXPECT_EQ(hooks, 0);

    // A reading from before a restart is dropped too.
    monitor->startMonitoring();
    stale({"mic", true, "speakers", true});
    EXPECT_FALSE(monitor->isMeetingLikely());
    push("mic", false, "speakers", false);
    EXPECT_EQ(hooks, 0);

    // A late reading after the monitor is gone touches nothing.
    auto lateAfterDestruction = audio->deliver;
    monitor.reset();
    lateAfterDestruction({"mic", true, "speakers", true});
}

TEST_F(AudioDeviceMonitorTest, ChoosesCameraByName)
{
    struct Case {
        const char* what;
        QList<CameraDevice> devices;
        QString chosen; // empty: none
    };
    const Case cases[] = {
        {"no device", {}, ""},
        {"name match ignores case", {{"/dev/video0", "HD Webcam C920"}, {"/dev/video2", "Integrated CAMERA"}},
            "/dev/video2"},
        {"first of the list when no name matches", {{"/dev/video4", "Capture card"}, {"/dev/video5", "Webcam"}},
            "/dev/video4"},
        {"the first matching name wins", {{"/dev/video0", "USB Camera"}, {"/dev/video1", "FaceTime HD"}},
            "/dev/video0"},
    };
    for (const Case& c : cases) {
        camera->devices = c.devices;
        camera->inUse.clear();
        for (const auto& d : c.devices)
            camera->inUse[d.node] = d.node == c.chosen;
        make();
        monitor->startMonitoring();
        // Only the chosen camera is watched: it reads as in use only when it is the one set.
        EXPECT_EQ(monitor->isCameraInUse(), !c.chosen.isEmpty()) << c.what;
        EXPECT_EQ(clock.pendingCount(), c.chosen.isEmpty() ? 0 : 1) << c.what;
        monitor->stopMonitoring();
    }
    EXPECT_EQ(hooks, 0); // neither a start nor a stop calls the hook
}

TEST_F(AudioDeviceMonitorTest, PollsTheCameraEveryTwoSeconds)
{
    camera->devices = {{"/dev/video0", "Integrated Camera"}};
    make();
    monitor->startMonitoring();
    EXPECT_FALSE(monitor->isCameraInUse());

    camera->inUse["/dev/video0"] = true;
    clock.advance(1999ms);
    EXPECT_FALSE(monitor->isCameraInUse());
    clock.advance(1ms);
    EXPECT_TRUE(monitor->isCameraInUse());
    EXPECT_EQ(hooks, 1);
    clock.advance(10s); // still on: nothing more
    EXPECT_EQ(hooks, 1);

    // Off and on again between two ticks goes unseen.
    camera->inUse["/dev/video0"] = false;
    clock.advance(1s);
    camera->inUse["/dev/video0"] = true;
    clock.advance(1s);
    EXPECT_EQ(hooks, 1);

    // Stop while on: false at once, no call, no more ticks.
    monitor->stopMonitoring();
    EXPECT_FALSE(monitor->isCameraInUse());
    EXPECT_EQ(clock.pendingCount(), 0);
    clock.advance(10s);
    EXPECT_EQ(hooks, 1);

    // A restart looks the cameras up again and reads the state without a call.
    const int listings = camera->listings;
    monitor->startMonitoring();
    EXPECT_EQ(camera->listings, listings + 1);
    EXPECT_TRUE(monitor->isCameraInUse());
    EXPECT_EQ(hooks, 1);
}

// A reading takes as long as the walk over /proc takes: the tick never waits
// for it, a tick that finds it still out starts no second one, and an answer
// that comes after a stop is dropped.
TEST_F(AudioDeviceMonitorTest, SlowCameraReadingsNeitherHoldTheTickNorOverlap)
{
    camera->devices = {{"/dev/video0", "Integrated Camera"}};
    camera->held = true;
    make();
    monitor->startMonitoring();
    EXPECT_EQ(camera->readings, 1);
    EXPECT_FALSE(monitor->isCameraInUse()); // not known yet

    // A first reading that comes after the start and finds the camera on is told.
    camera->inUse["/dev/video0"] = true;
    camera->release();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return monitor->isCameraInUse(); }, 2000));
    EXPECT_EQ(hooks, 1);

    clock.advance(2s);
    EXPECT_EQ(camera->readings, 2);
    camera->inUse["/dev/video0"] = false;
    clock.advance(4s); // two more ticks while the reading is out
    EXPECT_EQ(camera->readings, 2);
    EXPECT_TRUE(monitor->isCameraInUse());
    camera->release();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !monitor->isCameraInUse(); }, 2000));
    EXPECT_EQ(hooks, 2);

    clock.advance(2s);
    EXPECT_EQ(camera->readings, 3);
    camera->inUse["/dev/video0"] = true;
    monitor->stopMonitoring();
    camera->release();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return camera->answers == 3; }, 2000));
    EXPECT_FALSE(monitor->isCameraInUse());
    EXPECT_EQ(hooks, 2);

    // A late first reading that finds the camera off calls nothing.
    camera->inUse["/dev/video0"] = false;
    monitor->startMonitoring();
    camera->release();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return camera->answers == 4; }, 2000));
    EXPECT_FALSE(monitor->isCameraInUse());
    EXPECT_EQ(hooks, 2);
}

// The V4L2 probe over a fake sysfs and /proc: nodes in number order, names
// from sysfs, in use when a process's descriptor links to the node.
TEST(V4L2CameraProbeTest, ListsNodesAndFindsOpenDescriptors)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString sys = root.filePath("sys"), dev = root.filePath("dev"), proc = root.filePath("proc");
    QDir().mkpath(dev);
    auto node = [&](const char* entry, const QByteArray& name) {
        QDir().mkpath(sys + "/" + entry);
        if (!name.isNull()) {
            QFile file(sys + "/" + entry + "/name");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        QFile(dev + "/" + entry).open(QIODevice::WriteOnly);
    };
    node("video10", "Capture\n");
    node("video2", "Integrated Camera: Integrated C\n");
    node("video0", QByteArray());
    QDir().mkpath(sys + "/vbi0");

    V4L2CameraProbe probe(sys, dev, proc);
    const auto devices = probe.devices();
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0].node, dev + "/video0");
    EXPECT_EQ(devices[0].name, "unknown");
    EXPECT_EQ(devices[1].node, dev + "/video2");
    EXPECT_EQ(devices[1].name, "Integrated Camera: Integrated C");
    EXPECT_EQ(devices[2].node, dev + "/video10");

    QDir().mkpath(proc + "/1234/fd");
    QDir().mkpath(proc + "/self/fd");
    QFile::link(dev + "/video10", proc + "/1234/fd/5");
    QFile::link(dev + "/video0", proc + "/self/fd/3"); // not a process number: ignored
    EXPECT_TRUE(V4L2CameraProbe::anyProcessHolds(proc, dev + "/video10"));
    EXPECT_FALSE(V4L2CameraProbe::anyProcessHolds(proc, dev + "/video2"));
    EXPECT_FALSE(V4L2CameraProbe::anyProcessHolds(proc, dev + "/video0"));
    EXPECT_FALSE(V4L2CameraProbe::anyProcessHolds(root.filePath("missing"), dev + "/video10"));

    // The walk runs on a worker, never on the asking thread: with every worker
    // busy the answer waits, and comes once one is free.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QSemaphore busy;
    pool->start([&busy] { busy.acquire(); });
    auto reading = probe.isInUse(dev + "/video10");
    EXPECT_FALSE(reading.isReady());
    busy.release();
    EXPECT_TRUE(QCoro::waitFor(std::move(reading)));
    pool->setMaxThreadCount(threads);
    EXPECT_FALSE(QCoro::waitFor(probe.isInUse(dev + "/video2")));
}

} // namespace
