// The device activity that the meeting detector reads, against the test sound
// server: this process's own capture and playback leave the default devices
// idle, while another client's stream on them makes them running.
#include "Platform/Audio/AudioDeviceActivity.h"
#include "Platform/Audio/PcmSource.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/PulsePlaybackOutput.h"
#include "Platform/Audio/PulseRecordStream.h"
#include "support/AudioTestSupport.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <optional>

using AudioTestSupport::waitForPulseAnswers;
using AudioTestSupport::waitUntil;

namespace {

constexpr int generousMs = 10'000;

// pacat, another client of the server, playing silence into the test sink or
// recording the test microphone until it is ended.
class OtherClient {
public:
    explicit OtherClient(bool playback)
    {
        if (playback)
            m_process.setStandardInputFile(QStringLiteral("/dev/zero"));
        else
            m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("pacat"),
            {playback ? QStringLiteral("--playback") : QStringLiteral("--record"),
                playback ? QStringLiteral("--device=testsink") : QStringLiteral("--device=testmic"),
                QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                QStringLiteral("--channels=1")});
        m_process.waitForStarted(5000);
    }
    ~OtherClient() { end(); }
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

} // namespace

TEST(PulseDeviceActivity, OurOwnStreamsLeaveTheDevicesIdleAndAnotherClientsStreamsCount)
{
    auto context = PulseAudioContext::acquire();
    ASSERT_TRUE(QCoro::waitFor(context->waitReady()));

    // Our capture of the microphone and our playback into the sink.
    PulseRecordStream capture(context);
    ASSERT_EQ(capture.open(QStringLiteral("testmic"), 48000, 1, {}, {}), 0);
    ASSERT_TRUE(QCoro::waitFor(capture.waitReady()));
    PulsePlaybackOutput playback;
    QString error;
    ASSERT_TRUE(playback.loadSource(
        std::make_shared<MemoryPcmSource>(QByteArray(16000 * 2 * 60, '\0')), 16000, 1, &error)); // a minute
    playback.play();
    // The server reports both devices running, for our streams alone.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto sink = QCoro::waitFor(context->sink(QStringLiteral("testsink")));
            const auto source = QCoro::waitFor(context->source(QStringLiteral("testmic")));
            return sink && sink->running && source && source->running;
        },
        generousMs));

    std::optional<AudioDeviceActivitySnapshot> last;
    int snapshots = 0;
    auto activity = makePulseDeviceActivity();
    activity->start([&](const AudioDeviceActivitySnapshot& snapshot) {
        last = snapshot;
        ++snapshots;
    });
    // The first reading comes after our streams were running.
    ASSERT_TRUE(waitUntil([&] { return snapshots > 0; }, generousMs));
    EXPECT_EQ(last->inputDevice, QStringLiteral("testmic"));
    EXPECT_EQ(last->outputDevice, QStringLiteral("testsink"));
    EXPECT_FALSE(last->inputRunning);
    EXPECT_FALSE(last->outputRunning);

    struct Case {
        const char* what;
        bool playback;
        bool AudioDeviceActivitySnapshot::*running;
    };
    for (const Case& c : {Case {"another client records the microphone", false, &AudioDeviceActivitySnapshot::inputRunning},
             Case {"another client plays into the sink", true, &AudioDeviceActivitySnapshot::outputRunning}}) {
        SCOPED_TRACE(c.what);
        OtherClient other(c.playback);
        EXPECT_TRUE(waitUntil([&] { return (*last).*c.running; }, generousMs));
        other.end();
        // Ours still play and record: the device reads idle again.
        EXPECT_TRUE(waitUntil([&] { return !((*last).*c.running); }, generousMs));
        EXPECT_FALSE(last->inputRunning || last->outputRunning);
    }
    EXPECT_TRUE(capture.isOpen());
    EXPECT_TRUE(playback.isPlaying());

    activity->stop();
    // A reading still under way ends with its answer.
    EXPECT_TRUE(waitForPulseAnswers());
    capture.close();
    playback.stop();
}
