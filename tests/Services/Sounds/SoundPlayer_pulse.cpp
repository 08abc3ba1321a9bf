// The feedback sounds through the test sound server: each plays to its end.
#include "Services/Sounds/SoundPlayer.h"
#include "support/AudioTestSupport.h"

#include <gtest/gtest.h>

TEST(SoundPlayerPulse, CuesPlayToTheirEndThroughTheSoundServer)
{
    SoundPlayer player;
    ASSERT_TRUE(player.play(QStringLiteral("Pop"), 0.3f));
    ASSERT_TRUE(player.play(QStringLiteral("Basso"), 0.5f));
    EXPECT_EQ(player.playingCount(), 2);
    EXPECT_TRUE(AudioTestSupport::waitUntil([&] { return player.playingCount() == 0; }, 10'000));
}
