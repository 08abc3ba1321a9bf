#include "PillTestSupport.h"
#include "support/WithTestSettings.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "UI/FloatingPill/FloatingHintWindow.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"
#include "UI/FloatingPill/PillTooltips.h"
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"

#include <QEnterEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace {

class PillSatelliteTest : public WithTestSettings {};

using Controller = FloatingPillWindowController;

// Each satellite with the way it is shown and the rules that differ.
struct SatelliteCase {
    const char* name;
    std::function<void(Controller&)> show;
    std::function<FloatingHintWindow*(const Controller&)> window;
    double minimumHeight;
    bool clampsVertically;
    bool takesClicks;
};

const std::vector<SatelliteCase>& satelliteCases()
{
    static const std::vector<SatelliteCase> cases {
        {"hint", [](Controller& c) { c.showHint(QStringLiteral("⌃K")); },
            [](const Controller& c) { return c.hintWindow(); }, 36, false, false},
        {"saved to history", [](Controller& c) { c.showSavedToHistoryTooltip(std::nullopt); },
            [](const Controller& c) { return c.notificationWindow(); }, 36, false, false},
        {"session warning", [](Controller& c) { c.showSessionTimeLimitWarning(300); },
            [](const Controller& c) { return c.sessionWarningWindow(); }, 32, true, true},
        {"meeting badge", [](Controller& c) { c.showMeetingBadge(); },
            [](const Controller& c) { return c.meetingBadgeWindow(); }, 28, true, false},
        {"meeting switch",
            [](Controller& c) { c.showMeetingSwitchPrompt("pill.switchToMeeting", "person.2.wave.2", 120); },
            [](const Controller& c) { return c.meetingSwitchWindow(); }, 36, true, true},
    };
    return cases;
}

// A full click (press and release) at the centre of rect in widget.
void clickAt(QWidget* widget, const QRectF& rect)
{
    const QPointF at = rect.center();
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QCoreApplication::sendEvent(widget, &release);
}

TEST_F(PillSatelliteTest, EverySatelliteTakesTheSlotAboveThePillInsideTheScreen)
{
    const QRectF v = *FloatingPillGeometry::visibleFrame();
    for (const SatelliteCase& c : satelliteCases()) {
        Controller controller;
        controller.setUpWithView(new QWidget);
        EXPECT_EQ(c.window(controller), nullptr) << c.name;
        controller.show();
        controller.window().positionAtBottomCenter(v.center().x(), v.y() + 100);
        c.show(controller);
        FloatingHintWindow* window = c.window(controller);
        ASSERT_TRUE(window) << c.name;
        EXPECT_TRUE(window->isVisible()) << c.name;
        EXPECT_EQ(window->acceptsPointer(), c.takesClicks) << c.name;
        EXPECT_EQ(window->testAttribute(Qt::WA_TransparentForMouseEvents), !c.takesClicks) << c.name;
        const QRectF pill = controller.window().pillFrame();
        const QRectF slot = Controller::satelliteFrame(*window);
        EXPECT_NEAR(slot.center().x(), pill.center().x(), 1) << c.name;
        EXPECT_NEAR(slot.y(), pill.bottom() + 6, 1) << c.name;
        EXPECT_GE(slot.height(), c.minimumHeight) << c.name;
        // The window (with its shadow) never lies over the pill.
        EXPECT_GE(FloatingPillGeometry::fromQt(window->geometry()).y(), pill.bottom() - 0.5) << c.name;

        // In a top corner: pushed inside horizontally; held below the top
        // edge only where the rule says so.
        Controller corner;
        corner.setUpWithView(new QWidget);
        corner.show();
        corner.window().positionAtBottomCenter(v.x(), v.bottom());
        c.show(corner);
        const QRectF cornerSlot = Controller::satelliteFrame(*c.window(corner));
        EXPECT_NEAR(cornerSlot.x(), v.x(), 1) << c.name;
        if (c.clampsVertically)
            EXPECT_NEAR(cornerSlot.bottom(), v.bottom(), 1) << c.name;
        else
            EXPECT_NEAR(cornerSlot.y(), corner.window().pillFrame().bottom() + 6, 1) << c.name;
    }
}

TEST_F(PillSatelliteTest, DraggingThePillCarriesHintBadgeAndWarningButNotTheOthers)
{
    Controller controller;
    auto* content = new QWidget;
    controller.setUpWithView(content);
    controller.show();
    controller.window().positionAtBottomCenter(400, 200);
    for (const SatelliteCase& c : satelliteCases())
        c.show(controller);
    std::map<std::string, QRectF> before;
    for (const SatelliteCase& c : satelliteCases())
        before[c.name] = Controller::satelliteFrame(*c.window(controller));

    FloatingPillWindow& pill = controller.window();
    QPointF pointer(100, 100);
    pill.globalMouseLocation = [&pointer] { return pointer; };
    auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(content, &event);
    };
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    pointer = {110, 100};
    send(QEvent::MouseMove, Qt::LeftButton);
    pointer = {160, 130};
    send(QEvent::MouseMove, Qt::LeftButton);
    const QRectF dragged = pill.pillFrame();
    // Mid-drag the carried satellites centre on the live frame.
    for (const char* name : {"hint", "session warning", "meeting badge"}) {
        const auto& c = *std::find_if(satelliteCases().begin(), satelliteCases().end(),
            [name](const SatelliteCase& s) { return std::string(s.name) == name; });
        const QRectF slot = Controller::satelliteFrame(*c.window(controller));
        EXPECT_NEAR(slot.center().x(), dragged.center().x(), 1) << name;
        EXPECT_NEAR(slot.y(), dragged.bottom() + 6, 1) << name;
    }
    for (const char* name : {"saved to history", "meeting switch"}) {
        const auto& c = *std::find_if(satelliteCases().begin(), satelliteCases().end(),
            [name](const SatelliteCase& s) { return std::string(s.name) == name; });
        EXPECT_EQ(Controller::satelliteFrame(*c.window(controller)), before[name]) << name;
    }
    send(QEvent::MouseButtonRelease, Qt::NoButton);
}

TEST_F(PillSatelliteTest, HidingDropsOntoThePillAndFadesAShowDuringTheFadeEndsVisible)
{
    Controller controller;
    controller.setUpWithView(new QWidget);
    controller.show();
    // Hiding what was never shown creates nothing.
    controller.hideHint();
    controller.hideMeetingBadge();
    controller.hideSavedToHistoryTooltip();
    controller.hideMeetingSwitchPrompt();
    EXPECT_FALSE(controller.hintWindow() || controller.meetingBadgeWindow() || controller.notificationWindow()
        || controller.meetingSwitchWindow());

    const double pillTop = controller.window().pillFrame().bottom();
    struct Case {
        const char* name;
        std::function<void()> show;
        std::function<void()> hide;
        std::function<FloatingHintWindow*()> window;
        bool drops;
    };
    const std::vector<Case> cases {
        {"hint", [&] { controller.setHintVisible(true, "K"); }, [&] { controller.setHintVisible(false, "K"); },
            [&] { return controller.hintWindow(); }, true},
        {"badge", [&] { controller.showMeetingBadge(); }, [&] { controller.hideMeetingBadge(); },
            [&] { return controller.meetingBadgeWindow(); }, true},
        {"saved", [&] { controller.showSavedToHistoryTooltip(QStringLiteral("Queued")); },
            [&] { controller.hideSavedToHistoryTooltip(); }, [&] { return controller.notificationWindow(); }, true},
        {"prompt", [&] { controller.showMeetingSwitchPrompt("pill.meetingQuestion", "mic.fill", 120); },
            [&] { controller.hideMeetingSwitchPrompt(); }, [&] { return controller.meetingSwitchWindow(); }, false},
    };
    for (const Case& c : cases) {
        c.show();
        FloatingHintWindow* window = c.window();
        window->finishFade();
        c.hide();
        EXPECT_TRUE(window->isFadingOut()) << c.name;
        EXPECT_NEAR(Controller::satelliteFrame(*window).y(), pillTop + (c.drops ? 0 : 6), 1) << c.name;
        window->finishFade();
        EXPECT_FALSE(window->isVisible()) << c.name;

        c.show();
        window->finishFade();
        c.hide();
        c.show();
        window->finishFade();
        spinEvents();
        EXPECT_TRUE(window->isVisible()) << c.name << ": the finished fade-out hid a shown satellite";
        EXPECT_NEAR(window->windowOpacity(), 1, 0.01) << c.name;
    }
    EXPECT_TRUE(controller.isHintVisible());
    EXPECT_TRUE(controller.isMeetingBadgeVisible());
    EXPECT_TRUE(controller.isMeetingSwitchVisible());

    // Hiding the pill fades hint, badge and warning, takes the notification
    // away at once and leaves the prompt to its timers.
    controller.showSessionTimeLimitWarning(60);
    controller.hide();
    EXPECT_FALSE(
        controller.isHintVisible() || controller.isMeetingBadgeVisible() || controller.isSessionWarningVisible());
    EXPECT_FALSE(controller.notificationWindow()->isVisible());
    EXPECT_TRUE(controller.hintWindow()->isFadingOut());
    EXPECT_TRUE(controller.isMeetingSwitchVisible());
    EXPECT_FALSE(controller.meetingSwitchWindow()->isFadingOut());
}

TEST_F(PillSatelliteTest, MeetingSwitchPromptLeavesByAnswerHoverExitOrAfterTwoMinutes)
{
    Controller controller;
    controller.setUpWithView(new QWidget);
    controller.show();
    QStringList posted;
    auto& center = NotificationCenter::shared();
    const auto accepted = center.observe(
        NotificationNames::meetingSwitchAccepted, nullptr, [&](const Notification&) { posted << "accepted"; });
    const auto declined = center.observe(
        NotificationNames::meetingSwitchDeclined, nullptr, [&](const Notification&) { posted << "declined"; });
    auto prompt = [&] { return static_cast<MeetingSwitchPromptView*>(controller.meetingSwitchWindow()->content()); };
    auto settle = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        spinEvents();
    };

    controller.showMeetingSwitchPrompt("pill.switchToMeeting", "person.2.wave.2", 120);
    MeetingSwitchPromptView* first = prompt();
    EXPECT_EQ(first->labelKey(), "pill.switchToMeeting");
    controller.showMeetingSwitchPrompt("pill.meetingQuestion", "mic.fill", 120);
    EXPECT_EQ(prompt(), first) << "a shown prompt is not rebuilt";

    // The pointer leaves the pill; entering the prompt within 2 s keeps it.
    controller.scheduleMeetingSwitchHide(2.0);
    settle(std::chrono::milliseconds(1900));
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(prompt(), &enter);
    settle(std::chrono::seconds(10));
    EXPECT_TRUE(controller.isMeetingSwitchVisible());
    // Resting on it does not stop the automatic dismissal.
    settle(std::chrono::milliseconds(120'000 - 11'900 - 1));
    EXPECT_TRUE(controller.isMeetingSwitchVisible());
    settle(std::chrono::milliseconds(1));
    EXPECT_FALSE(controller.isMeetingSwitchVisible());

    // Leaving the prompt hides it 2 s later.
    controller.showMeetingSwitchPrompt("pill.meetingQuestion", "mic.fill", 120);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(prompt(), &leave);
    settle(std::chrono::milliseconds(1999));
    EXPECT_TRUE(controller.isMeetingSwitchVisible());
    settle(std::chrono::milliseconds(1));
    EXPECT_FALSE(controller.isMeetingSwitchVisible());
    EXPECT_EQ(clock.pendingCount(), 0) << "hiding stops the dismissal timer";

    // An answer posts once and hides the prompt.
    for (const char* answer : {"accepted", "declined"}) {
        controller.showMeetingSwitchPrompt("pill.meetingQuestion", "mic.fill", 120);
        controller.meetingSwitchWindow()->finishFade();
        posted.clear();
        clickAt(
            prompt(), std::string(answer) == "accepted" ? prompt()->acceptButtonRect() : prompt()->declineButtonRect());
        spinEvents();
        EXPECT_EQ(posted, QStringList {answer});
        EXPECT_FALSE(controller.isMeetingSwitchVisible()) << answer;
    }

    // The saved-to-history notification takes the prompt's place.
    controller.showMeetingSwitchPrompt("pill.meetingQuestion", "mic.fill", 120);
    controller.showSavedToHistoryTooltip(std::nullopt);
    EXPECT_FALSE(controller.isMeetingSwitchVisible());
    center.removeObserver(accepted);
    center.removeObserver(declined);
}

TEST_F(PillSatelliteTest, SessionWarningSitsAboveThePillAndFollowsIt)
{
    FloatingPillWindowController controller;
    controller.setUpWithView(new QWidget);
    controller.show();
    controller.showSessionTimeLimitWarning(90);
    FloatingHintWindow* window = controller.sessionWarningWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->testAttribute(Qt::WA_TransparentForMouseEvents)) << "its close button takes clicks";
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
