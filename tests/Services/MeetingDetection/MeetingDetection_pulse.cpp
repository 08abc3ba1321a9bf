// Meeting detection against the test sound server: a stream playing into the
// default sink and a recording from the default source make both devices
// running, and after 15 s that is a meeting; when playback stops it is over.

#include "MeetingDetectionFakes.h"

#include "Async/Clock.h"
#include "Services/MeetingDetection/AudioDeviceMonitor.h"
#include "Services/MeetingDetection/MeetingDetectorService.h"
#include "support/AudioTestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace AudioTestSupport;
using namespace std::chrono_literals;

namespace {

class PulseClient {
public:
    explicit PulseClient(const QStringList& arguments)
    {
        m_process.start(QStringLiteral("pacat"), arguments);
        m_process.waitForStarted(5000);
    }
    ~PulseClient() { end(); }
    void write(const QByteArray& bytes) { m_process.write(bytes); }
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    QProcess m_process;
};

} // namespace

TEST(MeetingDetectionPulseTest, PlaybackAndRecordingMakeAMeeting)
{
    TestClock clock;
    Clock::setShared(&clock);
    {
        auto cameras = std::make_shared<FakeCameraProbe::Shared>();
        auto apps = std::make_shared<FakeRunningApplications::Shared>();
        auto monitorOwned = std::make_unique<AudioDeviceMonitor>(
            makePulseDeviceActivity(), std::make_unique<FakeCameraProbe>(cameras));
        AudioDeviceMonitor* monitor = monitorOwned.get();
        MeetingDetectorService detector(std::move(monitorOwned), std::make_unique<FakeRunningApplications>(apps));
        QStringList events;
        detector.onMeetingDetected = [&](const MeetingInfo&) { events << "detected"; };
        detector.onMeetingEnded = [&] { events << "ended"; };
        detector.start();

        const QStringList format = {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
            QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=50")};
        auto player = std::make_unique<PulseClient>(
            QStringList {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("testsink")} + format);
        player->write(toneS16(440, 48000, 48000 * 30));
        ASSERT_TRUE(waitUntil([&] { return monitor->isOutputRunning(); }, 8000));
        // The microphone starts later: only the source's own state change
        // can tell the monitor about it.
        PulseClient recorder(
            QStringList {QStringLiteral("--record"), QStringLiteral("-d"), QStringLiteral("testmic")} + format);
        ASSERT_TRUE(waitUntil([&] { return monitor->isInputRunning(); }, 8000));
        EXPECT_TRUE(detector.isMeetingLikelyNow());
        EXPECT_TRUE(events.isEmpty());
        clock.advance(14s);
        EXPECT_TRUE(events.isEmpty());
        clock.advance(1s);
        EXPECT_EQ(events, QStringList {"detected"});

        player->end();
        EXPECT_TRUE(waitUntil([&] { return !monitor->isOutputRunning(); }, 8000));
        EXPECT_EQ(events, (QStringList {"detected", "ended"}));
        detector.stop();
        // A reading still under way ends with its answer.
        EXPECT_TRUE(waitForPulseAnswers());
    }
    Clock::setShared(nullptr);
}

// The sound server goes away mid-call and comes back: the devices stop
// counting as running at once, and once the server is back the monitor
// follows the new server's devices again.
TEST(MeetingDetectionPulseTest, FollowsTheSoundServerThroughARestart)
{
    TestClock clock;
    Clock::setShared(&clock);
    {
        TestPulseDaemon daemon; // leaves a running server behind
        auto cameras = std::make_shared<FakeCameraProbe::Shared>();
        AudioDeviceMonitor monitor(makePulseDeviceActivity(), std::make_unique<FakeCameraProbe>(cameras));
        monitor.startMonitoring();

        const QStringList playback = {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("testsink"),
            QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
            QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=50")};
        {
            PulseClient player(playback);
            player.write(toneS16(440, 48000, 48000 * 30));
            ASSERT_TRUE(waitUntil([&] { return monitor.isOutputRunning(); }, 8000));

            ASSERT_TRUE(daemon.kill());
            EXPECT_TRUE(waitUntil([&] { return !monitor.isOutputRunning(); }, 8000));
            EXPECT_FALSE(monitor.isMeetingLikely());
        }
        // Retries while the server is away find nothing and keep trying.
        for (int i = 0; i < 3; ++i) {
            clock.advance(std::chrono::seconds(5));
            waitUntil([] { return false; }, 50);
        }
        EXPECT_FALSE(monitor.isOutputRunning());

        ASSERT_TRUE(daemon.start());
        PulseClient player(playback);
        player.write(toneS16(440, 48000, 48000 * 30));
        // Every reconnection waits on the clock: it moves on while the test waits.
        EXPECT_TRUE(waitUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(250));
                return monitor.isOutputRunning();
            },
            10000));
        player.end();
        EXPECT_TRUE(waitUntil([&] { return !monitor.isOutputRunning(); }, 8000));
        monitor.stopMonitoring();
        EXPECT_TRUE(waitForPulseAnswers());
        EXPECT_EQ(clock.pendingCount(), 0);
    }
    Clock::setShared(nullptr);
}
