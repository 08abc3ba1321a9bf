/*
 * Drives the session limit warning with a test clock, so that its countdown and its delayed
 * dismissal need no real waiting. Advancing the clock moves the countdown, and spinEvents() lets
 * queued work run before the dismissed counter is read. The last test only saves a picture.
 */
#include "PillTestSupport.h"

#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SessionTimeLimitWarningTooltipTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    // The clock is a member of the fixture, so the shared pointer to it has to be cleared before
    // the fixture is destroyed.
    void TearDown() override { Clock::setShared(nullptr); }
    TestClock clock;
    int dismissed = 0;
};

TEST_F(SessionTimeLimitWarningTooltipTest, CountsDownAndAsksForDismissalFourSecondsAfterZero)
{
    struct Case {
        int seconds;
        const char* text;
    };
    // Minutes are not padded and seconds take two digits: 125 is 2 minutes and 5 seconds, hence
    // 2:05.
    for (const Case& c : {Case {125, "2:05"}, Case {600, "10:00"}, Case {0, "0:00"}, Case {75, "1:15"}})
        EXPECT_EQ(SessionTimeLimitWarningTooltip(c.seconds, {}).timeText(), c.text);

    // Starts one second above the colour change: 11 is still amber, 10 is already red.
    SessionTimeLimitWarningTooltip warning(11, [this] { ++dismissed; });
    EXPECT_EQ(warning.timeColor(), SessionTimeLimitWarningTooltip::amber());
    warning.show();
    clock.advance(seconds(1));
    EXPECT_EQ(warning.timeText(), "0:10");
    EXPECT_EQ(warning.timeColor(), SessionTimeLimitWarningTooltip::warningRed());
    clock.advance(seconds(10));
    EXPECT_EQ(warning.timeText(), "0:00");
    clock.advance(seconds(1));
    EXPECT_FALSE(warning.isCountingDown());
    EXPECT_TRUE(warning.isDismissalPending());
    // The tick after 0:00 used one second and started a wait of three more, four in all. At 2999
    // ms that wait is one millisecond short.
    clock.advance(milliseconds(2999));
    spinEvents();
    EXPECT_EQ(dismissed, 0);
    clock.advance(milliseconds(1));
    spinEvents();
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SessionTimeLimitWarningTooltipTest, ClosingDismissesOnceAndHidingStopsEverything)
{
    SessionTimeLimitWarningTooltip warning(0, [this] { ++dismissed; });
    warning.show();
    clock.advance(seconds(1));
    ASSERT_TRUE(warning.isDismissalPending());
    warning.setHovering(true);
    // Closing must also cancel the dismissal already pending, or the ten seconds below would count
    // a second one.
    warning.dismissNow();
    EXPECT_EQ(dismissed, 1);
    clock.advance(seconds(10));
    spinEvents();
    EXPECT_EQ(dismissed, 1) << "the dismissal was announced twice";

    SessionTimeLimitWarningTooltip hidden(3, [this] { ++dismissed; });
    hidden.show();
    clock.advance(seconds(1));
    hidden.hide();
    clock.advance(seconds(30));
    spinEvents();
    // One tick took 3 to 2 before hiding, and the 30 seconds after it change nothing. The counter
    // still holds the 1 from the first warning.
    EXPECT_EQ(hidden.remainingSeconds(), 2);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SessionTimeLimitWarningTooltipTest, RendersForALook)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    SessionTimeLimitWarningTooltip warning(75, {});
    warning.resize(warning.sizeHint());
    warning.setHovering(true);
    QImage image(warning.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(120, 120, 120));
    // Leaving out DrawWindowBackground keeps the grey fill visible behind the tooltip.
    warning.render(&image, {}, {}, QWidget::DrawChildren);
    EXPECT_TRUE(image.save(folder + "/pill-session-warning.png"));
}

} // namespace
