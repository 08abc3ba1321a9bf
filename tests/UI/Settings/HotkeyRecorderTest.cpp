/*
 * Drives a recorder engine with scripted key presses, releases and waits, and compares the key
 * code and modifier flags it reports with a table. The engine tests install a test clock as the
 * shared clock, build a fresh engine per row, start it and let play() run the row's steps, so
 * timeouts depend on the steps and not on real time. Outcomes come back through the engine's
 * signals and its isRecording() and lastRefusal() state. Two smaller tables check the key cap
 * labels for stored hotkeys and the repair of a saved microphone choice.
 */
#include "UI/Settings/HotkeyKeyCapsView.h"
#include "UI/Settings/HotkeyRecorderEngine.h"
#include "UI/Settings/MicrophoneChoice.h"

#include "Async/Clock.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace {

// One step of a recording: a key goes down or up, or time passes.
struct Step {
    enum Kind { press, release, wait } kind;
    // Used by press and release only; a wait leaves it 0.
    unsigned long keysym = 0;
    int ms = 0;
};
Step down(unsigned long keysym)
{
    return {Step::press, keysym};
}
Step up(unsigned long keysym)
{
    return {Step::release, keysym};
}
Step after(int ms)
{
    // The 0 fills the keysym's place, since the members are initialised in the order they are
    // declared.
    return {Step::wait, 0, ms};
}
// Runs the steps in order on the caller's thread. A wait moves the test clock instead of sleeping,
// so a three-second hold costs no real time. The result of keyPressed() is dropped here; callers
// judge a row by signals and state.
void play(HotkeyRecorderEngine& engine, TestClock& clock, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        if (step.kind == Step::press)
            engine.keyPressed(step.keysym);
        else if (step.kind == Step::release)
            engine.keyReleased(step.keysym);
        else
            clock.advance(std::chrono::milliseconds(step.ms));
    }
}

// Each row ends in one of three ways: a recorded pair, a cancellation, or an engine still
// listening with no result at all. The first two must give exactly one signal and leave the engine
// idle.
TEST(HotkeyRecorderTest, RecordsCombinationsLoneModifiersAndCancellations)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::pair<qint64, qint64>> recorded; // nullopt: nothing recorded
        bool cancelled = false;
        // Set for rows whose steps decide nothing; they are checked for silence and then stopped,
        // so the other two expectations are not read.
        bool stillRecording = false;
    };
    // Flags add up one bit per held modifier: Shift 0x20000, Ctrl 0x40000, Alt 0x80000, Super
    // 0x100000. Shift+Super+K therefore expects code 40 with 0x20000 + 0x100000 = 0x120000. A
    // modifier recorded alone has its own code and flags 0, as Super_R gives (54, 0). Two
    // modifiers pressed and released without another key record nothing. Shifted keysyms map to
    // the same key as plain ones: XK_K gives 40 like XK_k, and exclam gives 18. Caps Lock adds no
    // flag.
    const Case cases[] = {
        {"Alt+Space", {down(XK_Alt_L), down(XK_space)}, std::pair(49, 0x80000)},
        {"Escape alone", {down(XK_Escape)}, std::nullopt, true},
        {"Escape with modifiers", {down(XK_Control_L), down(XK_Shift_L), down(XK_Escape)}, std::nullopt, true},
        {"Super_R by release", {down(XK_Super_R), after(200), up(XK_Super_R)}, std::pair(54, 0)},
        {"Super_R by timeout", {down(XK_Super_R), after(500)}, std::pair(54, 0)},
        {"Super_R just short of the timeout", {down(XK_Super_R), after(499)}, std::nullopt, false, true},
        {"Shift then Super_R, both released",
            {down(XK_Shift_L), after(100), down(XK_Super_R), after(100), up(XK_Super_R), up(XK_Shift_L), after(2000)},
            std::nullopt, false, true},
        {"Shift+Super+K after a long hold", {down(XK_Shift_L), after(100), down(XK_Super_L), after(3000), down(XK_k)},
            std::pair(40, 0x120000)},
        {"Super_R then K", {down(XK_Super_R), after(100), down(XK_k)}, std::pair(40, 0x100000)},
        {"Caps Lock then Ctrl+K", {down(XK_Caps_Lock), up(XK_Caps_Lock), down(XK_Control_L), down(XK_K)},
            std::pair(40, 0x40000)},
        {"Ctrl+Shift+1 arrives as exclam", {down(XK_Control_L), down(XK_Shift_L), down(XK_exclam)},
            std::pair(18, 0x60000)},
        {"unmappable key ignored", {down(XK_Print), down(XK_F1)}, std::pair(122, 0)},
        {"held modifier repeating", {down(XK_Super_R), after(300), down(XK_Super_R), after(200)}, std::pair(54, 0)},
    };
    // One clock serves all rows and is never turned back, so each engine starts at a later time
    // than the one before. It lives on this stack frame, which is why the shared pointer is reset
    // at the end of the test.
    TestClock clock;
    Clock::setShared(&clock);
    for (const Case& c : cases) {
        HotkeyRecorderEngine engine;
        std::optional<std::pair<qint64, qint64>> recorded;
        // Counts both signals together, so a row that records and also cancels, or reports twice,
        // fails even if the last values look right.
        int results = 0;
        bool cancelled = false;
        QObject::connect(&engine, &HotkeyRecorderEngine::recorded, [&](qint64 code, qint64 flags) {
            recorded = std::pair(code, flags);
            ++results;
        });
        QObject::connect(&engine, &HotkeyRecorderEngine::cancelled, [&] {
            cancelled = true;
            ++results;
        });
        engine.start();
        play(engine, clock, c.steps);
        if (c.stillRecording) {
            EXPECT_EQ(results, 0) << c.name;
            EXPECT_TRUE(engine.isRecording()) << c.name;
            engine.stop();
            clock.advance(std::chrono::seconds(1));
            EXPECT_EQ(results, 0) << c.name << ": a stopped recorder's timer stays silent";
            continue;
        }
        clock.advance(std::chrono::seconds(1)); // a stale timer must not add a second result
        EXPECT_EQ(results, 1) << c.name;
        EXPECT_EQ(recorded, c.recorded) << c.name;
        EXPECT_EQ(cancelled, c.cancelled) << c.name;
        EXPECT_FALSE(engine.isRecording()) << c.name;
        // The return value tells whether the engine took the key; once idle it must answer false.
        EXPECT_FALSE(engine.keyPressed(XK_a)) << c.name << ": an idle recorder lets keys pass";
    }
    Clock::setShared(nullptr);
}

// Combinations that cannot work are refused with their reason, and the
// recorder keeps listening for one that can.
TEST(HotkeyRecorderTest, RefusesWhatCannotWorkAndKeepsRecording)
{
    using Refusal = HotkeyRecorderEngine::Refusal;
    // Another program holds Alt+Space; the other hotkey is Super+K unless a case says otherwise.
    const std::pair<qint64, qint64> superK {40, 0x100000};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<Refusal> refusal; // nullopt: recorded
        std::pair<qint64, qint64> other;
        bool allowsLoneModifier = true; // false: recording the toggle hotkey
    };
    // Only the exact pair matters to a refusal. Alt+Space is (49, 0x80000) and is held elsewhere,
    // while Ctrl+Alt+Space is (49, 0xC0000) and is recorded. A bare letter is refused, and so is
    // one with only Shift, but a bare function key is accepted. In the last row the other hotkey
    // is (2, 0x40000), so that Super+K does not clash with it.
    const Case cases[] = {
        {"bare letter", {down(XK_k)}, Refusal::takenFromEveryApplication, superK},
        {"Shift+1 (exclam)", {down(XK_Shift_L), down(XK_exclam)}, Refusal::takenFromEveryApplication, superK},
        {"bare Space", {down(XK_space)}, Refusal::takenFromEveryApplication, superK},
        {"the other hotkey", {down(XK_Super_R), after(100), down(XK_k)}, Refusal::otherHotkey, superK},
        {"the other hotkey, a lone modifier", {down(XK_Alt_R), after(100), up(XK_Alt_R)}, Refusal::otherHotkey,
            {61, 0}},
        {"held by another program", {down(XK_Alt_L), down(XK_space)}, Refusal::takenByAnotherProgram, superK},
        {"a bare function key", {down(XK_F5)}, std::nullopt, superK},
        {"Ctrl+Alt+Space", {down(XK_Control_L), down(XK_Alt_L), down(XK_space)}, std::nullopt, superK},
        {"a lone modifier", {down(XK_Super_R), after(500)}, std::nullopt, superK},
        {"a lone modifier as the toggle, released", {down(XK_Alt_L), after(100), up(XK_Alt_L)}, Refusal::loneModifier,
            superK, false},
        {"a lone modifier as the toggle, held, then released", {down(XK_Super_R), after(500), up(XK_Super_R)},
            Refusal::loneModifier, superK, false},
        {"Alt+Space as the toggle", {down(XK_Alt_R), down(XK_space)}, Refusal::takenByAnotherProgram, superK, false},
        {"Super+K as the toggle", {down(XK_Super_L), down(XK_k)}, std::nullopt, {2, 0x40000}, false},
    };
    TestClock clock;
    Clock::setShared(&clock);
    for (const Case& c : cases) {
        HotkeyRecorderEngine engine;
        QList<std::pair<qint64, qint64>> checked;
        // The rules are the other hotkey, a check for combinations held by another program, and
        // whether a lone modifier may be recorded. The check notes each pair it is asked about and
        // answers true for Alt+Space alone. They are set before start(), so they hold from the
        // first key.
        engine.setRules({c.other,
            [&](qint64 code, qint64 flags) {
                checked << std::pair(code, flags);
                return std::pair(code, flags) == std::pair(qint64(49), qint64(0x80000));
            },
            c.allowsLoneModifier});
        std::optional<std::pair<qint64, qint64>> recorded;
        std::optional<Refusal> refused;
        QObject::connect(
            &engine, &HotkeyRecorderEngine::recorded, [&](qint64 code, qint64 flags) { recorded = std::pair(code, flags); });
        QObject::connect(&engine, &HotkeyRecorderEngine::refused, [&](Refusal why) { refused = why; });
        engine.start();
        // No time is added after the steps, so the "a lone modifier" row shows that a hold of 500
        // ms is itself enough to record.
        play(engine, clock, c.steps);
        EXPECT_EQ(refused, c.refusal) << c.name;
        // The signal and the stored reason must agree, and both stay empty when the combination
        // was recorded.
        EXPECT_EQ(engine.lastRefusal(), c.refusal) << c.name;
        EXPECT_EQ(recorded.has_value(), !c.refusal) << c.name;
        EXPECT_EQ(engine.isRecording(), c.refusal.has_value()) << c.name << ": a refusal keeps recording";
        // Wrapping one side in std::string compares the text; two const char pointers would be
        // compared by address.
        if (c.name == std::string("a lone modifier")) {
            EXPECT_TRUE(checked.isEmpty()) << c.name << ": lone modifiers are never grabbed, so never checked";
        }
        if (c.refusal) {
            // Something that works is still taken afterwards.
            for (const Step& step : c.steps)
                if (step.kind == Step::press)
                    engine.keyReleased(step.keysym);
            // The keys of the row were let go first because keyPressed() gets only a keysym: held
            // modifiers are known from earlier presses, and a leftover Shift could add 0x20000.
            // Ctrl, Alt and D then give code 2 with 0x40000 + 0x80000 = 0xC0000.
            engine.keyPressed(XK_Control_L);
            engine.keyPressed(XK_Alt_L);
            engine.keyPressed(XK_d);
            EXPECT_EQ(recorded, std::pair(qint64(2), qint64(0xC0000))) << c.name;
        }
    }
    Clock::setShared(nullptr);
}

// The toggle hotkey takes no lone modifier, but a modifier held while the user
// looks for the rest of a combination is not one yet: nothing is refused
// until it is released alone.
TEST(HotkeyRecorderTest, TheToggleRefusesALoneModifierOnlyWhenReleasedAlone)
{
    using Refusal = HotkeyRecorderEngine::Refusal;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::pair<qint64, qint64>> recorded;
        int refusals; // loneModifier refusals seen
    };
    // The waits of 600 and 800 ms are longer than the 500 ms after which a lone modifier is
    // recorded where that is allowed. Here passing that time neither records nor refuses, and the
    // later key still completes the combination.
    const Case cases[] = {
        {"Ctrl held, then Space", {down(XK_Control_L), after(800), down(XK_space)}, std::pair(49, 0x40000), 0},
        {"Ctrl held, Alt held, then K", {down(XK_Control_L), after(600), down(XK_Alt_L), after(600), down(XK_k)},
            std::pair(40, 0xC0000), 0},
        {"Super_R held a long time", {down(XK_Super_R), after(3000)}, std::nullopt, 0},
        {"Super_R held, then released alone", {down(XK_Super_R), after(3000), up(XK_Super_R)}, std::nullopt, 1},
        {"Alt tapped", {down(XK_Alt_L), after(100), up(XK_Alt_L)}, std::nullopt, 1},
    };
    TestClock clock;
    Clock::setShared(&clock);
    for (const Case& c : cases) {
        HotkeyRecorderEngine engine;
        // The check for other programs is left empty, so these rows also need the engine to work
        // without one.
        engine.setRules({std::pair(qint64(40), qint64(0x100000)), {}, false});
        std::optional<std::pair<qint64, qint64>> recorded;
        int refusals = 0;
        QObject::connect(&engine, &HotkeyRecorderEngine::recorded,
            [&](qint64 code, qint64 flags) { recorded = std::pair(code, flags); });
        QObject::connect(&engine, &HotkeyRecorderEngine::refused, [&](Refusal why) {
            EXPECT_EQ(why, Refusal::loneModifier) << c.name;
            ++refusals;
        });
        engine.start();
        play(engine, clock, c.steps);
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(refusals, c.refusals) << c.name;
        EXPECT_EQ(engine.lastRefusal().has_value(), c.refusals > 0) << c.name;
        EXPECT_EQ(recorded, c.recorded) << c.name;
        // Only a recorded combination ends the recording; a refused modifier leaves the engine
        // listening.
        EXPECT_EQ(engine.isRecording(), !c.recorded) << c.name;
    }
    Clock::setShared(nullptr);
}

TEST(HotkeyKeyCapsTest, LabelsForStoredHotkeys)
{
    // Modifier caps come first, in the order Ctrl, Alt, Shift, Super, whatever the flags' bit
    // order: 0x1E0000 holds all four. A modifier's own key follows as the last cap, so (54,
    // 0x100000) shows two, but fn appears once whether or not its flag is set. A code without a
    // name falls back to "Key" and its number.
    const std::tuple<qint64, qint64, QStringList> cases[] = {
        {54, 0, {"Right Super"}},
        {49, 0x80000, {"Alt", "Space"}},
        {40, 0x1E0000, {"Ctrl", "Alt", "Shift", "Super", "K"}},
        {63, 0x800000, {"fn"}},
        {63, 0, {"fn"}},
        {54, 0x100000, {"Super", "Right Super"}},
        {18, 0, {"Key18"}},
        {40, 0x10000, {"K"}}, // Caps Lock bit: no cap
        {58, -1, {"Left Alt"}}, // outside the mask's domain: no modifiers
        {122, 0x40000, {"Ctrl", "F1"}},
    };
    for (const auto& [code, flags, expected] : cases)
        EXPECT_EQ(HotkeyKeyCapsView::labels(code, flags), expected) << code << "/" << flags;
    EXPECT_FALSE(HotkeyKeyCapsView::isStandaloneModifierKeyCode(57));

    HotkeyKeyCapsView view(49, 0x80000);
    EXPECT_EQ(view.findChildren<KeyCapView*>().size(), 2);
    // Going from two caps to one must drop the old caps at once. No events run before the count,
    // so caps merely queued for deletion would still be found as children.
    view.setHotkey(54, 0);
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(view.findChildren<KeyCapView*>().size(), 1);
    EXPECT_EQ(view.findChildren<KeyCapView*>()[0]->label(), QStringLiteral("Right Super"));
}

// A saved microphone is replaced by "default" only when a list was read and does not contain it.
// With no reading the choice stays, so a passing failure to list devices does not lose the user's
// setting.
TEST(MicrophoneChoiceTest, RepairsAStaleChoiceOnlyFromAListThatWasRead)
{
    const MicrophoneReading both {{{"41", "USB", false}, {"73", "Headset", true}}, AudioDevice {"73", "Headset", true}};
    const MicrophoneReading onlyFortyOne {{{"41", "USB", true}}, AudioDevice {"41", "USB", true}};
    // A reading that succeeded and found no devices, which is not the same as std::nullopt, where
    // nothing could be read.
    const MicrophoneReading none {};
    const std::tuple<const char*, QString, std::optional<MicrophoneReading>, QString> cases[] = {
        {"default with no devices", "default", none, "default"},
        {"default unreadable", "default", std::nullopt, "default"},
        {"present", "73", both, "73"},
        {"gone", "73", onlyFortyOne, "default"},
        {"gone, no devices at all", "73", none, "default"},
        {"unreadable keeps it", "73", std::nullopt, "73"},
    };
    for (const auto& [name, saved, reading, expected] : cases)
        EXPECT_EQ(MicrophoneChoice::repaired(saved, reading), expected) << name;
}

} // namespace
