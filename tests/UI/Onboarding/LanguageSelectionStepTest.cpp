#include "OnboardingTestSupport.h"

#include "Services/Settings/UserSettings.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"

namespace {

class LanguageSelectionStepTest : public OnboardingTest { };

QStringList codes(const QList<SupportedLanguages::Language>& languages)
{
    QStringList result;
    for (const auto& language : languages)
        result << language.code;
    return result;
}

TEST_F(LanguageSelectionStepTest, FilterMatchesNamesLiterallyAndCodesExactly)
{
    const struct {
        QString query;
        QStringList expected;
    } cases[] = {
        {"ZH", {"zh"}},
        {"zh", {"zh"}},
        {"ch", {"fr", "de", "zh", "nl", "cs"}},
        {"de", {"de", "nl"}},
        {QStringLiteral("ру"), {"ru", "be"}},
        {" en", {}},
        {"qqq", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codes(LanguageSelectionStepView::filterLanguages(c.query)), c.expected) << c.query.toStdString();

    const auto all = codes(LanguageSelectionStepView::filterLanguages(QString()));
    EXPECT_EQ(all.size(), 67);
    EXPECT_EQ(all.mid(0, 10), (QStringList {"en", "es", "fr", "de", "ru", "zh", "pt", "ja", "it", "ko"}));
}

TEST_F(LanguageSelectionStepTest, AClickStoresTheLanguageAndReportsOnlyChanges)
{
    LanguageSelectionStepView page;
    const QString detected = UserSettings::detectSystemLanguage();
    int highlighted = 0;
    for (auto* card : page.cards()) {
        if (card->isSelected()) {
            ++highlighted;
            EXPECT_EQ(card->code(), detected);
        }
        const bool oneLine = card->code() == "en" || card->code() == "af" || card->code() == "tl";
        EXPECT_EQ(card->englishName().has_value(), !oneLine) << card->code().toStdString();
    }
    EXPECT_EQ(highlighted, 1);
    EXPECT_FALSE(defaults.contains("primaryLanguage"));

    page.setSearchText(QStringLiteral("日本"));
    ASSERT_EQ(page.cards().size(), 1);
    page.cards().front()->click();
    spin();
    EXPECT_EQ(defaults.string("primaryLanguage"), "ja");
    EXPECT_TRUE(defaults.boolValue("languageExplicitlySelected"));
    EXPECT_EQ(UserSettings(defaults).primaryLanguage(), "ja");
    EXPECT_TRUE(page.cards().front()->isSelected());
    ASSERT_EQ(names(), std::vector<QString> {"onboarding.language_selected"});
    EXPECT_EQ(sent[0].properties.value("language").toString(), "ja");

    // The highlighted card again: stored again, nothing reported.
    page.cards().front()->click();
    spin();
    EXPECT_EQ(sent.size(), 1u);
}

} // namespace
