/*
 * Checks how a stored theme choice is read back, what the table of themes holds and how a
 * palette's colours follow the appearance. The fixture puts its own defaults store in the shared
 * slot and clears that slot and the application appearance afterwards, as both are process-wide.
 * The first test writes to the store and reads through ThemeManager, the second stays with the
 * AppThemes functions. The last resolves colours first for a named appearance, then against the
 * shared one.
 */
#include "UI/Theme/ThemeManager.h"

#include "Core/UserDefaults.h"

#include <gtest/gtest.h>

class ThemeManagerTest : public ::testing::Test {
protected:
    UserDefaults defaults{QString()};
    void SetUp() override { UserDefaults::setStandard(&defaults); }
    void TearDown() override
    {
        // The store is a member and dies with the fixture, so the shared pointer has to let go of
        // it first.
        UserDefaults::setStandard(nullptr);
        Appearance::shared().setApplicationAppearance(std::nullopt);
    }
};

TEST_F(ThemeManagerTest, SelectedThemeFromStoredRawValue)
{
    // Nothing is stored yet, so this is the fallback. The rejected values below give the same
    // theme; only the forestMoss row proves that the store is read at all.
    EXPECT_EQ(ThemeManager::selectedTheme(), AppTheme::pumpkinAzure);
    struct Case {
        QVariant stored;
        AppTheme expected;
    } cases[] = {
        {QString("forestMoss"), AppTheme::forestMoss},
        {QString("GraphiteGold"), AppTheme::pumpkinAzure}, // case-sensitive
        {QString("Forest Moss"), AppTheme::pumpkinAzure},  // display names are not raw values
        {QString(""), AppTheme::pumpkinAzure},
        {QVariant(3), AppTheme::pumpkinAzure},             // not text
    };
    for (const auto& c : cases) {
        defaults.setValue(ThemeManager::storageKey, c.stored);
        EXPECT_EQ(ThemeManager::selectedTheme(), c.expected) << c.stored.toString().toStdString();
        EXPECT_EQ(defaults.value(ThemeManager::storageKey), UserDefaults::normalized(c.stored)); // untouched
    }
}

TEST_F(ThemeManagerTest, CasesNamesAndSwatches)
{
    const auto all = AppThemes::allCases();
    // ASSERT, because the fixed positions below would reach past the end of a shorter list.
    ASSERT_EQ(all.size(), 13);
    EXPECT_EQ(all.first(), AppTheme::graphiteGold);
    EXPECT_EQ(all.last(), AppTheme::royalPlum);
    EXPECT_EQ(all[8], AppTheme::pumpkinAzure);
    // A display name cannot be derived from the enumerator: graphiteGold shows as plain
    // "Graphite".
    EXPECT_EQ(AppThemes::displayName(AppTheme::graphiteGold), "Graphite");
    EXPECT_EQ(AppThemes::displayName(AppTheme::graphiteTeal), "Graphite Teal");
    EXPECT_EQ(AppThemes::displayName(AppTheme::pumpkinAzure), "Pumpkin Azure");
    for (AppTheme theme : all) {
        // Two themes sharing a raw value would fail here, as only one of them could come back.
        EXPECT_EQ(AppThemes::fromRawValue(AppThemes::rawValue(theme)), theme);
        const ThemePalette p = AppThemes::palette(theme);
        ASSERT_EQ(p.swatchColors.size(), 4);
        EXPECT_EQ(p.swatchColors[0], p.dark.light);
        EXPECT_EQ(p.swatchColors[2], p.accent.light);
        EXPECT_EQ(p.swatchColors[3], p.surface.light);
        // Dark members of dark/primary/foreground are lighter; surface and cream flip.
        EXPECT_GT(p.dark.dark.lightnessF(), p.dark.light.lightnessF());
        EXPECT_GT(p.cream.light.lightnessF(), p.surface.light.lightnessF());
        EXPECT_LT(p.cream.dark.lightnessF(), p.surface.dark.lightnessF());
    }
    const auto arctic = AppThemes::palette(AppTheme::arcticSteel).swatchColors;
    // Swatches need not differ from each other: here the first two are the same colour.
    EXPECT_EQ(arctic[0], arctic[1]);
    const auto pumpkin = AppThemes::palette(AppTheme::pumpkinAzure).swatchColors;
    EXPECT_EQ(pumpkin[1], pumpkin[2]);
    EXPECT_EQ(AppThemes::palette(AppTheme::graphiteGold).swatchColors[1], QColor("#2D2D3F"));
}

TEST_F(ThemeManagerTest, AdaptiveColoursResolveAgainstTheAppearanceAtDrawTime)
{
    const ThemePalette gold = AppThemes::palette(AppTheme::graphiteGold);
    struct Case {
        AppearanceName appearance;
        QColor dark;
        QColor cream;
    } cases[] = {
        {AppearanceName::aqua, QColor("#1A1A2E"), QColor("#FAFAFE")},
        {AppearanceName::vibrantLight, QColor("#1A1A2E"), QColor("#FAFAFE")},
        {AppearanceName::darkAqua, QColor("#E8E8F0"), QColor("#1C1C2E")},
        {AppearanceName::vibrantDark, QColor("#E8E8F0"), QColor("#1C1C2E")},
    };
    for (const auto& c : cases) {
        // rgb() compares the eight-bit channels only, leaving out how each QColor stores its
        // value.
        EXPECT_EQ(gold.dark.resolve(c.appearance).rgb(), c.dark.rgb());
        EXPECT_EQ(gold.cream.resolve(c.appearance).rgb(), c.cream.rgb());
    }
    const ThemePalette sunset = AppThemes::palette(AppTheme::sunsetGold);
    EXPECT_EQ(sunset.accent.light, sunset.accent.dark);
    EXPECT_EQ(sunset.accent.light.rgb(), QColor("#F4D35E").rgb());

    // A palette fetched in light follows a later switch to dark.
    Appearance::shared().setApplicationAppearance(AppearanceName::aqua);
    // No theme is stored in this test, so this is the fallback palette. It is fetched once: the
    // same object must give #004E98 and, after the switch, #B0D0F0.
    const ThemePalette current = ThemeManager::palette();
    EXPECT_EQ(current.dark.resolved().rgb(), QColor("#004E98").rgb());
    Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
    EXPECT_EQ(current.dark.resolved().rgb(), QColor("#B0D0F0").rgb());
}
