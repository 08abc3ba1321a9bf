#include "OnboardingTestSupport.h"

#include "Core/NotificationCenter.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Onboarding/ReadyStepView.h"
#include "UI/Settings/HotkeyTakenNote.h"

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
        env.hotkeys = &hotkeys;
        env.chooseAnother = [this](QWidget*) { ++choices; };
    }
    void TearDown() override
    {
        HotkeyTestStepView::resetEnvironment();
        OnboardingTest::TearDown();
    }
    FakeTap* tap = nullptr;
    bool active = true;
    MockHotkeyService hotkeys;
    int choices = 0;

    // Right Super down, with the bit of its side, as the listener reports it.
    static constexpr quint64 super = HotkeyTestStepView::commandFlag | 0x10;
    static constexpr quint64 leftSuper = HotkeyTestStepView::commandFlag | 0x08;
    static constexpr quint64 alt = HotkeyTestStepView::optionFlag;
    static constexpr quint64 shift = 1u << 17;
    static constexpr quint64 ctrl = 1u << 18;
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

// Under a window manager that keeps Alt+Space, the press reaches it too: the
// page never ticks a hotkey another program holds, says so and offers another.
TEST_F(HotkeyTestStepTest, AHotkeyAnotherProgramHoldsIsNeverTicked)
{
    hotkeys.setHotkeysTaken(true, false);
    HotkeyTestStepView page;
    page.show();
    ASSERT_TRUE(tap);
    EXPECT_TRUE(page.toggleTakenNote()->isVisible());
    EXPECT_FALSE(page.holdTakenNote()->isVisible());
    tap->send(Type::keyDown, 49, alt);
    tap->send(Type::flagsChanged, 54, super);
    EXPECT_FALSE(page.spaceConfirmed());
    EXPECT_FALSE(page.toggleCard()->isPassed());
    EXPECT_TRUE(page.holdCard()->isPassed());
    EXPECT_FALSE(page.completionRow()->isVisible());
    ASSERT_TRUE(page.toggleTakenNote()->chooseButton());
    page.toggleTakenNote()->chooseButton()->click();
    EXPECT_EQ(choices, 1);

    // Given back by the other program, the hotkey can be tried again.
    hotkeys.setHotkeysTaken(false, false);
    EXPECT_FALSE(page.toggleTakenNote()->isVisible());
    tap->send(Type::keyDown, 49, alt);
    EXPECT_TRUE(page.toggleCard()->isPassed());
    EXPECT_TRUE(page.completionRow()->isVisible());

    // The last page's reminder says it as well.
    hotkeys.setHotkeysTaken(true, false);
    ReadyStepView ready;
    ready.show();
    auto* note = ready.findChild<HotkeyTakenNote*>(QStringLiteral("onboarding.ready.toggleTaken"));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_FALSE(ready.findChild<HotkeyTakenNote*>(QStringLiteral("onboarding.ready.holdTaken"))->isVisible());
    // The note takes the check mark's place, which comes back with the hotkey.
    auto* icon = ready.findChild<QWidget*>(QStringLiteral("onboarding.ready.") + QStringLiteral("icon"));
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->isVisible());
    note->chooseButton()->click();
    EXPECT_EQ(choices, 2);
    hotkeys.setHotkeysTaken(false, false);
    EXPECT_FALSE(note->isVisible());
    EXPECT_TRUE(icon->isVisible());
}

TEST_F(HotkeyTestStepTest, ToggleCheckNeedsAltAndResetsAfterAMoment)
{
    HotkeyTestStepView page;
    page.show();
    ASSERT_TRUE(tap);
    tap->send(Type::keyDown, 49, 0); // Space alone
    EXPECT_FALSE(page.spaceConfirmed());

    tap->send(Type::keyDown, 49, alt);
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

// After "Choose another" the page and the last page show and test the keys the
// program will listen to: Alt+Space, still held by the desktop, is no longer
// ticked once the toggle hotkey is Ctrl+Alt+K, and a changed check starts over.
// A check is ticked only by a press that would start a recording: the
// listener wants the hotkey's modifiers exactly, and the very key on its side.
TEST_F(HotkeyTestStepTest, OnlyAPressTheListenerWouldActOnIsTicked)
{
    struct Event {
        Type type;
        quint16 keyCode;
        quint64 flags;
    };
    struct Case {
        const char* name;
        std::optional<std::pair<int, qint64>> hold; // stored hold hotkey; default Right Super
        std::vector<Event> events;
        bool holdTicked;
        bool toggleTicked;
    };
    const std::vector<Case> cases = {
        {"Alt+Space", std::nullopt, {{Type::keyDown, 49, alt}}, false, true},
        {"Ctrl+Alt+Space", std::nullopt, {{Type::keyDown, 49, ctrl | alt}}, false, false},
        {"Shift+Alt+Space", std::nullopt, {{Type::keyDown, 49, shift | alt}}, false, false},
        {"Super+Alt+Space", std::nullopt, {{Type::keyDown, 49, leftSuper | alt}}, false, false},
        {"Right Super", std::nullopt, {{Type::flagsChanged, 54, super}}, true, false},
        {"Right Super released while Left Super is held", std::nullopt,
            {{Type::flagsChanged, 55, leftSuper}, {Type::flagsChanged, 54, leftSuper}}, false, false},
        {"Ctrl+D", std::pair(2, qint64(0x40000)), {{Type::keyDown, 2, ctrl}}, true, false},
        {"Ctrl+Shift+D for Ctrl+D", std::pair(2, qint64(0x40000)), {{Type::keyDown, 2, ctrl | shift}}, false, false},
    };
    for (const Case& c : cases) {
        defaults.setValue(QStringLiteral("hotkeyKeyCode"), c.hold ? c.hold->first : 54);
        defaults.setValue(QStringLiteral("hotkeyModifiers"), c.hold ? c.hold->second : qint64(0));
        HotkeyTestStepView page;
        page.show();
        ASSERT_TRUE(tap) << c.name;
        for (const Event& e : c.events)
            tap->send(e.type, e.keyCode, e.flags);
        EXPECT_EQ(page.cmdConfirmed(), c.holdTicked) << c.name;
        EXPECT_EQ(page.holdCard()->isPassed(), c.holdTicked) << c.name;
        EXPECT_EQ(page.spaceConfirmed(), c.toggleTicked) << c.name;
        EXPECT_EQ(page.toggleCard()->isPassed(), c.toggleTicked) << c.name;
    }
}

TEST_F(HotkeyTestStepTest, ShowsAndTestsTheStoredHotkeysAndFollowsAChange)
{
    hotkeys.setHotkeysTaken(true, false);
    HotkeyTestStepView page;
    page.show();
    ReadyStepView ready;
    ASSERT_TRUE(tap);
    const auto readyKeys = [&ready](const char* name) {
        auto* keys = ready.findChild<OnboardingKeyCaps*>(QString::fromLatin1(name));
        return keys ? keys->keys() : QStringList();
    };
    EXPECT_EQ(page.holdCard()->keys(), QStringList {"Right Super"});
    EXPECT_EQ(page.toggleCard()->keys(), (QStringList {"Alt", "Space"}));
    EXPECT_EQ(readyKeys("onboarding.ready.toggleKeys"), (QStringList {"Alt", "Space"}));
    tap->send(Type::flagsChanged, 54, super);
    tap->send(Type::flagsChanged, 54, 0);
    EXPECT_TRUE(page.cmdConfirmed());

    // Another toggle hotkey is saved; the listener finds it free.
    defaults.setValue(QStringLiteral("toggleHotkeyKeyCode"), 40); // K
    defaults.setValue(QStringLiteral("toggleHotkeyModifiers"), qint64(0xC0000));
    hotkeys.setHotkeysTaken(false, false);
    NotificationCenter::shared().post(QStringLiteral("hotkeyDidChange"));
    EXPECT_EQ(page.toggleCard()->keys(), (QStringList {"Ctrl", "Alt", "K"}));
    EXPECT_EQ(readyKeys("onboarding.ready.toggleKeys"), (QStringList {"Ctrl", "Alt", "K"}));
    EXPECT_TRUE(page.cmdConfirmed()) << "the hold hotkey did not change";
    tap->send(Type::keyDown, 49, alt);
    EXPECT_FALSE(page.spaceConfirmed()) << "Alt+Space is not what the program listens to";
    tap->send(Type::keyDown, 40, alt);
    EXPECT_FALSE(page.spaceConfirmed());
    tap->send(Type::keyDown, 40, ctrl | alt);
    EXPECT_TRUE(page.spaceConfirmed());
    EXPECT_TRUE(page.completionRow()->isVisible());

    // A hold hotkey with a key: down at its press, up at its release.
    defaults.setValue(QStringLiteral("hotkeyKeyCode"), 2); // D
    defaults.setValue(QStringLiteral("hotkeyModifiers"), qint64(0x40000));
    NotificationCenter::shared().post(QStringLiteral("hotkeyDidChange"));
    EXPECT_EQ(page.holdCard()->keys(), (QStringList {"Ctrl", "D"}));
    EXPECT_EQ(readyKeys("onboarding.ready.holdKeys"), (QStringList {"Ctrl", "D"}));
    EXPECT_FALSE(page.cmdConfirmed()) << "a check passed with other keys starts over";
    EXPECT_FALSE(page.completionRow()->isVisible());
    tap->send(Type::flagsChanged, 54, super);
    EXPECT_FALSE(page.cmdConfirmed());
    tap->send(Type::keyDown, 2, ctrl);
    EXPECT_TRUE(page.cmdPressed());
    EXPECT_TRUE(page.cmdConfirmed());
    tap->send(Type::keyUp, 2, ctrl);
    EXPECT_FALSE(page.cmdPressed());
    EXPECT_TRUE(page.completionRow()->isVisible());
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
