/*
 * Checks how UserSettings reads and writes values under a key for the signed-in user, when it
 * falls back to the bare key or a built-in default, and how older stored values are converted.
 * Each test has its own defaults object and signs a user in, out or over by assigning the user
 * field, which the provider reads on each call. The tests write raw keys and read through the
 * settings, or the other way round, so the exact key names and stored texts are part of what is
 * checked.
 */
#include "Services/Settings/UserSettings.h"

#include "Async/Clock.h"
#include "Core/SystemLanguages.h"
#include "Core/UserDefaults.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

// The order of the fields matters: settings is built from defaults and the address of provider, so
// both must be declared before it and are destroyed after it.
class UserSettingsTest : public ::testing::Test {
protected:
    UserDefaults defaults{QString()};
    std::optional<QString> user;
    FunctionCurrentUserProvider provider{[this] { return user; }};
    UserSettings settings{defaults, &provider};

    // The language override is not part of the fixture's fields and would otherwise carry over
    // into later tests.
    void TearDown() override { setPreferredSystemLanguagesOverride(std::nullopt); }
};

TEST_F(UserSettingsTest, NobodySignedInUsesBareKeys)
{
    EXPECT_EQ(settings.scopedKey("playSound"), "playSound");
    settings.setPlaySound(false);
    EXPECT_EQ(defaults.value("playSound"), QVariant(false));
    settings.setPrimaryLanguage("de");
    EXPECT_EQ(settings.primaryLanguage(), "de");
    // One key for each setter: with nobody signed in there is no second, scoped copy.
    EXPECT_EQ(defaults.keys().size(), 2);
}

TEST_F(UserSettingsTest, ScopedThenGlobalFallbackRules)
{
    user = "u1";
    EXPECT_EQ(settings.scopedKey("x"), "user_u1_x");
    defaults.setValue("primaryLanguage", QString("fr"));
    EXPECT_EQ(settings.primaryLanguage(), "fr");
    defaults.setValue("user_u1_primaryLanguage", QString("")); // empty scoped text: bare key used
    EXPECT_EQ(settings.primaryLanguage(), "fr");
    // For a signed-in user the setter writes both the scoped key and the bare one, so the bare key
    // holds the latest choice as the fallback for others.
    settings.setPrimaryLanguage("es");
    EXPECT_EQ(defaults.value("user_u1_primaryLanguage"), QVariant("es"));
    EXPECT_EQ(defaults.value("primaryLanguage"), QVariant("es"));

    // Flags fall back too; per-user-only flags do not.
    defaults.setValue("smartModeEnabled", false);
    EXPECT_FALSE(settings.smartModeEnabled());
    defaults.setValue("showFloatingPill", false);
    // The bare false is ignored here and the default true is returned, unlike for smartModeEnabled
    // just above.
    EXPECT_TRUE(settings.showFloatingPill());
    EXPECT_EQ(settings.secondaryLanguage(), "none");

    // Another user sees the bare values, not u1's.
    defaults.setValue("user_u1_smartModeEnabled", true);
    EXPECT_TRUE(settings.smartModeEnabled());
    // There is no scoped value for u2, so the bare false stored earlier shows through again.
    user = "u2";
    EXPECT_FALSE(settings.smartModeEnabled());
}

// A stored zero must be told apart from a missing key. For example, toggleHotkeyModifiers reads
// 524288 while nothing is stored and 0 once 0 has been stored.
TEST_F(UserSettingsTest, DefaultsAndPresentZeroes)
{
    struct Case {
        const char* key;
        qint64 (UserSettings::*read)() const;
        qint64 fallback;
    } cases[] = {
        {"hotkeyKeyCode", &UserSettings::hotkeyKeyCode, 54},
        {"hotkeyModifiers", &UserSettings::hotkeyModifiers, 0},
        {"toggleHotkeyKeyCode", &UserSettings::toggleHotkeyKeyCode, 49},
        {"toggleHotkeyModifiers", &UserSettings::toggleHotkeyModifiers, 524288},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((settings.*c.read)(), c.fallback) << c.key;
        defaults.setValue(c.key, 0);
        EXPECT_EQ((settings.*c.read)(), 0) << c.key;
    }
    EXPECT_DOUBLE_EQ(settings.doubleTapInterval(), 0.3);
    EXPECT_EQ(settings.hotkeyRecordingMode(), "hold");
    EXPECT_TRUE(settings.launchAtLogin());
    EXPECT_FALSE(settings.languageExplicitlySelected());
    EXPECT_TRUE(settings.smartModeEnabled());
    EXPECT_FALSE(settings.enhancedTranscriptionEnabled());
    EXPECT_TRUE(settings.playSound());
    EXPECT_TRUE(settings.showMeetingBanner());
    EXPECT_FALSE(settings.cancelRecordingOnEscape());
    EXPECT_FALSE(settings.useDemoMode());
    EXPECT_EQ(settings.pillPositionX(), std::nullopt);
    // A text is not taken as a position, even if it looks like a number; only the numeric value
    // set below is returned.
    defaults.setValue("pillPositionX", QString("12"));
    EXPECT_EQ(settings.pillPositionX(), std::nullopt);
    settings.setPillPositionX(12.5);
    EXPECT_EQ(settings.pillPositionX(), 12.5);
}

TEST_F(UserSettingsTest, MeetingModeWritesFourKeysAndConvertsLegacyFlag)
{
    user = "u";
    // One call writes the preference and the older on/off flag, each under the scoped and the bare
    // key. Manual counts as on, so the flag becomes true.
    settings.setMeetingMode(MeetingModePreference::manual);
    EXPECT_EQ(defaults.value("user_u_meetingModePreference"), QVariant("manual"));
    EXPECT_EQ(defaults.value("meetingModePreference"), QVariant("manual"));
    EXPECT_EQ(defaults.value("user_u_meetingModeEnabled"), QVariant(true));
    EXPECT_EQ(defaults.value("meetingModeEnabled"), QVariant(true));

    struct Case {
        std::optional<bool> legacy;
        MeetingModePreference expected;
        const char* stored;
    } cases[] = {
        {true, MeetingModePreference::automatic, "auto"},
        {false, MeetingModePreference::off, "off"},
        {std::nullopt, MeetingModePreference::automatic, "auto"},
    };
    // From here on nobody is signed in, so the bare keys alone decide.
    user.reset();
    for (const auto& c : cases) {
        defaults.removeAll();
        defaults.setValue("meetingModePreference", QString("Manual")); // not a raw value: absent
        if (c.legacy)
            defaults.setValue("meetingModeEnabled", *c.legacy);
        // Reading converts: the getter finds no valid preference, derives one from the old flag
        // and stores it. With the flag false it returns off and writes "off"; without a flag it
        // settles on automatic and writes "auto".
        EXPECT_EQ(settings.meetingMode(), c.expected);
        EXPECT_EQ(defaults.value("meetingModePreference"), QVariant(c.stored));
        EXPECT_EQ(defaults.value("meetingModeEnabled").isValid(), c.legacy.has_value()); // old flag untouched
    }
    EXPECT_EQ(MeetingModePreferences::fromRawValue("auto"), MeetingModePreference::automatic);
    EXPECT_EQ(MeetingModePreferences::localizedTitle(MeetingModePreference::automatic), "Automatic");
}

TEST_F(UserSettingsTest, ConsentAndMeetingDecisions)
{
    user = "u";
    // A version alone is not a consent; the time of the consent must be stored as well.
    settings.setEnhancedConsentVersion(QString("1.0"));
    EXPECT_FALSE(settings.hasValidEnhancedConsent()); // timestamp missing
    TestClock clock;
    // The 789 ms at the end are there to show that the stored text drops the fraction: 1700000000
    // seconds are 22:13:20 UTC on that day.
    clock.setWallNow(QDateTime::fromMSecsSinceEpoch(1700000000789, Qt::UTC));
    Clock::setShared(&clock);
    settings.recordEnhancedConsent();
    Clock::setShared(nullptr);
    EXPECT_TRUE(settings.hasValidEnhancedConsent());
    EXPECT_EQ(settings.enhancedConsentTimestamp(), QString("2023-11-14T22:13:20Z")); // UTC, Z, no fraction
    // The timestamp is still there, so it is the differing version alone that makes the consent
    // invalid.
    settings.setEnhancedConsentVersion(QString("2.0"));
    EXPECT_FALSE(settings.hasValidEnhancedConsent());
    settings.setEnhancedTranscriptionEnabled(true);
    // The switch is on, but without a valid consent it has no effect. The migration below then
    // turns the stored switch off, in the scoped and in the bare key.
    EXPECT_FALSE(settings.isEnhancedEffectivelyEnabled());
    settings.migrateEnhancedConsentIfNeeded();
    EXPECT_EQ(defaults.value("user_u_enhancedTranscriptionEnabled"), QVariant(false));
    EXPECT_EQ(defaults.value("enhancedTranscriptionEnabled"), QVariant(false));

    settings.recordSyncConsent();
    EXPECT_TRUE(settings.hasValidSyncConsent());

    // A decision without an app name has its own entry, so the opposite decision for a named app
    // does not overwrite it, and an app never asked about has none.
    settings.rememberMeetingDecision(std::nullopt, true);
    settings.rememberMeetingDecision(QString("zoom"), false);
    EXPECT_EQ(settings.meetingDecision(std::nullopt), true);
    EXPECT_EQ(settings.meetingDecision(QString("zoom")), false);
    EXPECT_EQ(settings.meetingDecision(QString("teams")), std::nullopt);
    // Stored data of the wrong kind reads as an empty history instead of failing.
    defaults.setValue("user_u_meetingDetectionHistory", QString("junk"));
    EXPECT_TRUE(settings.meetingDetectionHistory().isEmpty());
}

// The part before the hyphen decides, so "zh-Hans-CN" gives "zh". Only the first preferred
// language is considered: "pl-PL" followed by "de" gives "en", although "de" is a supported
// language.
TEST_F(UserSettingsTest, SystemLanguageDetection)
{
    struct Case {
        QStringList preferred;
        const char* expected;
    } cases[] = {{{"pt-BR"}, "pt"}, {{"pl-PL", "de"}, "en"}, {{}, "en"}, {{"zh-Hans-CN"}, "zh"}, {{"ko"}, "ko"}};
    for (const auto& c : cases) {
        setPreferredSystemLanguagesOverride(c.preferred);
        EXPECT_EQ(UserSettings::detectSystemLanguage(), c.expected) << c.preferred.join(",").toStdString();
    }
}

TEST_F(UserSettingsTest, LaunchMigrations)
{
    setPreferredSystemLanguagesOverride(QStringList{"de-AT"});
    // Fresh installation.
    UserSettings::migrateLanguageExplicitFlagIfNeeded(defaults);
    // The flag migration has to run before this call. It takes a stored primaryLanguage as the
    // sign of an existing installation, and this call stores one, so in the reverse order a fresh
    // installation would be marked as an explicit choice.
    UserSettings::ensureLanguageDefaults(defaults);
    EXPECT_EQ(defaults.value("migration.langExplicit.v1"), QVariant(true));
    EXPECT_FALSE(defaults.contains("languageExplicitlySelected"));
    EXPECT_EQ(defaults.value("primaryLanguage"), QVariant("de"));
    EXPECT_EQ(defaults.value("secondaryLanguage"), QVariant("none"));

    // Existing installation (a language but no onboarding): flag set once.
    defaults.removeAll();
    // Even an empty text counts as a stored language, both for the migration and for the defaults
    // filled in afterwards.
    defaults.setValue("primaryLanguage", QString(""));
    UserSettings::migrateLanguageExplicitFlagIfNeeded(defaults);
    EXPECT_EQ(defaults.value("languageExplicitlySelected"), QVariant(true));
    UserSettings::ensureLanguageDefaults(defaults);
    EXPECT_EQ(defaults.value("primaryLanguage"), QVariant("")); // empty counts as stored
    // Only the flag is removed and the migration's own marker stays, so the next call shows that
    // the marker prevents a second run.
    defaults.remove("languageExplicitlySelected");
    UserSettings::migrateLanguageExplicitFlagIfNeeded(defaults); // second launch: nothing
    EXPECT_FALSE(defaults.contains("languageExplicitlySelected"));
}

TEST_F(UserSettingsTest, CopyToUserScopeKeepsUserValues)
{
    settings.migrateGlobalSettingsToUserScope(); // nobody signed in: nothing
    user = "u";
    defaults.setValue("playSound", false);
    defaults.setValue("primaryLanguage", QString("fr"));
    // The user already has a value for this key, so the copy must leave "de" in place and not put
    // the bare "fr" over it.
    defaults.setValue("user_u_primaryLanguage", QString("de"));
    defaults.setValue("useAUHALCapture", 1);
    defaults.setValue("hotkeyKeyCode", 3); // not a per-user key
    settings.migrateGlobalSettingsToUserScope();
    EXPECT_EQ(defaults.value("user_u_playSound"), QVariant(false));
    EXPECT_EQ(defaults.value("user_u_primaryLanguage"), QVariant("de"));
    EXPECT_EQ(defaults.value("user_u_useAUHALCapture"), QVariant(qint64(1)));
    EXPECT_FALSE(defaults.contains("user_u_hotkeyKeyCode"));
    // The values are copied and not moved, so the bare key remains as a fallback for other users.
    EXPECT_TRUE(defaults.contains("playSound"));
    // Running the copy again must add or remove no keys, so it can be repeated without harm to the
    // set of stored settings.
    const auto before = defaults.keys();
    settings.migrateGlobalSettingsToUserScope();
    EXPECT_EQ(defaults.keys(), before);
}
