#include "PillTestSupport.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "UI/FloatingPill/FloatingHintWindow.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"

#include <gtest/gtest.h>

namespace {

class PillSatelliteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
    }
    void TearDown() override
    {
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    UserDefaults defaults {QString()};
    TestClock clock;
};

TEST_F(PillSatelliteTest, SessionWarningSitsAboveThePillAndFollowsIt)
{
    FloatingPillWindowController controller;
    controller.setUpWithView(new QWidget);
    controller.show();
    controller.showSessionTimeLimitWarning(90);
    FloatingHintWindow* window = controller.sessionWarningWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->testAttribute(Qt::WA_TransparentForMouseEvents));
    QWidget* first = window->content();

    const QRectF pill = controller.window().pillFrame();
    const QRectF warning = FloatingPillWindowController::satelliteFrame(*window);
    EXPECT_NEAR(warning.center().x(), pill.center().x(), 1);
    EXPECT_NEAR(warning.y(), pill.bottom() + 6, 1);
    EXPECT_GE(warning.height(), 32);

    // A second show keeps the running countdown.
    controller.showSessionTimeLimitWarning(10);
    EXPECT_EQ(window->content(), first);
    EXPECT_EQ(static_cast<SessionTimeLimitWarningTooltip*>(first)->remainingSeconds(), 90);

    // The pill growing to the recording size carries the warning along.
    controller.window().positionAtBottomCenter(600, 100);
    controller.updateState(PillVisualState::recording(0.2f, {}), RecordingState::Status::recording(), false);
    const QRectF moved = FloatingPillWindowController::satelliteFrame(*window);
    EXPECT_NEAR(moved.center().x(), controller.window().anchorCenterX(), 1);

    // Near the top of the screen it stays inside the visible frame.
    const QRectF v = *FloatingPillGeometry::visibleFrame();
    controller.window().positionAtBottomCenter(v.center().x(), v.bottom());
    controller.updateState(PillVisualState::idle(), RecordingState::Status::idle(), false);
    EXPECT_LE(FloatingPillWindowController::satelliteFrame(*window).bottom(), v.bottom() + 1);
}

TEST_F(PillSatelliteTest, ShowDuringFadeOutEndsVisibleAndDismissalIsAnnouncedOnce)
{
    FloatingPillWindowController controller;
    controller.setUpWithView(new QWidget);
    controller.show();
    controller.showSessionTimeLimitWarning(30);
    FloatingHintWindow* window = controller.sessionWarningWindow();
    window->finishFade();

    controller.hideSessionTimeLimitWarning();
    EXPECT_TRUE(window->isFadingOut());
    controller.showSessionTimeLimitWarning(30);
    window->finishFade();
    spinEvents();
    EXPECT_TRUE(window->isVisible()) << "the finished fade-out hid a shown warning";
    EXPECT_TRUE(controller.isSessionWarningVisible());

    int announced = 0;
    auto observer = NotificationCenter::shared().observe(
        NotificationNames::sessionWarningDismissedByUser, nullptr, [&announced](const Notification&) { ++announced; });
    auto* tooltip = static_cast<SessionTimeLimitWarningTooltip*>(window->content());
    tooltip->dismissNow();
    spinEvents();
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(controller.isSessionWarningVisible());
    window->finishFade();
    spinEvents();
    EXPECT_FALSE(window->isVisible());
    clock.advance(std::chrono::seconds(60));
    spinEvents();
    EXPECT_EQ(announced, 1);
    NotificationCenter::shared().removeObserver(observer);
}

} // namespace
