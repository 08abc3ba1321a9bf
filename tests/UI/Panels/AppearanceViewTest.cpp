/*
 * Checks the appearance page from both sides: values put into the store must show in what the page
 * reports, and clicks on its cards must reach the store and, for the colour scheme, the
 * application's appearance. The store and the appearance are shared by the whole process, so the
 * fixture empties both keys around each test and afterwards lifts the appearance override. The
 * last test renders the page with stored choices.
 */
#include "PanelsGallery.h"

#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "UI/Panels/AppearanceView.h"
#include "UI/Theme/ThemeManager.h"

#include <QTest>

namespace {

class AppearanceViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        clear();
    }
    // Emptying the keys does not undo an appearance that a click has already applied, so the
    // override is lifted separately; otherwise it would carry over into later tests.
    void TearDown() override
    {
        clear();
        Appearance::shared().setApplicationAppearance(std::nullopt);
    }
    // Removes the keys instead of writing defaults, because the tests tell "nothing stored" from
    // "default stored" with contains().
    static void clear()
    {
        UserDefaults::standard().remove(ThemeManager::storageKey);
        UserDefaults::standard().remove(AppColorSchemeModes::storageKey);
    }
};

} // namespace

TEST_F(AppearanceViewTest, StoredValuesAndTheirFallbacks)
{
    // With both keys absent the page reports its defaults, and neither building nor asking it may
    // write them back.
    AppearanceView page;
    EXPECT_EQ(page.colorSchemeMode(), AppColorSchemeMode::system);
    EXPECT_EQ(page.selectedTheme(), AppTheme::pumpkinAzure);
    EXPECT_FALSE(UserDefaults::standard().contains(ThemeManager::storageKey));
    EXPECT_FALSE(UserDefaults::standard().contains(AppColorSchemeModes::storageKey));

    // Names match exactly, including case: "dark" gives dark, while "Dark" falls back to system
    // just as the unknown "auto" does.
    const std::pair<const char*, AppColorSchemeMode> schemes[] = {{"light", AppColorSchemeMode::light},
        {"dark", AppColorSchemeMode::dark}, {"system", AppColorSchemeMode::system},
        {"Dark", AppColorSchemeMode::system}, {"", AppColorSchemeMode::system}, {"auto", AppColorSchemeMode::system}};
    for (const auto& [raw, mode] : schemes) {
        // The page is not rebuilt between values, so colorSchemeMode() has to follow the store as
        // it is at the time of the call.
        UserDefaults::standard().setValue(AppColorSchemeModes::storageKey, QString::fromLatin1(raw));
        EXPECT_EQ(page.colorSchemeMode(), mode) << raw;
        // The stored text stays as it was.
        EXPECT_EQ(UserDefaults::standard().string(AppColorSchemeModes::storageKey), QString::fromLatin1(raw));
    }
    UserDefaults::standard().setValue(ThemeManager::storageKey, QStringLiteral("noSuchTheme"));
    EXPECT_EQ(page.selectedTheme(), AppTheme::pumpkinAzure);
    EXPECT_EQ(page.selectedTheme(), ThemeManager::selectedTheme());
    EXPECT_EQ(page.themeCards().size(), AppThemes::allCases().size());
    EXPECT_EQ(page.schemeCards().size(), 3);
}

TEST_F(AppearanceViewTest, TapsWriteTheKeysAndApplyTheScheme)
{
    AppearanceView page;
    page.resize(640, 900);
    page.show();
    // Cards are addressed by position: 0 is system, 1 is light and 2 is dark. Reordering them
    // breaks the taps below.
    const auto tapScheme = [&](int index) { QTest::mouseClick(page.schemeCards().at(index), Qt::LeftButton); };

    tapScheme(2);
    EXPECT_EQ(UserDefaults::standard().string(AppColorSchemeModes::storageKey), QStringLiteral("dark"));
    EXPECT_EQ(Appearance::shared().applicationAppearance(), AppearanceName::darkAqua);
    tapScheme(1);
    EXPECT_EQ(UserDefaults::standard().string(AppColorSchemeModes::storageKey), QStringLiteral("light"));
    EXPECT_EQ(Appearance::shared().applicationAppearance(), AppearanceName::aqua);
    // Choosing system stores the word "system" but clears the override, so the key stays present
    // while the appearance becomes nullopt.
    tapScheme(0);
    EXPECT_EQ(UserDefaults::standard().string(AppColorSchemeModes::storageKey), QStringLiteral("system"));
    EXPECT_EQ(Appearance::shared().applicationAppearance(), std::nullopt);
    // A scheme tap leaves the theme alone.
    EXPECT_FALSE(UserDefaults::standard().contains(ThemeManager::storageKey));

    // Makes the appearance disagree with the stored "system" on purpose. If a theme tap applied
    // the stored scheme again, dark would turn into nullopt and the last check on this tap would
    // fail.
    Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
    const QList<AppTheme> themes = AppThemes::allCases();
    QTest::mouseClick(page.themeCards().at(4), Qt::LeftButton);
    EXPECT_EQ(UserDefaults::standard().string(ThemeManager::storageKey), AppThemes::rawValue(themes[4]));
    EXPECT_EQ(ThemeManager::selectedTheme(), themes[4]);
    EXPECT_EQ(page.selectedTheme(), themes[4]);
    // A theme tap leaves the scheme and the appearance alone.
    EXPECT_EQ(UserDefaults::standard().string(AppColorSchemeModes::storageKey), QStringLiteral("system"));
    EXPECT_EQ(Appearance::shared().applicationAppearance(), AppearanceName::darkAqua);

    // The launch step reads the stored mode the same way.
    UserDefaults::standard().setValue(AppColorSchemeModes::storageKey, QStringLiteral("light"));
    AppColorSchemeModes::apply(AppColorSchemeModes::stored(UserDefaults::standard()));
    EXPECT_EQ(Appearance::shared().applicationAppearance(), AppearanceName::aqua);
}

TEST_F(AppearanceViewTest, Gallery)
{
    // Both choices are stored before the callback builds the page, so the picture shows the fifth
    // theme and the dark scheme selected.
    UserDefaults::standard().setValue(ThemeManager::storageKey, AppThemes::rawValue(AppThemes::allCases().at(4)));
    UserDefaults::standard().setValue(AppColorSchemeModes::storageKey, QStringLiteral("dark"));
    PanelsGallery::render(QStringLiteral("appearance"), [] {
        auto* page = new AppearanceView;
        page->resize(640, 980);
        return page;
    });
}
