/*
 * Checks how the interface language is chosen, remembered and used to look up texts. The fixture's
 * tests hand each manager their own store and a three-key table, so their results depend on
 * neither the shipped texts nor the languages of the machine. One test walks the real string table
 * for gaps. The last one drives the shared manager and settings while the standard store is
 * swapped beneath them.
 */
#include "Localization/LocalizationManager.h"

#include "Core/SystemLanguages.h"
#include "Core/UserDefaults.h"
#include "Services/Settings/UserSettings.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

// gtest builds a new fixture for each test, so a locale stored by one test does not reach the
// next.
class LocalizationManagerTest : public ::testing::Test {
protected:
    UserDefaults defaults{QString()};
    // The raw string keeps both backslashes of "lines" and JSON reads them as one, so the decoded
    // text holds a backslash and an "n", not a line break.
    LocalizationStrings::Table table = LocalizationStrings::parse(R"({
        "greeting": {"en": "Hello", "de": "Hallo"},
        "lines": {"en": "one\\ntwo"},
        "frOnly": {"fr": "Bonjour"}
    })");
    // The override outlives the fixture, so it is cleared here even when a test stops early.
    void TearDown() override { setPreferredSystemLanguagesOverride(std::nullopt); }
};

TEST_F(LocalizationManagerTest, StartingLocale)
{
    // A region or script is dropped to find the language ("pt-BR" gives "pt"); an unsupported
    // language or an empty list gives English.
    struct Case {
        QStringList system;
        const char* expected;
    } cases[] = {{{"pt-BR"}, "pt"}, {{"nb-NO"}, "en"}, {{}, "en"}, {{"zh-Hans-CN"}, "zh"}, {{"ko-KR"}, "en"}};
    for (const auto& c : cases) {
        setPreferredSystemLanguagesOverride(c.system);
        // Built after the override is set, because the starting locale is settled at construction.
        LocalizationManager m(defaults, &table);
        EXPECT_EQ(m.locale(), c.expected);
        EXPECT_FALSE(defaults.contains(LocalizationManager::storageKey)); // detection is not stored
    }
    defaults.setValue(LocalizationManager::storageKey, QString("xx")); // taken unchecked
    setPreferredSystemLanguagesOverride(QStringList{"de"});
    EXPECT_EQ(LocalizationManager(defaults, &table).locale(), "xx");
}

TEST_F(LocalizationManagerTest, LookupFallbacks)
{
    LocalizationManager m(defaults, &table);
    struct Case {
        const char* locale;
        const char* key;
        QString expected;
    } cases[] = {
        {"de", "greeting", "Hallo"},
        {"fr", "greeting", "Hello"},  // no French: English
        {"xx", "greeting", "Hello"},  // unknown locale: English
        {"en", "lines", "one\ntwo"},  // backslash-n becomes a line break
        {"de", "frOnly", "frOnly"},   // neither locale nor English: the key
        {"de", "missing.key", "missing.key"},
    };
    for (const auto& c : cases) {
        // Sets the locale before each lookup, so the machine's own language plays no part.
        m.setLocale(c.locale);
        EXPECT_EQ(m.t(c.key), c.expected) << c.locale << " " << c.key;
    }
    LocalizationStrings::Table empty;
    EXPECT_EQ(LocalizationManager(defaults, &empty).t("menu.quit"), "menu.quit");
    EXPECT_TRUE(LocalizationStrings::parse("not json").isEmpty());
}

TEST_F(LocalizationManagerTest, SettingLocaleIsRememberedAndAnnounced)
{
    {
        // The inner scope ends this manager, so the "ja" read below can come only from the store.
        LocalizationManager m(defaults, &table);
        QSignalSpy spy(&m, &LocalizationManager::localeChanged);
        m.setLocale("ja");
        EXPECT_EQ(spy.count(), 1);
    }
    EXPECT_EQ(defaults.value(LocalizationManager::storageKey), QVariant("ja"));
    setPreferredSystemLanguagesOverride(QStringList{"de"});
    EXPECT_EQ(LocalizationManager(defaults, &table).locale(), "ja");
}

TEST(LocalizationStrings, ResourceHasEnglishAndAllTenLanguagesForEveryKey)
{
    const auto& strings = LocalizationStrings::strings();
    ASSERT_FALSE(strings.isEmpty());
    for (const char* key : {"common.loading", "common.connectionError", "common.retry", "menu.quit"})
        EXPECT_TRUE(strings.contains(key)) << key;
    for (auto it = strings.begin(); it != strings.end(); ++it) {
        // A missing language reads as an empty text, so gaps and blank entries both fail.
        for (const auto& locale : LocalizationManager::supportedLocales())
            EXPECT_FALSE(it.value().value(locale.id).isEmpty()) << it.key().toStdString() << " " << locale.id.toStdString();
    }
    EXPECT_EQ(LocalizationManager::supportedLocales().size(), 10);
}

// The shared manager and settings never keep a store a test installed: each
// installed store is the one they read and write, also after the one before it
// is gone.
TEST(SharedSettingsTest, FollowTheInstalledStandardStore)
{
    auto first = std::make_unique<UserDefaults>(QString());
    first->setValue(LocalizationManager::storageKey, QStringLiteral("fr"));
    UserDefaults::setStandard(first.get());
    EXPECT_EQ(LocalizationManager::shared().locale(), "fr");
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("it"));
    EXPECT_TRUE(first->contains(QStringLiteral("primaryLanguage")));

    UserDefaults second {QString()};
    second.setValue(LocalizationManager::storageKey, QStringLiteral("de"));
    // The second store is installed before the first is destroyed, so the standard store never
    // points at a dead object.
    UserDefaults::setStandard(&second);
    first.reset();
    EXPECT_EQ(LocalizationManager::shared().locale(), "de");
    LocalizationManager::shared().setLocale(QStringLiteral("ja"));
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("es"));
    EXPECT_EQ(second.string(LocalizationManager::storageKey), "ja");
    EXPECT_EQ(UserSettings::shared().primaryLanguage(), "es");
    EXPECT_TRUE(second.contains(QStringLiteral("primaryLanguage")));

    // Withdraws the pointer to the local store before that store goes out of scope.
    UserDefaults::setStandard(nullptr);
}
