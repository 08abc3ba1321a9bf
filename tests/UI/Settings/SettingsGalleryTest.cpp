// Renders the settings window's start page, each page and each sync state in
// light and dark to build/tests/gallery/settings-*.png, for a person to look at.
#include "SettingsWindowTestSupport.h"

#include "Platform/Appearance/Appearance.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "UI/Settings/PrivacyInfoView.h"
#include "UI/Settings/SyncSettingsSection.h"

#include <QAction>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>

#include <X11/keysym.h>

namespace {

using SettingsGalleryTest = SettingsWindowFixture;

// The whole scrolling content, not only the visible part.
QImage fullPage(QScrollArea* scroll)
{
    QWidget* content = scroll->widget();
    // Gives the content its full preferred height at the viewport's width, so text wraps as it
    // does in the window. This resizes the live widget, which is why callers grab the window
    // itself first.
    content->resize(scroll->viewport()->width(), content->sizeHint().height());
    return content->grab().toImage();
}

// The widget at its present size, on the window's canvas colour.
QImage onCanvas(QWidget* widget)
{
    // The extra 48 pixels are a margin of 24 on each side, matching the offset at which the widget
    // is drawn.
    QImage image(widget->size() + QSize(48, 48), QImage::Format_ARGB32);
    image.fill(DSColor::canvas().resolved());
    QPainter painter(&image);
    // DrawChildren without DrawWindowBackground leaves out the widget's own window background, so
    // the canvas colour shows through. The empty region stands for the whole widget.
    widget->render(&painter, QPoint(24, 24), QRegion(), QWidget::DrawChildren);
    return image;
}

// Lays the widget out at a fixed width before drawing it. heightForWidth() is not positive for a
// widget whose height does not depend on its width, and then the size hint's height is used. A
// width of 556 gives an image 556 + 48 = 604 pixels wide.
QImage onCanvas(QWidget* widget, int width)
{
    widget->resize(
        width, widget->heightForWidth(width) > 0 ? widget->heightForWidth(width) : widget->sizeHint().height());
    return onCanvas(widget);
}

// Takes all shots once in light and once in dark. Each block first puts the fixture's account,
// defaults and sync state in place and then builds its window or section, so the order of the
// blocks matters. The checks cover only that images exist, can be written and are all reached; how
// they look is left to the person viewing them.
TEST_F(SettingsGalleryTest, RendersEveryPageAndSyncStateInLightAndDark)
{
    // The folder sits beside the test binary, so the result does not depend on the working
    // directory. mkpath() also succeeds when it already exists, and a new run overwrites files of
    // the same name.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    account = AuthUser {"u1", QStringLiteral("ada@example.org"), std::nullopt, false};
    user = QStringLiteral("u1");
    microphones = MicrophoneReading {
        {{"41", "USB Microphone", true}, {"73", "Headset", false}}, AudioDevice {"41", "USB Microphone", true}};
    storedPassword = QStringLiteral("correct horse battery");

    int written = 0;
    for (bool dark : {false, true}) {
        // Set before any window of this pass is built, as the setting applies to the whole
        // application.
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        auto save = [&](const QImage& image, const QString& name) {
            EXPECT_FALSE(image.isNull()) << name.toStdString();
            EXPECT_TRUE(image.save(folder + QStringLiteral("/settings-") + name + suffix)) << name.toStdString();
            // Counts attempts, including those whose checks failed, so the total at the end tells
            // whether a shot was skipped, not whether it was saved.
            ++written;
        };

        // Start page: signed in, consent given, sync waiting for set-up.
        defaults.removeAll();
        // Comes after the defaults were cleared, so that this pass starts with consent and nothing
        // else left by the previous one.
        settings.recordSyncConsent();
        sync.setStatus(SyncStatus::needsSetup());
        {
            // Another program holds the toggle hotkey: its row says so.
            MockHotkeyService hotkeys;
            hotkeys.setHotkeysTaken(true, false);
            SettingsEnvironment env = environment();
            // The environment keeps only a pointer. The mock is declared before the window, so it
            // is destroyed after it.
            env.hotkeys = &hotkeys;
            SettingsWindow window(std::nullopt, env);
            window.show();
            QCoreApplication::processEvents();
            // Taken before fullPage(), which resizes the page's content.
            save(window.grab().toImage(), QStringLiteral("window"));
            save(fullPage(window.startPageScrollArea()), QStringLiteral("start-page"));
            // The feedback card: Send is disabled while the text is empty.
            auto* feedback = window.findChild<QPlainTextEdit*>(QStringLiteral("feedbackEditor"));
            save(onCanvas(window.sectionAnchor(SettingsDestination::feedback)), QStringLiteral("feedback-empty"));
            feedback->setPlainText(QStringLiteral("The last word of a dictation goes missing."));
            save(onCanvas(window.sectionAnchor(SettingsDestination::feedback)), QStringLiteral("feedback-typed"));
            // A message the service refused, in German: the window's sentence, not the service's answer.
            LocalizationManager::shared().setLocale(QStringLiteral("de"));
            // Set only for this one submission and reset after the shot, so it does not reach
            // later ones.
            feedbackError = FeedbackServiceError::serverError(404, QStringLiteral(R"({"detail": "Not found"})"));
            window.submitFeedback(QStringLiteral("The last word of a dictation goes missing."));
            // The submission finishes asynchronously, and a single pass may not carry it through
            // to the message on the card.
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
            save(onCanvas(window.sectionAnchor(SettingsDestination::feedback)), QStringLiteral("feedback-failed"));
            feedbackError.reset();
            LocalizationManager::shared().setLocale(QStringLiteral("en"));
            // Looked up again after the two language switches, so that clearing it does not rely
            // on the earlier pointer having outlived them.
            feedback = window.findChild<QPlainTextEdit*>(QStringLiteral("feedbackEditor"));
            feedback->clear();
            window.openHotkeyPopover(true);
            save(window.openHotkeyPopover()->grab().toImage(), QStringLiteral("hotkey-popover"));
            // The toggle hotkey's combination, refused with its reason.
            window.openHotkeyPopover()->recorder()->engine().keyPressed(XK_Alt_L);
            // The keys go straight to the engine, so no keyboard focus or X key event is needed.
            // The refusal leaves the popover open, which lets the next shot show it.
            window.openHotkeyPopover()->recorder()->engine().keyPressed(XK_space);
            QCoreApplication::processEvents();
            save(window.openHotkeyPopover()->grab().toImage(), QStringLiteral("hotkey-popover-refused"));
            window.openHotkeyPopover()->close();
            // A destructive confirmation over the window.
            for (auto* button : window.findChildren<DSButton*>())
                if (button->title() == LocalizationManager::shared().t(QStringLiteral("settings.clearAllAudio")))
                    button->click();
            QCoreApplication::processEvents();
            // The click returns while the box is still open, so it can be found as a child of the
            // window and grabbed here.
            if (auto* box = window.findChild<QMessageBox*>()) {
                save(box->grab().toImage(), QStringLiteral("confirm-clear-audio"));
                // Declines the confirmation, which closes the box before the pages are shot.
                box->reject();
            } else {
                ADD_FAILURE() << "no confirmation";
            }
            for (auto destination : {SettingsDestination::privacy, SettingsDestination::appearance,
                     SettingsDestination::usage, SettingsDestination::about, SettingsDestination::voiceCommands}) {
                // Each page is pushed, shot twice and popped, so the next one is again pushed onto
                // the start page.
                window.push(destination);
                QCoreApplication::processEvents();
                auto* scroll = window.currentPage()->findChild<QScrollArea*>();
                // The page as the window shows it, scroll indicator included.
                save(window.grab().toImage(), QStringLiteral("window-page-%1").arg(int(destination)));
                // A page without a scroll area falls back to a grab of the window, which keeps the
                // count at two shots per page.
                save(scroll ? fullPage(scroll) : window.grab().toImage(),
                    QStringLiteral("page-%1").arg(int(destination)));
                window.pop();
            }
        }
        // Anonymous user: the locked sync card.
        account = AuthUser {"a1", std::nullopt, std::nullopt, true};
        {
            SettingsWindow window(SettingsDestination::sync, environment());
            window.show();
            save(window.sectionAnchor(SettingsDestination::sync)->grab().toImage(), QStringLiteral("sync-anonymous"));
        }
        account = AuthUser {"u1", QStringLiteral("ada@example.org"), std::nullopt, false};
        // Clears the consent recorded at the start of the pass, so the signed-in user is asked for
        // it again.
        defaults.removeAll();
        {
            SettingsWindow window(SettingsDestination::sync, environment());
            window.show();
            save(window.sectionAnchor(SettingsDestination::sync)->grab().toImage(), QStringLiteral("sync-consent"));
        }

        // Each state of the sync card.
        const std::pair<QString, SyncStatus> states[] = {
            {QStringLiteral("loading"), SyncStatus::disabled()},
            {QStringLiteral("setup"), SyncStatus::needsSetup()},
            {QStringLiteral("unlock"), SyncStatus::needsPassword()},
            {QStringLiteral("synced"), SyncStatus::synced()},
            {QStringLiteral("error"), SyncStatus::error(QStringLiteral("The service could not be reached."))},
        };
        for (const auto& [name, status] : states) {
            sync.setStatus(status);
            // The fixed date keeps the picture the same from run to run, and only the synced state
            // gets a count other than 0.
            sync.setDetails(
                false, name == QLatin1String("synced") ? 3 : 0, QDateTime(QDate(2026, 12, 13), QTime(9, 41)));
            SyncSettingsSection section(QStringLiteral("ada@example.org"), environment().sync);
            // A short password and a confirmation that differs from it, to show how the card
            // responds to both.
            if (name == QLatin1String("setup"))
                section.setPasswords(QStringLiteral("short"), QStringLiteral("shor"));
            section.show();
            QCoreApplication::processEvents();
            save(onCanvas(&section, 556), QStringLiteral("sync-") + name);
        }
        // Set up and Connect with no password and a valid one, and while one is applied.
        QAction release;
        SyncSectionServices pending = environment().sync;
        // Stays suspended until the action is triggered, which holds a submitted section in its
        // applying state for as long as the shot needs. Both set-up and unlock use it.
        const auto hold = [&release](QString, QString) -> QCoro::Task<void> {
            co_await qCoro(&release, &QAction::triggered);
        };
        pending.setupEncryption = hold;
        pending.unlockWithPassword = hold;
        const QString valid = QStringLiteral("correct horse");
        const struct {
            const char* name;
            SyncStatus status;
            QString password;
            QString confirmation;
            bool applying;
        } entries[] = {
            {"setup-empty", SyncStatus::needsSetup(), QString(), QString(), false},
            {"setup-valid", SyncStatus::needsSetup(), valid, valid, false},
            {"setup-loading", SyncStatus::needsSetup(), valid, valid, true},
            {"unlock-empty", SyncStatus::needsPassword(), QString(), QString(), false},
            {"unlock-loading", SyncStatus::needsPassword(), valid, QString(), true},
        };
        // Status and passwords are in place before submit(), which is called only for the loading
        // entries.
        for (const auto& entry : entries) {
            sync.setStatus(entry.status);
            SyncSettingsSection section(QStringLiteral("ada@example.org"), pending);
            section.setPasswords(entry.password, entry.confirmation);
            section.show();
            if (entry.applying)
                section.submit();
            QCoreApplication::processEvents();
            save(onCanvas(&section, 556), QStringLiteral("sync-") + QString::fromLatin1(entry.name));
            // Lets a waiting submission go on; for entries that were not submitted nothing is
            // waiting. The event passes after it let the resumed work finish while the section
            // still exists, since the section is destroyed at the end of this iteration.
            release.trigger();
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        }
        sync.setDetails(true, 0, std::nullopt);
        {
            SyncSettingsSection section(QStringLiteral("ada@example.org"), environment().sync);
            section.show();
            save(onCanvas(&section, 556), QStringLiteral("sync-syncing"));
        }
        // Ends the syncing state, so the dark pass does not start with it.
        sync.setDetails(false, 0, std::nullopt);
    }
    // Removes the application-wide override, so that later tests in the same process do not
    // inherit the dark appearance.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    // Each pass saves 8 shots of the start page, feedback, popover and confirmation, 10 of the
    // five pages, 2 of the anonymous and consent cards, 5 sync states, 5 password entries and 1
    // while syncing: 31 in all. Adding or removing a shot means changing this number.
    EXPECT_EQ(written, 2 * 31);
}

} // namespace
