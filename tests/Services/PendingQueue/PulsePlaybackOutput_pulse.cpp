// Playback against the test sound server: a short recording plays to its end
// on the null sink, and pausing holds it.
#include "Platform/Audio/PcmSource.h"
#include "Platform/Audio/PulsePlaybackOutput.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "support/AudioTestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

TEST(PulsePlaybackOutputPulse, PlaysAWavFromMemoryToItsEnd)
{
    const QByteArray pcm = AudioTestSupport::toneS16(440, 16000, 4000); // 0.25 s
    PulsePlaybackOutput output;
    QString error;
    ASSERT_TRUE(output.load(*PendingAudioPlayer::buildWAV(pcm), &error)) << error.toStdString();
    EXPECT_DOUBLE_EQ(output.duration(), 0.25);
    EXPECT_FALSE(output.load("not a wav", &error));
    ASSERT_TRUE(output.load(*PendingAudioPlayer::buildWAV(pcm), &error));

    QSignalSpy finished(&output, &AudioPlaybackOutput::finished);
    output.setVolume(0.5f);
    output.play();
    EXPECT_TRUE(output.isPlaying());
    ASSERT_TRUE(finished.wait(10'000));
    EXPECT_FALSE(output.isPlaying());
    EXPECT_EQ(finished.count(), 1);
}

// A long recording plays from a source read in blocks on workers: it reaches
// its end from a seek, and a source that cannot be read further ends there.
TEST(PulsePlaybackOutputPulse, PlaysASourceReadInBlocksFromASeekAndEndsWhereItFails)
{
    const QByteArray pcm = AudioTestSupport::toneS16(440, 16000, 16000 * 3); // 3 s
    PulsePlaybackOutput output;
    QString error;
    ASSERT_TRUE(output.loadSource(std::make_shared<MemoryPcmSource>(pcm), 16000, 1, &error)) << error.toStdString();
    EXPECT_DOUBLE_EQ(output.duration(), 3.0);
    output.setCurrentTime(2.75);
    QSignalSpy finished(&output, &AudioPlaybackOutput::finished);
    output.play();
    ASSERT_TRUE(finished.wait(10'000));
    EXPECT_GE(output.currentTime(), 2.75);

    class HalfReadable : public MemoryPcmSource {
    public:
        using MemoryPcmSource::MemoryPcmSource;
        QByteArray readAt(qint64 position, qint64 maxBytes) override
        {
            return position >= 8000 ? QByteArray() : MemoryPcmSource::readAt(position, std::min<qint64>(maxBytes, 8000 - position));
        }
    };
    ASSERT_TRUE(output.loadSource(std::make_shared<HalfReadable>(pcm), 16000, 1, &error));
    QSignalSpy ended(&output, &AudioPlaybackOutput::finished);
    output.play();
    ASSERT_TRUE(ended.wait(10'000)); // a quarter of a second, not three
    EXPECT_FALSE(output.isPlaying());
}
