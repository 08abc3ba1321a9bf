/*
 * Checks how the permissions page follows the microphone and accessibility state, by polling and
 * by its buttons. The poll and the pauses run on the test clock, while the microphone probe runs
 * on a pool thread, so the tests advance the clock to start a check and then wait in real time for
 * its answer. Each answer reaches the test through the page's callback, which fills written. Most
 * tests wait for the first entry there before they act, so that the opening check cannot mix with
 * what they do next.
 */
#include "OnboardingTestSupport.h"

#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Onboarding/PermissionsStepView.h"

#include <QTimer>

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

class PermissionsStepTest : public OnboardingTest {
protected:
    // The page starts as not granted and is shown at once, because polling goes with being
    // visible. There is no spin here: a caller that needs the first answer waits for it.
    std::unique_ptr<PermissionsStepView> makePage()
    {
        auto page = std::make_unique<PermissionsStepView>(false, [this](bool granted) { written.push_back(granted); });
        page->show();
        return page;
    }
    // The granted values the page reported, oldest first; empty means that no check has answered
    // yet.
    std::vector<bool> written;
};

TEST_F(PermissionsStepTest, CardsFollowThePollBothWays)
{
    auto page = makePage();
    // The clock has not moved yet, so this first answer comes from a check made on opening, not
    // from the poll.
    ASSERT_TRUE(waitUntil([&] { return !written.empty(); }));
    EXPECT_FALSE(page->microphoneCard()->isGranted());
    EXPECT_TRUE(page->skipHint()->isVisible());
    EXPECT_FALSE(page->allGrantedBadge()->isVisible());
    EXPECT_TRUE(page->microphoneCard()->actionButton()->isVisible());

    microphone = true;
    trusted = true;
    // Changing the flags alone does nothing until the next poll, and one interval is enough to
    // start it.
    clock.advance(PermissionsStepView::pollInterval);
    ASSERT_TRUE(waitUntil([&] { return page->allGranted(); }));
    EXPECT_TRUE(page->microphoneCard()->isGranted());
    EXPECT_TRUE(page->accessibilityCard()->isGranted());
    EXPECT_TRUE(page->accessibilityCard()->grantedIcon()->isVisible());
    EXPECT_FALSE(page->accessibilityCard()->actionButton()->isVisible());
    EXPECT_TRUE(page->allGrantedBadge()->isVisible());
    EXPECT_FALSE(page->skipHint()->isVisible());
    EXPECT_TRUE(written.back());

    // A permission taken away later must show too: only the accessibility card falls back, and the
    // page as a whole no longer counts as granted.
    trusted = false;
    clock.advance(PermissionsStepView::pollInterval);
    ASSERT_TRUE(waitUntil([&] { return !page->allGranted(); }));
    EXPECT_TRUE(page->microphoneCard()->isGranted());
    EXPECT_FALSE(page->accessibilityCard()->isGranted());
    EXPECT_TRUE(page->skipHint()->isVisible());
    EXPECT_FALSE(written.back());
    spin();
    EXPECT_TRUE(sent.empty()) << "a check sends no telemetry";

    // Off screen the poll stops.
    page->hide();
    // No timer is left on the test clock, so a hidden page cannot start another probe.
    EXPECT_EQ(clock.pendingCount(), 0);
}

// The sound server may take long to answer: the event loop goes on, no second
// probe starts meanwhile, and an answer for a page that is gone is dropped.
TEST_F(PermissionsStepTest, AHangingProbeBlocksNothing)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> probes {0};
    // Counts each probe and then holds its pool thread until the test releases it, like a sound
    // server that does not answer. It uses locals of the test, so the pool must be empty before
    // the test returns.
    PermissionService::platform().microphoneAvailable = [&] {
        ++probes;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return true;
    };
    auto page = makePage();
    ASSERT_TRUE(waitUntil([&] { return probes.load() == 1; }));
    bool ranMeanwhile = false;
    QTimer::singleShot(0, [&] { ranMeanwhile = true; });
    EXPECT_TRUE(waitUntil([&] { return ranMeanwhile; }));
    // Three intervals would bring three more probes if the page did not wait for the one under
    // way; the count stays at 1.
    clock.advance(PermissionsStepView::pollInterval * 3);
    spin();
    EXPECT_EQ(probes.load(), 1);
    EXPECT_TRUE(page->isCheckingPermissions());

    // The page goes while its probe is still blocked, and only then is the probe released. Its
    // answer therefore finds no page, and after the pool and the event loop are drained the
    // callback must not have been called.
    page.reset();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    QThreadPool::globalInstance()->waitForDone();
    spin();
    EXPECT_TRUE(written.empty());
}

TEST_F(PermissionsStepTest, RefusedMicrophoneShowsTheWarningAndReportsIt)
{
    auto page = makePage();
    ASSERT_TRUE(waitUntil([&] { return !written.empty(); }));
    page->microphoneCard()->actionButton()->click();
    // The button is off as soon as it is pressed, so a second click cannot start a second request.
    EXPECT_FALSE(page->microphoneCard()->actionButton()->isEnabled());
    EXPECT_EQ(page->microphoneCard()->actionButton()->text(), QStringLiteral("Allow"));
    // The request asks the sound server again off this thread, then pauses 0.2 s.
    ASSERT_TRUE(waitUntil([&] {
        // The pause starts only once the pool thread has answered, at a moment the test cannot
        // know, so one single advance could come too early. Moving 100 ms on each pass covers the
        // 0.2 s in two passes after the answer.
        clock.advance(100ms);
        return !page->isResettingMicrophonePermission();
    }));
    spin();
    EXPECT_TRUE(page->microphoneCard()->actionButton()->isEnabled());
    ASSERT_TRUE(page->microphoneFixMessage());
    EXPECT_TRUE(page->warning()->isVisible());
    EXPECT_TRUE(page->warning()->text().contains(QStringLiteral("murmelo.log")));
    EXPECT_FALSE(page->warning()->text().contains(QStringLiteral("Mac")));
    ASSERT_EQ(names(), (std::vector<QString> {"onboarding.permission.requested", "onboarding.permission.denied"}));
    EXPECT_EQ(sent[1].properties.value("permission").toString(), "microphone");

    // The next press takes the warning away before it asks again.
    page->requestMicrophone();
    EXPECT_FALSE(page->warning()->isVisible());
    // Lets the second request finish as well, so that nothing of it is still running when the page
    // is destroyed.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(100ms);
        return !page->isResettingMicrophonePermission();
    }));
}

TEST_F(PermissionsStepTest, AccessibilityButtonWhileTrustedGrantsAtOnce)
{
    auto page = makePage();
    ASSERT_TRUE(waitUntil([&] { return !written.empty(); }));
    // Trust is given only after the opening check, and the clock stands still, so the grant below
    // can come only from the button and not from a poll.
    trusted = true;
    page->accessibilityCard()->actionButton()->click();
    EXPECT_TRUE(page->accessibilityCard()->isGranted());
    // The card changes within the click, but the events are read after the event loop has run.
    spin();
    ASSERT_EQ(names(), (std::vector<QString> {"onboarding.permission.requested", "onboarding.permission.granted"}));
    EXPECT_EQ(sent[1].properties.value("permission").toString(), "accessibility");
}

TEST_F(PermissionsStepTest, UntrustedAccessibilityIsCheckedASecondLater)
{
    auto page = makePage();
    ASSERT_TRUE(waitUntil([&] { return !written.empty(); }));
    page->requestAccessibility();
    spin();
    // Until the second is over the outcome is open, so only the request is reported. The denial
    // follows once the clock has moved and trust is still missing.
    EXPECT_EQ(names(), std::vector<QString> {"onboarding.permission.requested"});
    clock.advance(1s);
    spin();
    ASSERT_EQ(names(), (std::vector<QString> {"onboarding.permission.requested", "onboarding.permission.denied"}));
}

} // namespace
