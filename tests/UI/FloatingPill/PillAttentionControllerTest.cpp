#include "PillTestSupport.h"

#include "UI/FloatingPill/PillAttentionController.h"
#include "UI/FloatingPill/PillContents.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class PillAttentionControllerTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    void TearDown() override { Clock::setShared(nullptr); }
    TestClock clock;
};

TEST_F(PillAttentionControllerTest, BurstsOfThreePulsesAtGrowingIntervals)
{
    PillAttentionController attention;
    attention.start();
    attention.start();
    clock.advance(milliseconds(11999));
    EXPECT_EQ(attention.burstTrigger(), 0);
    clock.advance(milliseconds(1));
    EXPECT_EQ(attention.burstTrigger(), 1);
    clock.advance(milliseconds(400));
    EXPECT_EQ(attention.burstTrigger(), 2);
    clock.advance(milliseconds(400));
    EXPECT_EQ(attention.burstTrigger(), 3);

    // Intervals 165, 210, … 570 s, then every 600 s.
    clock.advance(milliseconds(165000 - 800 - 1));
    EXPECT_EQ(attention.burstTrigger(), 3);
    clock.advance(milliseconds(1));
    EXPECT_EQ(attention.burstTrigger(), 4);
    clock.advance(milliseconds(800));
    int expected = 6;
    for (int burst = 2; burst <= 12; ++burst) {
        const int interval = std::min(120 + 45 * burst, 600);
        clock.advance(seconds(interval) - milliseconds(801));
        EXPECT_EQ(attention.burstTrigger(), expected) << burst;
        clock.advance(milliseconds(801));
        expected += 3;
        EXPECT_EQ(attention.burstTrigger(), expected) << burst;
    }
    EXPECT_EQ(clock.pendingCount(), 1);

    // Stopped, nothing more fires; a new start waits 12 s again.
    attention.stop();
    EXPECT_EQ(clock.pendingCount(), 0);
    clock.advance(seconds(3600));
    EXPECT_EQ(attention.burstTrigger(), expected);
    attention.start();
    clock.advance(seconds(12));
    EXPECT_EQ(attention.burstTrigger(), expected + 1);

    // A controller gone before its timer leaves nothing behind.
    {
        PillAttentionController gone;
        gone.start();
    }
    attention.stop();
    clock.advance(seconds(60));
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(PillAttentionControllerTest, IdleContentRunsItOnlyWhileShownAndAsked)
{
    IdlePillContent idle;
    idle.setAttentionActive(true);
    EXPECT_FALSE(idle.attention().isActive());
    idle.show();
    EXPECT_TRUE(idle.attention().isActive());
    idle.setAttentionActive(false);
    EXPECT_FALSE(idle.attention().isActive());
    idle.setAttentionActive(true);
    EXPECT_TRUE(idle.attention().isActive());
    clock.advance(seconds(12));
    EXPECT_EQ(idle.attention().burstTrigger(), 1);
    idle.hide();
    EXPECT_FALSE(idle.attention().isActive());
}

} // namespace
