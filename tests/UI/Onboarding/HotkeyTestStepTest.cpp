#include "OnboardingTestSupport.h"

#include "UI/Onboarding/HotkeyTestStepView.h"

using namespace std::chrono_literals;

namespace {

class HotkeyTestStepTest : public OnboardingTest {
protected:
    void SetUp() override
    {
        OnboardingTest::SetUp();
        auto& env = HotkeyTestStepView::environment();
        env.makeTap = [this] { return std::make_unique<FakeTap>(&tap); };
        env.isActive = [this](const QWidget*) { return active; };
    }
    void TearDown() override
    {
        HotkeyTestStepView::resetEnvironment();
        OnboardingTest::TearDown();
    }
    FakeTap* tap = nullptr;
    bool active = true;

    static constexpr quint64 super = HotkeyTestStepView::commandFlag;
    static constexpr quint64 alt = HotkeyTestStepView::optionFlag;
    static constexpr quint64 shift = 1u << 17;
};

using Type = KeyTapEvent::Type;

TEST_F(HotkeyTestStepTest, HoldCheckFollowsTheRightSuperKeyOnly)
{
    HotkeyTestStepView page;
    page.show();
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->grabCount, 0) << "the page only listens";

    tap->send(Type::flagsChanged, 55, super); // left Super
    EXPECT_FALSE(page.cmdConfirmed());
    tap->send(Type::flagsChanged, 55, 0);

    tap->send(Type::flagsChanged, 54, super);
    EXPECT_TRUE(page.cmdPressed());
    EXPECT_TRUE(page.cmdConfirmed());
    EXPECT_DOUBLE_EQ(page.holdCard()->keyScale(), 1.1);
    EXPECT_TRUE(page.holdCard()->isPassed());
    EXPECT_TRUE(page.holdCard()->checkMark()->isVisible());
    tap->send(Type::flagsChanged, 54, 0);
    EXPECT_FALSE(page.cmdPressed());
    EXPECT_DOUBLE_EQ(page.holdCard()->keyScale(), 1.0);
    EXPECT_TRUE(page.holdCard()->isPassed());
    EXPECT_TRUE(page.skipHint()->isVisible());
    EXPECT_FALSE(page.completionRow()->isVisible());
}

TEST_F(HotkeyTestStepTest, ToggleCheckNeedsAltAndResetsAfterAMoment)
{
    HotkeyTestStepView page;
    page.show();
    ASSERT_TRUE(tap);
    tap->send(Type::keyDown, 49, 0); // Space alone
    EXPECT_FALSE(page.spaceConfirmed());

    tap->send(Type::keyDown, 49, alt | shift);
    EXPECT_TRUE(page.spacePressed());
    EXPECT_TRUE(page.spaceConfirmed());
    EXPECT_DOUBLE_EQ(page.toggleCard()->keyScale(), 1.1);
    clock.advance(200ms);
    tap->send(Type::keyDown, 49, alt);
    // The first press's reset is not postponed by the second.
    clock.advance(100ms);
    EXPECT_FALSE(page.spacePressed());
    EXPECT_DOUBLE_EQ(page.toggleCard()->keyScale(), 1.0);
    clock.advance(200ms);
    EXPECT_FALSE(page.spacePressed());

    tap->send(Type::flagsChanged, 54, super);
    EXPECT_TRUE(page.completionRow()->isVisible());
    EXPECT_FALSE(page.skipHint()->isVisible());
}

TEST_F(HotkeyTestStepTest, KeysWhileInactiveOrOffScreenAreNotSeen)
{
    auto page = std::make_unique<HotkeyTestStepView>();
    page->show();
    ASSERT_TRUE(tap);
    active = false;
    tap->send(Type::flagsChanged, 54, super);
    tap->send(Type::keyDown, 49, alt);
    EXPECT_FALSE(page->cmdConfirmed());
    EXPECT_FALSE(page->spaceConfirmed());

    active = true;
    page->hide();
    EXPECT_EQ(tap, nullptr) << "the tap goes when the page leaves the screen";
    page->show();
    ASSERT_TRUE(tap);
    tap->send(Type::keyDown, 49, alt);
    page.reset();
    EXPECT_EQ(tap, nullptr);
    clock.advance(1s); // the reset of a gone page changes nothing
}

} // namespace
