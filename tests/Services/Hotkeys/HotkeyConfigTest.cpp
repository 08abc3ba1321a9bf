/*
 * Checks how stored settings become hotkey codes, modifier masks, a double-tap interval and
 * display strings, and how key codes map to names and X11 keysyms. The fixture installs a reader
 * over an in-memory hash, so a test changes the configuration by writing to that hash and asking
 * the same config object again. The two table tests call static functions and need no fixture.
 */
#include "Platform/Input/X11KeyMap.h"
#include "Services/Hotkeys/HotkeyConfig.h"

#include <QHash>
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

namespace {

class HotkeyConfigTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The reader is shared by the whole class and captures this fixture. A key absent from the
        // hash yields an invalid QVariant, which stands for "nothing stored".
        HotkeyConfig::setSettingsReader([this](const QString& key) { return settings.value(key); });
    }
    // The static reader would otherwise keep a pointer to a destroyed fixture.
    void TearDown() override { HotkeyConfig::setSettingsReader(nullptr); }

    QHash<QString, QVariant> settings;
    HotkeyConfig config;
};

TEST_F(HotkeyConfigTest, DefaultsWhenNothingIsStored)
{
    EXPECT_EQ(config.keyCode(), 54);
    EXPECT_EQ(config.modifiers(), 0u);
    EXPECT_EQ(config.toggleKeyCode(), 49);
    EXPECT_EQ(config.toggleModifiers(), 0x80000u);
    EXPECT_DOUBLE_EQ(config.doubleTapInterval(), 0.3);
    EXPECT_EQ(config.displayString(), QStringLiteral("Right Super"));
    EXPECT_EQ(config.toggleDisplayString(), QStringLiteral("⌥+Space"));
}

TEST_F(HotkeyConfigTest, DisplayStringsOrderModifiersAndReadChangesAtOnce)
{
    settings["hotkeyKeyCode"] = 0;
    // The output order is fixed and is not the numeric order of the bits: ⌃ is 0x40000, ⌥ 0x80000,
    // ⇧ 0x20000, ❖ 0x100000.
    settings["hotkeyModifiers"] = qint64(0x100000 | 0x20000 | 0x80000 | 0x40000 | 0x800000);
    EXPECT_EQ(config.displayString(), QStringLiteral("⌃⌥⇧❖A")); // fn is not shown for the hold hotkey

    // Nothing is reloaded between the writes, so a value cached by the config object would fail
    // here.
    settings["hotkeyKeyCode"] = 2;
    settings["hotkeyModifiers"] = qint64(0x40000 | 0x20000);
    EXPECT_EQ(config.displayString(), QStringLiteral("⌃⇧D"));

    settings["toggleHotkeyKeyCode"] = 49;
    settings["toggleHotkeyModifiers"] = qint64(0x800000 | 0x40000);
    EXPECT_EQ(config.toggleDisplayString(), QStringLiteral("fn+⌃+Space"));
}

TEST_F(HotkeyConfigTest, DoubleTapIntervalFallsBackForNonPositiveValues)
{
    const std::pair<QVariant, double> cases[] = {
        {QVariant(0.0), 0.3}, {QVariant(-1.0), 0.3}, {QVariant(0.5), 0.5}, {QVariant("x"), 0.3}};
    for (const auto& [stored, expected] : cases) {
        settings["doubleTapInterval"] = stored;
        EXPECT_DOUBLE_EQ(config.doubleTapInterval(), expected) << stored.toString().toStdString();
    }
}

TEST_F(HotkeyConfigTest, OutOfRangeStoredValuesUseTheDefaults)
{
    // 70000 does not fit a quint16; a bare cast would turn it into 4464, another key, instead of
    // the default.
    settings["hotkeyKeyCode"] = qint64(70000);
    settings["hotkeyModifiers"] = qint64(-5);
    settings["toggleHotkeyKeyCode"] = QStringLiteral("not a number"); // reads as 0
    EXPECT_EQ(config.keyCode(), 54);
    EXPECT_EQ(config.modifiers(), 0u);
    // 0 is the valid code of the A key, so it must not be treated as "not set" and replaced by 49.
    EXPECT_EQ(config.toggleKeyCode(), 0);

    settings["toggleHotkeyModifiers"] = qint64(0x80000 | 0x10000); // Caps Lock bit dropped
    EXPECT_EQ(config.toggleModifiers(), 0x80000u);
}

TEST(HotkeyKeyNames, TableOfNames)
{
    // Codes without a name become "Key" plus the number, up to the quint16 maximum of 65535.
    const std::pair<quint16, const char*> cases[] = {
        {0, "A"},      {1, "S"},        {18, "1"},       {29, "0"},          {46, "M"},
        {36, "↵"},     {48, "⇥"},       {49, "Space"},   {50, "`"},          {51, "⌫"},
        {53, "⎋"},     {54, "Right Super"}, {55, "Left Super"}, {56, "Left ⇧"}, {58, "Left ⌥"},
        {59, "Left ⌃"}, {60, "Right ⇧"}, {61, "Right ⌥"}, {62, "Right ⌃"}, {63, "fn"},
        {122, "F1"},   {120, "F2"},     {99, "F3"},      {111, "F12"},       {24, "Key24"},
        {57, "Key57"}, {123, "Key123"}, {126, "Key126"}, {65535, "Key65535"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(HotkeyConfig::keyCodeToString(code), QString::fromUtf8(name)) << code;
}

TEST(HotkeyKeyNames, X11KeysymTableRoundTrips)
{
    const std::pair<quint16, unsigned long> cases[] = {
        {54, XK_Super_R}, {55, XK_Super_L}, {58, XK_Alt_L}, {61, XK_Alt_R},  {59, XK_Control_L},
        {62, XK_Control_R}, {56, XK_Shift_L}, {60, XK_Shift_R}, {49, XK_space}, {0, XK_a},
        {2, XK_d},        {29, XK_0},       {53, XK_Escape}, {122, XK_F1},  {111, XK_F12},
    };
    for (const auto& [code, keysym] : cases) {
        EXPECT_EQ(X11KeyMap::keysymForKeyCode(code), keysym) << code;
        EXPECT_EQ(X11KeyMap::keyCodeForKeysym(keysym), code) << code;
    }
    EXPECT_EQ(X11KeyMap::keysymForKeyCode(63), 0u); // fn does not exist on X11
    // The upper-case keysym maps back to code 0 too, although code 0 itself gives XK_a.
    EXPECT_EQ(X11KeyMap::keyCodeForKeysym(XK_A), 0);
    EXPECT_FALSE(X11KeyMap::keyCodeForKeysym(XK_KP_7));
    // 0x80000 becomes Mod1Mask and 0x100000 Mod4Mask; the fn bit 0x800000 adds nothing.
    EXPECT_EQ(X11KeyMap::x11ModifierMask(0x80000 | 0x100000 | 0x800000), unsigned(Mod1Mask | Mod4Mask));
}

} // namespace
