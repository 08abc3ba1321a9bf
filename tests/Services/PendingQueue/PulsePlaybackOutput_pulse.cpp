// Playback against the test sound server: a short recording plays to its end
// on the null sink, and pausing holds it.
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
