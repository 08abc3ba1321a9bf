#include "Localization/LocalizationManager.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

// Whether text calls the feature by name: each word of the name is found in
// the text but for its last third, which grammar may change (Russian declines
// "улучшенное распознавание" to "улучшенном распознавании"). In a script
// without spaces the whole name is one word.
bool callsItByName(const QString& text, const QString& name)
{
    static const QRegularExpression separators(QStringLiteral("[\\s\\-]+"));
    const QString haystack = text.toLower();
    for (const QString& word : name.toLower().split(separators, Qt::SkipEmptyParts)) {
        const QString stem = word.left(word.size() - word.size() / 3);
        if (!haystack.contains(stem))
            return false;
    }
    return true;
}

} // namespace

TEST(FeatureNamesTest, TheMatcherTellsADeclinedNameFromAnotherName)
{
    // The matcher itself: declined forms pass, another adjective does not.
    EXPECT_TRUE(
        callsItByName(QStringLiteral("Об улучшенном распознавании"), QStringLiteral("Улучшенное распознавание")));
    EXPECT_TRUE(
        callsItByName(QStringLiteral("Über die verbesserte Erkennung"), QStringLiteral("Verbesserte Erkennung")));
    EXPECT_FALSE(
        callsItByName(QStringLiteral("Erweiterte Erkennung einschalten"), QStringLiteral("Verbesserte Erkennung")));
    EXPECT_FALSE(callsItByName(QStringLiteral("高度な認識をオン"), QStringLiteral("高精度認識")));
    EXPECT_FALSE(
        callsItByName(QStringLiteral("Sobre o reconhecimento melhorado"), QStringLiteral("Reconhecimento aprimorado")));
}

// Holds: a feature has one name in each language. The texts that speak of a
// feature (its consent sheets, banners, the pill, the tray and the first-run
// pages) call it by the name its Settings row gives it, or the sidebar where
// the sidebar names it (a page, the meetings).
TEST(FeatureNamesTest, EachFeatureHasOneNamePerLanguage)
{
    struct Feature {
        const char* nameKey;
        std::vector<const char*> keys;
    };
    const Feature features[] = {
        {"settings.enhancedRecognition",
            {"consent.featureEnhanced", "settings.enableEnhancedRecognition", "settings.disableEnhancedRecognition",
                "settings.aboutEnhancedRecognition", "settings.enableEnhancedDesc", "settings.disableEnhancedDesc",
                "settings.aboutEnhancedRecognitionDesc"}},
        {"settings.crossDeviceSync", {"consent.featureSync"}},
        {"settings.holdHotkey", {"onboarding.hotkey.holdMode", "onboarding.ready.holdToRecord"}},
        {"settings.toggleHotkey", {"onboarding.hotkey.toggleMode", "onboarding.ready.toggleRecording"}},
        {"history.meeting",
            {"history.meetings", "meeting.title", "meeting.start", "pill.meetingDetected", "pill.meetingQuestion",
                "pill.meetingProcessing", "pill.switchToMeeting", "settings.meetingMode",
                "settings.showMeetingBanner"}},
        {"sidebar.usage", {"usage.title"}},
    };
    const auto& strings = LocalizationStrings::strings();
    for (const auto& feature : features) {
        ASSERT_TRUE(strings.contains(QLatin1String(feature.nameKey))) << feature.nameKey;
        for (const auto& locale : LocalizationManager::supportedLocales()) {
            const QString name = strings.value(QLatin1String(feature.nameKey)).value(locale.id);
            ASSERT_FALSE(name.isEmpty()) << feature.nameKey << " " << locale.id.toStdString();
            for (const char* key : feature.keys) {
                ASSERT_TRUE(strings.contains(QLatin1String(key))) << key;
                const QString text = strings.value(QLatin1String(key)).value(locale.id);
                EXPECT_TRUE(callsItByName(text, name))
                    << key << " (" << locale.id.toStdString() << ") \"" << text.toStdString()
                    << "\" does not call it \"" << name.toStdString() << "\" as " << feature.nameKey << " does";
            }
        }
    }
}
