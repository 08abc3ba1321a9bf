// The record page's header badges (date, length, word count, language) can be
// read in every theme and both appearances, measured on what is drawn.
#include "RecordDetailFixture.h"

#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/Theme/ThemeManager.h"
#include "support/DrawnContrast.h"

namespace {

using RecordDetailContrastTest = RecordDetailFixture;

// Holds: each badge of the header stands out at least 4.5:1 from its own
// fill, in each of the thirteen themes, light and dark.
TEST_F(RecordDetailContrastTest, HeaderBadgesReadInEveryThemeAndAppearance)
{
    UserDefaults defaults {QString()};
    UserDefaults::setStandard(&defaults);
    const std::unique_ptr<void, void (*)(void*)> restore(&defaults, [](void*) {
        UserDefaults::setStandard(nullptr);
        Appearance::shared().setApplicationAppearance(std::nullopt);
    });
    const auto record = makeRecord(QStringLiteral("Call the printer about the proofs"),
        [](TranscriptionRecord& r) { r.setLanguageDetected(QStringLiteral("en")); });
    auto page = openPage(record);
    page->show();
    settle(*page);
    // The page rebuilds its header when the theme or appearance changes: the
    // badges are looked up afresh each time.
    const auto badges = [&] {
        QList<ChipButton*> found;
        if (auto* header = page->findChild<QWidget*>(QStringLiteral("recordHeader")))
            for (auto* chip : header->findChildren<ChipButton*>())
                if (chip->testAttribute(Qt::WA_TransparentForMouseEvents))
                    found.append(chip);
        return found;
    };
    ASSERT_EQ(badges().size(), 4); // date, length, words, language

    for (const AppTheme theme : AppThemes::allCases()) {
        defaults.setValue(ThemeManager::storageKey, AppThemes::rawValue(theme));
        for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            spin();
            const QList<ChipButton*> shown = badges();
            ASSERT_EQ(shown.size(), 4);
            for (ChipButton* badge : shown) {
                // Inside the capsule's round ends: the badge's fill and its text.
                const DrawnContrast drawn = drawnContrastOf(badge, badge->height() / 3);
                EXPECT_GE(drawn.ratio, 4.5)
                    << badge->chipText().toStdString() << " in " << AppThemes::rawValue(theme).toStdString()
                    << (Appearance::isDark(appearance) ? " dark" : " light") << ": " << drawn.text.name().toStdString()
                    << " on " << drawn.fill.name().toStdString();
            }
        }
    }
    page->close();
}

} // namespace
