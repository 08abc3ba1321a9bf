// Every Settings page and state of the sync card in every interface language,
// at the window's own size: each text shows whole. The renderings go to
// build/tests/gallery/fit/.
#include "SettingsWindowTestSupport.h"

#include "Platform/Appearance/Appearance.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "UI/TextFitCheck.h"

#include <string_view>

namespace {

using SettingsTextFitTest = SettingsWindowFixture;

// Holds: on every Settings page, in every interface language, each text shows
// whole at the window's size: none is cut by its box, a parent or the
// window's edge, and none is shortened with an ellipsis.
TEST_F(SettingsTextFitTest, EveryTextFitsInEveryLanguage)
{
    const TextFitCheck::Run run;
    const QString folder = run.folder();
    // The same id as the signedIn account below, so that the stored settings and the account
    // belong to one user.
    user = QStringLiteral("u1");
    microphones = MicrophoneReading {
        {{"41", "USB Microphone", true}, {"73", "Headset", false}}, AudioDevice {"41", "USB Microphone", true}};
    storedPassword = QStringLiteral("correct horse battery");
    const AuthUser signedIn {"u1", QStringLiteral("ada@example.org"), std::nullopt, false};
    const AuthUser anonymous {"a1", std::nullopt, std::nullopt, true};

    // Each row is one window to build: its name goes into the picture's file name and the failure
    // message, the rest is put in place before the window exists. The three sync rows open a place
    // on the start page rather than a page of its own.
    const struct {
        const char* name;
        std::optional<SettingsDestination> page; // none: the start page
        AuthUser account;
        SyncStatus sync;
    } states[] = {
        {"start", std::nullopt, signedIn, SyncStatus::needsSetup()},
        {"start-anonymous", std::nullopt, anonymous, SyncStatus::disabled()},
        {"sync-unlock", SettingsDestination::sync, signedIn, SyncStatus::needsPassword()},
        {"sync-synced", SettingsDestination::sync, signedIn, SyncStatus::synced()},
        {"sync-error", SettingsDestination::sync, signedIn,
            SyncStatus::error(QStringLiteral("The service could not be reached."))},
        {"privacy", SettingsDestination::privacy, signedIn, SyncStatus::synced()},
        {"appearance", SettingsDestination::appearance, signedIn, SyncStatus::synced()},
        {"usage", SettingsDestination::usage, signedIn, SyncStatus::synced()},
        {"about", SettingsDestination::about, signedIn, SyncStatus::synced()},
        {"voice-commands", SettingsDestination::voiceCommands, signedIn, SyncStatus::synced()},
    };
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        for (const auto& state : states) {
            // Emptied for each state so that nothing stored for the previous one shows here. It
            // has to come before the consent is recorded, which it would wipe out.
            defaults.removeAll();
            LocalizationManager::shared().setLocale(locale.id);
            settings.recordSyncConsent();
            account = state.account;
            sync.setStatus(state.sync);
            // Three unsynced records and a fixed moment, not the current one, so that the sync
            // card has its count and time to show and the pictures can be compared from run to
            // run.
            sync.setDetails(false, 3, QDateTime(QDate(2026, 12, 13), QTime(9, 41)));
            SettingsWindow window(state.page, environment());
            window.show();
            QCoreApplication::processEvents();
            // For the privacy state in German this gives settings-privacy-de, to which the steps
            // below add -light.png, -dark.png or -hotkey.png.
            const QString name
                = QStringLiteral("%1/settings-%2-%3").arg(folder, QString::fromLatin1(state.name), locale.id);
            // Light comes first and is the pass that measures the texts; the dark pass saves a
            // picture and skips the measuring. The loop leaves the application dark, so the hotkey
            // popover further down is measured and pictured in the dark appearance.
            for (bool dark : {false, true}) {
                Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                QCoreApplication::processEvents();
                const QString picture = name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
                if (dark) {
                    EXPECT_TRUE(window.grab().save(picture));
                    continue;
                }
                const auto findings = TextFitCheck::unfittingTexts(&window, picture);
                EXPECT_TRUE(findings.isEmpty()) << TextFitCheck::describe(
                    QStringLiteral("%1 (%2)").arg(QString::fromLatin1(state.name), locale.id), findings)
                                                        .toStdString();
            }
            // Compared as text, not as pointers, and as a whole: start-anonymous does not match,
            // so the popover is opened once in each language.
            if (state.name == std::string_view("start")) {
                // The hotkey popover, over the window.
                window.openHotkeyPopover(true);
                QCoreApplication::processEvents();
                // Called without an argument, openHotkeyPopover returns the popover that is open
                // now; it is measured by itself, not as part of the window.
                const auto findings
                    = TextFitCheck::unfittingTexts(window.openHotkeyPopover(), name + QStringLiteral("-hotkey.png"));
                EXPECT_TRUE(findings.isEmpty())
                    << TextFitCheck::describe(QStringLiteral("hotkey popover (%1)").arg(locale.id), findings)
                           .toStdString();
                window.openHotkeyPopover()->close();
            }
        }
    }
}

} // namespace
