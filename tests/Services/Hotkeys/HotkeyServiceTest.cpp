#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Platform/Input/X11KeyMap.h"
#include "Services/Hotkeys/HotkeyService.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class FakeTap : public KeyEventTap
{
public:
    bool install(Handler h, const QList<KeyGrab>& g) override
    {
        handler = std::move(h);
        grabs = g;
        installed = true;
        return true;
    }
    void remove() override
    {
        installed = false;
        handler = nullptr;
    }
    void setEnabled(bool e) override { enabled = e; }
    bool isInstalled() const override { return installed; }
    QList<KeyGrab> takenGrabs() const override { return taken; }
    std::optional<bool> probeTaken(const KeyGrab& grab) const override
    {
        probes << grab;
        return heldElsewhere;
    }

    Handler handler;
    mutable QList<KeyGrab> probes;
    std::optional<bool> heldElsewhere;
    QList<KeyGrab> grabs;
    QList<KeyGrab> taken;
    bool installed = false;
    bool enabled = true;
};

// A keyboard that turns presses into tap events with the right flags.
class HotkeyServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        HotkeyConfig::setSettingsReader([this](const QString& key) { return settings.value(key); });
        auto fake = std::make_unique<FakeTap>();
        tap = fake.get();
        service = std::make_unique<HotkeyService>(std::move(fake), [this] { return trusted; });
        service->setOnHotkeyDown([this] { calls << "down"; });
        service->setOnHotkeyUp([this] { calls << "up"; });
        service->setOnHandsOffModeChanged([this](bool on) { calls << (on ? "handsOff" : "handsOn"); });
    }
    void TearDown() override
    {
        service.reset();
        HotkeyConfig::setSettingsReader(nullptr);
        Clock::setShared(nullptr);
    }

    quint64 flags() const
    {
        quint64 f = 0;
        for (quint16 code : heldModifiers) {
            const auto m = X11KeyMap::modifierKey(code);
            f |= m->flag | m->deviceBit;
        }
        return f;
    }
    void key(quint16 code, bool down, bool repeat = false)
    {
        KeyTapEvent e;
        e.keyCode = code;
        if (X11KeyMap::modifierKey(code)) {
            e.type = KeyTapEvent::Type::flagsChanged;
            if (down)
                heldModifiers.insert(code);
            else
                heldModifiers.remove(code);
        } else {
            e.type = down ? KeyTapEvent::Type::keyDown : KeyTapEvent::Type::keyUp;
            e.autoRepeat = repeat;
        }
        e.flags = flags();
        service->handleEvent(e);
        QCoreApplication::processEvents();
    }
    QStringList take()
    {
        QCoreApplication::processEvents();
        QStringList out = calls;
        calls.clear();
        return out;
    }
    void wait(std::chrono::milliseconds ms)
    {
        clock.advance(ms);
        QCoreApplication::processEvents();
    }

    TestClock clock;
    QHash<QString, QVariant> settings;
    FakeTap* tap = nullptr;
    std::unique_ptr<HotkeyService> service;
    QStringList calls;
    QSet<quint16> heldModifiers;
    bool trusted = true;
};

constexpr quint16 rightCmd = 54, leftCmd = 55, leftShift = 56, leftOption = 58, leftControl = 59;
constexpr quint16 space = 49, keyD = 2, keyA = 0, f5 = 96;

TEST_F(HotkeyServiceTest, HoldStartsAtOnceAndStopsAfterTheDelay)
{
    service->start();
    ASSERT_TRUE(service->isRunning());
    key(rightCmd, true);
    EXPECT_EQ(take(), QStringList{"down"});
    wait(1000ms);
    key(rightCmd, false);
    wait(149ms);
    EXPECT_TRUE(take().isEmpty());
    wait(1ms);
    EXPECT_EQ(take(), QStringList{"up"});
    // The left Command key is not the hotkey.
    key(leftCmd, true);
    key(leftCmd, false);
    EXPECT_TRUE(take().isEmpty());
}

TEST_F(HotkeyServiceTest, DoubleTapEntersHandsOffAndTheNextPressStops)
{
    service->start();
    key(rightCmd, true);
    key(rightCmd, false);
    wait(100ms);
    key(rightCmd, true);
    EXPECT_EQ(take(), (QStringList{"down", "handsOff"}));
    key(rightCmd, false);
    wait(1000ms);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_TRUE(service->isHandsOffMode());
    key(rightCmd, true);
    key(rightCmd, false);
    wait(1000ms);
    EXPECT_EQ(take(), (QStringList{"handsOn", "up"}));
}

TEST_F(HotkeyServiceTest, LateSecondPressAfterTheStopStartsAFreshRecording)
{
    settings["doubleTapInterval"] = 0.3;
    service->start();
    key(rightCmd, true);
    key(rightCmd, false);
    wait(200ms); // the delayed stop has run
    key(rightCmd, true);
    EXPECT_EQ(take(), (QStringList{"down", "up", "down"}));
    EXPECT_FALSE(service->isHandsOffMode());
}

TEST_F(HotkeyServiceTest, StopCancelsAPendingDelayedStop)
{
    service->start();
    key(rightCmd, true);
    key(rightCmd, false);
    service->stop();
    EXPECT_FALSE(tap->installed);
    wait(1000ms);
    EXPECT_EQ(take(), QStringList{"down"});
}

TEST_F(HotkeyServiceTest, ToggleStartsAndStopsWithDebounceAndRepeats)
{
    service->start();
    heldModifiers.insert(leftOption);
    key(space, true);
    EXPECT_EQ(take(), (QStringList{"handsOff", "down"}));
    key(space, true, true); // auto-repeat: nothing happens
    key(space, false);
    wait(300ms);
    key(space, true); // too soon: ignored
    key(space, false);
    EXPECT_TRUE(take().isEmpty());
    wait(300ms);
    key(space, true);
    EXPECT_EQ(take(), (QStringList{"handsOn", "up"}));
    key(space, false);
    // An extra modifier does not match Option+Space.
    wait(1000ms);
    heldModifiers.insert(leftCmd);
    key(space, true);
    EXPECT_TRUE(take().isEmpty());
}

TEST_F(HotkeyServiceTest, ToggleWhileHoldingUpgradesAndHoldPressThenStops)
{
    settings["hotkeyKeyCode"] = f5;
    service->start();
    key(f5, true);
    heldModifiers.insert(leftOption);
    key(space, true);
    EXPECT_EQ(take(), (QStringList{"down", "handsOff"}));
    key(space, false);
    heldModifiers.clear();
    key(f5, false);
    wait(1000ms);
    EXPECT_TRUE(take().isEmpty()); // releasing the hold key does not stop
    key(f5, true); // a non-modifier hold key stops through hands-off
    EXPECT_EQ(take(), (QStringList{"handsOn", "up"}));
}

TEST_F(HotkeyServiceTest, ModifierHoldKeyDuringToggleRecordingPasses)
{
    service->start();
    heldModifiers.insert(leftOption);
    key(space, true);
    key(space, false);
    heldModifiers.clear();
    take();
    key(rightCmd, true);
    key(rightCmd, false);
    wait(1000ms);
    EXPECT_TRUE(take().isEmpty());
}

TEST_F(HotkeyServiceTest, HoldWithModifiersEndsWhenAModifierIsReleased)
{
    settings["hotkeyKeyCode"] = keyD;
    settings["hotkeyModifiers"] = qint64(0x40000 | 0x20000);
    service->start();
    key(leftControl, true);
    key(leftShift, true);
    key(keyD, true);
    key(keyD, true, true); // repeats start nothing
    key(leftShift, false); // letting go of Shift ends the hold
    wait(150ms);
    EXPECT_EQ(take(), (QStringList{"down", "up"}));
    key(keyD, false);
    key(keyA, true);
    // The key itself is taken from applications; modifier-only keys are not.
    ASSERT_EQ(tap->grabs.size(), 2);
    EXPECT_EQ(tap->grabs[1].keyCode, keyD);
    EXPECT_EQ(tap->grabs[1].modifiers, 0x60000u);
}

TEST_F(HotkeyServiceTest, StartNeedsTrustAndSuspendBlocksHotkeys)
{
    trusted = false;
    service->start();
    EXPECT_FALSE(service->isRunning());
    EXPECT_FALSE(tap->installed);

    trusted = true;
    service->start();
    ASSERT_TRUE(service->isRunning());
    ASSERT_EQ(tap->grabs.size(), 1); // only the toggle key: right Super passes through
    EXPECT_EQ(tap->grabs[0].keyCode, space);

    service->suspend();
    EXPECT_TRUE(service->isRunning());
    EXPECT_FALSE(tap->enabled);
    key(rightCmd, true);
    key(rightCmd, false);
    EXPECT_TRUE(take().isEmpty());
    service->resume();
    EXPECT_TRUE(tap->enabled);
    key(rightCmd, true);
    EXPECT_EQ(take(), QStringList{"down"});
}

TEST_F(HotkeyServiceTest, ResetToggleStateClearsWithoutCallbacks)
{
    service->start();
    heldModifiers.insert(leftOption);
    key(space, true);
    take();
    service->resetToggleState();
    EXPECT_FALSE(service->isHandsOffMode());
    EXPECT_TRUE(take().isEmpty());
    wait(600ms);
    key(space, false);
    key(space, true);
    EXPECT_EQ(take(), (QStringList{"handsOff", "down"})); // a fresh toggle start
}

// The grabs are made again on resume: a key another program let go of in the
// meantime is ours again.
TEST_F(HotkeyServiceTest, TakenStateFollowsTheGrabsOfStartAndResume)
{
    tap->taken = {KeyGrab {space, 0x80000, false}};
    QObject observer;
    QList<bool> changes;
    service->connectHotkeyTakenChanged(&observer, [&](bool taken) { changes << taken; });
    service->start();
    EXPECT_TRUE(service->isHotkeyTaken());
    EXPECT_TRUE(service->isToggleTaken()) << "which hotkey is taken is known";
    EXPECT_FALSE(service->isHoldTaken());
    heldModifiers.insert(leftOption);
    key(space, true);
    key(space, false);
    heldModifiers.clear();
    EXPECT_TRUE(take().isEmpty());

    service->suspend();
    tap->taken.clear();
    service->resume();
    EXPECT_FALSE(service->isHotkeyTaken());
    heldModifiers.insert(leftOption);
    key(space, true);
    EXPECT_EQ(take(), (QStringList {"handsOff", "down"}));
    EXPECT_EQ(changes, (QList<bool> {true, false}));
}

// Onboarding shows its hotkey step and its ready step while the service is
// stopped: the taken state is then asked of the server, once per combination.
TEST_F(HotkeyServiceTest, WhileStoppedTheTakenStateIsProbedForTheConfiguredCombination)
{
    tap->heldElsewhere = true;
    EXPECT_TRUE(service->isToggleTaken());
    EXPECT_TRUE(service->isHotkeyTaken());
    EXPECT_FALSE(service->isHoldTaken()) << "a lone modifier hold key is never grabbed";
    ASSERT_EQ(tap->probes.size(), 1);
    EXPECT_EQ(tap->probes.front().keyCode, space);

    // Running: the grabs of the start tell, not a probe.
    service->start();
    EXPECT_FALSE(service->isToggleTaken());
    EXPECT_EQ(tap->probes.size(), 1);

    // Stopped again, with another toggle combination: asked afresh.
    service->stop();
    settings["toggleHotkeyKeyCode"] = keyD;
    tap->heldElsewhere.reset();
    EXPECT_FALSE(service->isToggleTaken()) << "unknown counts as free";
    EXPECT_EQ(tap->probes.size(), 2);
}

// A hotkey saved in the settings while the service is stopped (the settings
// opened from onboarding) is probed at once, and those who show the taken
// state hear of it: the note under the old combination does not stay.
TEST_F(HotkeyServiceTest, WhileStoppedASavedHotkeyIsProbedAndAnnounced)
{
    QObject observer;
    QList<bool> changes;
    service->connectHotkeyTakenChanged(&observer, [&](bool taken) { changes << taken; });
    tap->heldElsewhere = true;
    EXPECT_TRUE(service->isToggleTaken());

    settings["toggleHotkeyKeyCode"] = keyD;
    settings["toggleHotkeyModifiers"] = qint64(0xC0000); // Ctrl+Alt
    tap->heldElsewhere = false;
    NotificationCenter::shared().post(QStringLiteral("hotkeyDidChange"));
    EXPECT_EQ(changes, QList<bool> {false});
    EXPECT_FALSE(service->isToggleTaken());
    ASSERT_FALSE(tap->probes.isEmpty());
    EXPECT_EQ(std::pair(tap->probes.last().keyCode, tap->probes.last().modifiers), std::pair(keyD, quint64(0xC0000)));
}

// A toggle hotkey that is a modifier key alone (stored by an earlier version)
// is never grabbed: the grab would take the whole keyboard while it is held.
TEST_F(HotkeyServiceTest, AModifierKeyAsTheToggleIsNotGrabbed)
{
    settings["toggleHotkeyKeyCode"] = leftOption;
    settings["toggleHotkeyModifiers"] = 0;
    service->start();
    ASSERT_TRUE(service->isRunning());
    for (const KeyGrab& grab : tap->grabs)
        EXPECT_NE(grab.keyCode, leftOption);
}

// X11 reports no Fn: a shortcut that needs it is neither grabbed (which
// would take the bare key from every application) nor matched.
TEST_F(HotkeyServiceTest, ShortcutsNeedingFnAreNeitherGrabbedNorMatched)
{
    constexpr quint64 fn = 0x800000;
    settings["toggleHotkeyModifiers"] = qint64(fn);
    settings["hotkeyKeyCode"] = keyD;
    settings["hotkeyModifiers"] = qint64(fn | 0x40000);
    service->start();
    ASSERT_TRUE(service->isRunning());
    EXPECT_TRUE(tap->grabs.isEmpty());
    key(space, true);
    key(space, false);
    key(leftControl, true);
    key(keyD, true);
    key(keyD, false);
    key(leftControl, false);
    wait(1000ms);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_FALSE(service->isHotkeyTaken());
}

} // namespace
