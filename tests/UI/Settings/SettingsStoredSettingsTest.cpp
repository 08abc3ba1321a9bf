/*
 * Checks how the settings window's stored values are seeded, written, announced and read again
 * when another writer changes them. Each test prepares the store and the current user, builds the
 * object with make(), calls setters and then compares the store, the recorded events and the
 * posted notifications. The store, the user and the recorders live in the fixture, so the order
 * matters: whatever should affect seeding has to be in place before make() runs.
 */
#include "UI/Settings/SettingsStoredSettings.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLanguages.h"
#include "Core/UserDefaults.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Records two outgoing channels side by side: events gets what the object reports through its
// callback, posted gets the names sent through the shared notification center. The store is
// watched separately, by writesDuring().
class SettingsStoredSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the system language, so the default primary language is "de" on whatever machine
        // runs the test.
        setPreferredSystemLanguagesOverride(QStringList {QStringLiteral("de-DE")});
        // The callback copies name because it runs long after the loop variable has gone.
        for (const QString& name :
            {SettingsStoredSettings::hotkeyDidChange, NotificationNames::meetingDetectionSettingChanged})
            tokens.append(NotificationCenter::shared().observe(
                name, nullptr, [this, name](const Notification&) { posted.append(name); }));
    }
    void TearDown() override
    {
        // The notification center is shared and outlives the fixture, while the callbacks hold
        // this; left registered, they would append to a destroyed list in a later test.
        for (const auto& token : tokens)
            NotificationCenter::shared().removeObserver(token);
        setPreferredSystemLanguagesOverride(std::nullopt);
    }
    std::unique_ptr<SettingsStoredSettings> make()
    {
        // The callback appends to the fixture's list, so the returned object must not report
        // events after the fixture is gone. A test's local variable meets that.
        return std::make_unique<SettingsStoredSettings>(settings, [this](const QString& name, const QVariantMap& data) {
            events.append({name, data});
        });
    }
    // Every key written from now on.
    QStringList writesDuring(const std::function<void()>& change)
    {
        // Keys are kept in write order with repeats, so a key written twice appears twice and a
        // test can pin the exact sequence.
        QStringList keys;
        auto connection = QObject::connect(&defaults, &UserDefaults::changed, [&](const QString& key) { keys << key; });
        change();
        // The lambda refers to the local list, so it has to be disconnected before the function
        // returns.
        QObject::disconnect(connection);
        return keys;
    }

    UserDefaults defaults {QString()};
    // The provider reads this at each call, so assigning it switches the account for everything
    // built on the provider; nullopt means nobody is signed in.
    std::optional<QString> user;
    FunctionCurrentUserProvider provider {[this] { return user; }};
    // Built from the store and the provider, so it must stay declared after both: members are
    // initialized in declaration order.
    UserSettings settings {defaults, &provider};
    QList<std::pair<QString, QVariantMap>> events;
    QStringList posted;
    QList<NotificationCenter::Token> tokens;
};

TEST_F(SettingsStoredSettingsTest, FirstStartShowsTheDefaults)
{
    auto s = make();
    EXPECT_TRUE(s->launchAtLogin());
    EXPECT_EQ(s->primaryLanguage(), QStringLiteral("de"));
    EXPECT_EQ(s->selectedMicrophoneId(), QStringLiteral("default"));
    EXPECT_EQ(std::pair(s->holdKeyCode(), s->holdModifiers()), std::pair(qint64(54), qint64(0)));
    EXPECT_EQ(std::pair(s->toggleKeyCode(), s->toggleModifiers()), std::pair(qint64(49), qint64(0x80000)));
    EXPECT_TRUE(s->showFloatingPill() && s->showMeetingBanner() && s->playSound() && s->smartModeEnabled());
    EXPECT_FALSE(s->enhancedTranscriptionEnabled());
    // Opening writes nothing but the meeting mode's own one-time migration.
    QStringList written = defaults.keys();
    // That key is taken out of the list first, so any other key written on opening fails the test
    // and is named in its message.
    written.removeAll(QStringLiteral("meetingModePreference"));
    EXPECT_TRUE(written.isEmpty()) << written.join(",").toStdString();
}

TEST_F(SettingsStoredSettingsTest, EachRuleWritesItsKeysForASignedInUserAndForNobody)
{
    struct Case {
        const char* name;
        std::function<void(SettingsStoredSettings&)> change;
        QStringList signedIn; // keys written with user "u1"
        QStringList nobody;
        int hotkeyPosts;
    };
    // The lists hold repeats on purpose. With "u1" the pill writes the bare key and then the
    // scoped one; with nobody both writes land on the bare key. Launch at login and the hotkeys
    // have no scoped copy. The hold combination makes four writes but posts once.
    const Case cases[] = {
        {"pill", [](auto& s) { s.setShowFloatingPill(false); }, {"showFloatingPill", "user_u1_showFloatingPill"},
            {"showFloatingPill", "showFloatingPill"}, 0},
        {"banner", [](auto& s) { s.setShowMeetingBanner(false); }, {"showMeetingBanner", "user_u1_showMeetingBanner"},
            {"showMeetingBanner", "showMeetingBanner"}, 0},
        {"sound", [](auto& s) { s.setPlaySound(false); }, {"playSound", "user_u1_playSound"},
            {"playSound", "playSound"}, 0},
        {"login", [](auto& s) { s.setLaunchAtLogin(false); }, {"launchAtLogin", "launchAtLogin"},
            {"launchAtLogin", "launchAtLogin"}, 0},
        {"microphone", [](auto& s) { s.setSelectedMicrophoneId("73"); },
            {"selectedMicrophoneId", "user_u1_selectedMicrophoneId"}, {"selectedMicrophoneId", "selectedMicrophoneId"},
            0},
        {"language", [](auto& s) { s.setPrimaryLanguage("fr"); },
            {"primaryLanguage", "user_u1_primaryLanguage", "primaryLanguage", "languageExplicitlySelected"},
            {"primaryLanguage", "primaryLanguage", "primaryLanguage", "languageExplicitlySelected"}, 0},
        {"hold", [](auto& s) { s.setHoldKeyCode(40); }, {"hotkeyKeyCode", "hotkeyKeyCode", "hotkeyModifiers"},
            {"hotkeyKeyCode", "hotkeyKeyCode", "hotkeyModifiers"}, 1},
        {"toggle modifiers", [](auto& s) { s.setToggleModifiers(0x100000); },
            {"toggleHotkeyModifiers", "toggleHotkeyKeyCode", "toggleHotkeyModifiers"},
            {"toggleHotkeyModifiers", "toggleHotkeyKeyCode", "toggleHotkeyModifiers"}, 1},
        {"hold combination", [](auto& s) { s.setHoldHotkey(40, 0x100000); },
            {"hotkeyKeyCode", "hotkeyModifiers", "hotkeyKeyCode", "hotkeyModifiers"},
            {"hotkeyKeyCode", "hotkeyModifiers", "hotkeyKeyCode", "hotkeyModifiers"}, 1},
        {"toggle combination", [](auto& s) { s.setToggleHotkey(0, 0x40000); },
            {"toggleHotkeyKeyCode", "toggleHotkeyModifiers", "toggleHotkeyKeyCode", "toggleHotkeyModifiers"},
            {"toggleHotkeyKeyCode", "toggleHotkeyModifiers", "toggleHotkeyKeyCode", "toggleHotkeyModifiers"}, 1},
    };
    for (const Case& c : cases) {
        for (bool signedIn : {true, false}) {
            // Emptying the store brings the defaults back, so each change really differs from the
            // current value; otherwise the setter would write nothing.
            defaults.removeAll();
            posted.clear();
            user = signedIn ? std::optional<QString>("u1") : std::nullopt;
            // Built outside writesDuring(), so the meeting mode migration on opening stays out of
            // the compared list.
            auto s = make();
            const QStringList written = writesDuring([&] { c.change(*s); });
            EXPECT_EQ(written, signedIn ? c.signedIn : c.nobody) << c.name << (signedIn ? " signed in" : " nobody");
            EXPECT_EQ(posted.count(SettingsStoredSettings::hotkeyDidChange), c.hotkeyPosts) << c.name;
            // The same value again writes and posts nothing.
            EXPECT_TRUE(writesDuring([&] { c.change(*s); }).isEmpty()) << c.name;
            // The count is cumulative since the clear, so a hotkey case that posted once must
            // still stand at 1 after the repeat.
            EXPECT_EQ(posted.count(SettingsStoredSettings::hotkeyDidChange), c.hotkeyPosts) << c.name;
        }
    }
    // Another account's scoped copy is never touched.
    EXPECT_FALSE(defaults.contains("user_u2_showFloatingPill"));
}

TEST_F(SettingsStoredSettingsTest, LanguageChangeRecordsOneEventAndMarksTheChoice)
{
    user = "u1";
    auto s = make();
    // The seed is "de" from the overridden system language, so this call changes nothing.
    s->setPrimaryLanguage("de"); // already the value
    EXPECT_TRUE(events.isEmpty());
    s->setPrimaryLanguage("ja");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].first, QStringLiteral("settings.language_changed"));
    EXPECT_EQ(events[0].second,
        (QVariantMap {{"source", QStringLiteral("settings_modal")}, {"new_language", QStringLiteral("ja")}}));
    EXPECT_EQ(defaults.value("languageExplicitlySelected"), QVariant(true));
    // Read through the separate settings object, which shows the choice reached the store under
    // "u1".
    EXPECT_EQ(settings.primaryLanguage(), QStringLiteral("ja"));
}

TEST_F(SettingsStoredSettingsTest, SeedsFromTheSignedInUsersCopyButShowsTheMicrophoneRecordingUses)
{
    // The bare key holds the previous account's choice.
    defaults.setValue("showFloatingPill", false);
    defaults.setValue("selectedMicrophoneId", QStringLiteral("41"));
    // The scoped copy differs from the bare "41", so the check below can tell which of the two was
    // read.
    defaults.setValue("user_u2_selectedMicrophoneId", QStringLiteral("73"));
    user = "u2";
    auto s = make();
    // There is no scoped pill value for "u2", so the default true is shown and not the bare false.
    EXPECT_TRUE(s->showFloatingPill());
    // The recording start reads the bare key: the window shows that device.
    EXPECT_EQ(s->selectedMicrophoneId(), QStringLiteral("41"));
}

TEST_F(SettingsStoredSettingsTest, MeetingModeIsStoredAndAnnouncedOnChangeOnly)
{
    // Stored "auto" reads as automatic, so setting automatic below is no change and posts nothing;
    // off and then manual are two changes, hence the count of 2.
    defaults.setValue("meetingModePreference", QStringLiteral("auto"));
    auto s = make();
    s->setMeetingMode(MeetingModePreference::automatic);
    EXPECT_TRUE(posted.isEmpty());
    s->setMeetingMode(MeetingModePreference::off);
    s->setMeetingMode(MeetingModePreference::manual);
    EXPECT_EQ(settings.meetingMode(), MeetingModePreference::manual);
    EXPECT_EQ(posted.count(NotificationNames::meetingDetectionSettingChanged), 2);
}

// Another writer of the store (the voice-commands page, the tray menu) changes
// what the window shows: read again the window's way (the signed-in user's
// copy first) and announced once per change; the window's own writes and
// writes of other keys announce nothing more.
TEST_F(SettingsStoredSettingsTest, ChangesMadeElsewhereAreReadAgainAndAnnounced)
{
    user = "u2";
    auto s = make();
    // Attached after make(), so only changes made from here on are counted.
    QSignalSpy changes(s.get(), &SettingsStoredSettings::changed);
    const bool before = s->smartModeEnabled();
    // A second settings object on the same store plays the other writer. Its change touches two
    // keys, yet must be announced once.
    UserSettings(defaults, &provider).setSmartModeEnabled(!before); // scoped and bare key
    // Lets pending events run before the count is read, so an announcement still waiting in the
    // event loop is included.
    QCoreApplication::processEvents();
    EXPECT_EQ(s->smartModeEnabled(), !before);
    EXPECT_EQ(changes.count(), 1);

    // Neither this write nor the unrelated key alters what the window shows for "u2", so the count
    // stays at 1.
    defaults.setValue("playSound", !s->playSound()); // the bare key under a signed-in user's copy
    defaults.setValue("somethingElse", 3);
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 1);

    s->setShowFloatingPill(!s->showFloatingPill());
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 2) << "the window's own change, announced by the setter only";
}

} // namespace
