/*
 * Drives the settings window, its hotkey popovers and its sync section the way a user would, and
 * checks what they show, what they store and what they tell the rest of the program. A test first
 * fills the fixture's state (account, stored defaults, microphones, sync status), then builds a
 * window from environment(), acts on it and lets the event loop run before it looks. Timed
 * behaviour is stepped by advancing the fixture's clock, while sockets and processes are waited
 * for in real time. Language, appearance and storage limit are shared by the whole process, so
 * tests that change them put them back at their end.
 */
#include "SettingsWindowTestSupport.h"
#include "support/TextRoom.h"

#include "Core/NotificationCenter.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Platform/Appearance/Appearance.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Localization/LocalizationStrings.h"
#include "Services/Auth/AuthError.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/PendingQueue/AudioStorageManager.h"
#include "Services/Sync/SyncAPIClient.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/Settings/HotkeyKeyCapsView.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "UI/Settings/HotkeyTakenNote.h"
#include "UI/Settings/PrivacyInfoView.h"
#include "UI/Settings/SyncSettingsSection.h"
#include "support/FailingDesktopOpener.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"
#include "support/SignInAddressNotice.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationNames.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/TlsTrust.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrlQuery>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <X11/keysym.h>

namespace {

// Several rounds, because an event handled in one round may post another that is handled in the
// next. Where a test must see a replaced widget really gone, it sends the deferred deletions
// itself as well.
void spin()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Runs the event loop until condition holds (processes and sockets answer in
// real time); false after ten seconds.
bool spinUntil(const std::function<bool()>& condition)
{
    // Measures real time, unlike the fixture's clock, which stands still until a test advances it.
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before any event is handled, so one that holds already returns at
    // once.
    while (!condition()) {
        if (timer.elapsed() > 10000)
            return false;
        // Handles events for at most about five milliseconds, so that the condition and the time
        // limit are looked at again even while events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // A short rest of half a millisecond, so that the wait does not keep a processor busy
        // while a process or socket has yet to answer.
        QThread::usleep(500);
    }
    return true;
}

// Collects the texts below root that would show once root itself is shown. Because visibility is
// asked relative to root, it also works on a window that was never shown, as several tests here
// use it. Texts that appear twice are listed twice.
QStringList visibleTexts(QWidget* root)
{
    QStringList texts;
    for (auto* text : root->findChildren<DSText*>()) {
        if (text->isVisibleTo(root))
            texts << text->text();
    }
    return texts;
}

using SettingsWindowTest = SettingsWindowFixture;

// Covers the three kinds of opening. Without a destination the start page shows and the path is
// empty; with a page that page is the whole path; with a place on the start page the path stays
// empty and the window scrolls there. What the header's button does depends on how the window was
// opened, not on the page it sits on.
TEST_F(SettingsWindowTest, OpensAtTheStartPageAPageOrAPlace)
{
    {
        SettingsWindow window(std::nullopt, environment());
        EXPECT_EQ(window.size(), QSize(620, 700));
        EXPECT_TRUE(window.navigationPath().isEmpty());
        // Pushed from a window that opened at its start page, so there is something to go back to
        // and the header offers Back rather than Close.
        window.push(SettingsDestination::privacy);
        auto* header = window.currentPage()->findChild<SettingsSubpageHeader*>();
        ASSERT_TRUE(header);
        EXPECT_FALSE(header->closesWindow());
        EXPECT_EQ(header->backButton()->toolTip(), QStringLiteral("Back"));
        header->backButton()->click();
        EXPECT_TRUE(window.navigationPath().isEmpty()) << "back pops to the start page";
    }
    {
        SettingsWindow window(SettingsDestination::about, environment());
        window.show();
        EXPECT_EQ(window.navigationPath(), QList<SettingsDestination> {SettingsDestination::about});
        auto* header = window.currentPage()->findChild<SettingsSubpageHeader*>();
        ASSERT_TRUE(header);
        // The About page is titled once, by the header that leads back.
        QStringList titles;
        // Looks for one text more than is expected, the settings.about one, so that a second
        // heading on the page makes the two lists differ.
        for (const DSText* text : window.currentPage()->findChildren<DSText*>()) {
            const QString shown = text->text();
            if (text->isVisibleTo(&window)
                && (shown == LocalizationManager::shared().t(QStringLiteral("about.title"))
                    || shown == LocalizationManager::shared().t(QStringLiteral("settings.about"))
                    || shown == LocalizationManager::shared().t(QStringLiteral("about.subtitle"))))
                titles << shown;
        }
        EXPECT_EQ(titles,
            (QStringList {LocalizationManager::shared().t(QStringLiteral("about.title")),
                LocalizationManager::shared().t(QStringLiteral("about.subtitle"))}));
        // The window was opened at this page, so the button in the header ends the window instead
        // of revealing a start page the user never saw.
        EXPECT_TRUE(header->closesWindow());
        EXPECT_EQ(header->backButton()->toolTip(), QStringLiteral("Close"));
        header->backButton()->click();
        EXPECT_FALSE(window.isVisible()) << "close ends the whole window";
    }
    {
        SettingsWindow window(SettingsDestination::sync, environment());
        window.show();
        spin();
        EXPECT_TRUE(window.navigationPath().isEmpty()) << "a place is never a page";
        QScrollBar* bar = window.startPageScrollArea()->verticalScrollBar();
        // Still at the top although events have been handled: the scrolling waits for the clock,
        // which has not moved yet.
        EXPECT_EQ(bar->value(), 0);
        clock.advance(std::chrono::milliseconds(150));
        // The section's top edge in the coordinates of the scrolled content, which is the bar
        // value that would bring it to the top of the view.
        const int target = window.sectionAnchor(SettingsDestination::sync)
                               ->mapTo(window.startPageScrollArea()->widget(), QPoint(0, 0))
                               .y();
        // A section near the end cannot reach the top of the view. With a target of 900 and a
        // maximum of 600 the bar stops at 600, hence the smaller of the two.
        EXPECT_EQ(bar->value(), qMin(target, bar->maximum()));
        // Keeps the comparison above from passing with both sides at zero, when nothing would have
        // scrolled.
        EXPECT_GT(bar->value(), 0);
        // Moves back to the top by hand, so that a further scroll can be told apart from the first
        // one.
        bar->setValue(0);
        clock.advance(std::chrono::milliseconds(1200));
        EXPECT_EQ(bar->value(), qMin(target, bar->maximum())) << "the later tries scroll again";
        // A page opened from here still closes the whole window.
        window.push(SettingsDestination::privacy);
        // The path was empty before the push, yet the header closes the window: having been opened
        // with a destination counts, even if that destination is only a place on the start page.
        EXPECT_TRUE(window.currentPage()->findChild<SettingsSubpageHeader*>()->closesWindow());
    }
    {
        SettingsWindow window(std::nullopt, environment());
        window.show();
        QTest::keyClick(&window, Qt::Key_Escape);
        EXPECT_FALSE(window.isVisible()) << "Escape closes";
    }
}

// Opening the popover suspends the hotkey listener, and whichever way the popover ends has to
// bring it back exactly once. Too few resumes would leave the hotkeys dead after the window is
// gone. Each case therefore counts the resumes twice, after its own ending and again after the
// window is destroyed, which must not add another.
TEST_F(SettingsWindowTest, EveryWayAHotkeyPopoverEndsResumesTheListener)
{
    struct Case {
        const char* name;
        std::function<void(SettingsWindow&, HotkeyPopover*)> end;
        std::pair<qint64, qint64> hold; // the stored hold hotkey afterwards
        bool changed;                   // the listener is told once, with it
    };
    // Every case starts from key 40 with modifiers 0x40000. The endings that choose nothing leave
    // that pair stored and announce nothing; reset stores the default, 54 without modifiers, and
    // recording stores the new combination.
    const Case cases[] = {
        {"cancel", [](auto&, HotkeyPopover* p) { p->cancelButton()->click(); }, {40, 0x40000}, false},
        {"reset", [](auto&, HotkeyPopover* p) { p->resetButton()->click(); }, {54, 0}, true},
        {"recorded",
            [](auto&, HotkeyPopover* p) {
                // Presses alone are enough: the combination is complete when k goes down while
                // both modifiers are held. Control is 0x40000 and Alt is 0x80000, which together
                // give the expected 0xC0000, and k is key 40.
                p->recorder()->engine().keyPressed(XK_Control_L);
                p->recorder()->engine().keyPressed(XK_Alt_L);
                p->recorder()->engine().keyPressed(XK_k);
            },
            {40, 0xC0000}, true},
        {"escape", [](auto&, HotkeyPopover* p) { QTest::keyClick(p->recorder(), Qt::Key_Escape); }, {40, 0x40000},
            false},
        {"click outside", [](auto&, HotkeyPopover* p) { p->hide(); }, {40, 0x40000}, false},
        {"window closed", [](SettingsWindow& w, HotkeyPopover*) { w.close(); }, {40, 0x40000}, false},
    };
    // What the listener would restart with, at each announcement.
    QList<std::pair<qint64, qint64>> announced;
    QObject observer; // ends the observation however the test ends
    // The settings are read inside the handler, as the listener would read them, so the comparison
    // below also shows that the new hotkey is stored before it is announced.
    NotificationCenter::shared().observe(SettingsStoredSettings::hotkeyDidChange, &observer,
        [&](const Notification&) { announced << std::pair(settings.hotkeyKeyCode(), settings.hotkeyModifiers()); });
    for (const Case& c : cases) {
        // Written anew for each case, because the reset and recorded cases leave another hotkey in
        // the store.
        defaults.setValue("hotkeyKeyCode", 40);
        defaults.setValue("hotkeyModifiers", 0x40000);
        announced.clear();
        suspends = resumes = 0;
        // Held by pointer so that the case can destroy the window at a moment of its choosing,
        // between the two counts of resumes.
        auto window = std::make_unique<SettingsWindow>(std::nullopt, environment());
        window->show();
        window->openHotkeyPopover(true);
        HotkeyPopover* popover = window->openHotkeyPopover();
        ASSERT_TRUE(popover) << c.name;
        // Recording starts with the popover; no click is needed before the first key.
        EXPECT_TRUE(popover->recorder()->isRecording()) << c.name;
        EXPECT_EQ(suspends, 1) << c.name;
        EXPECT_EQ(resumes, 0) << c.name;
        c.end(*window, popover);
        spin();
        // Counted while the window still exists, so the popover's own ending must have resumed the
        // listener, not the destruction of the window.
        EXPECT_EQ(resumes, 1) << c.name;
        window.reset();
        EXPECT_EQ(resumes, 1) << c.name << ": resumed exactly once";
        EXPECT_EQ(std::pair(settings.hotkeyKeyCode(), settings.hotkeyModifiers()), c.hold) << c.name;
        // Compared as a whole list: one entry if the case changes the hotkey, none otherwise. A
        // second announcement fails just as a missing one does.
        const QList<std::pair<qint64, qint64>> expected
            = c.changed ? QList<std::pair<qint64, qint64>> {c.hold} : QList<std::pair<qint64, qint64>> {};
        EXPECT_EQ(announced, expected) << c.name;
    }
    // Destroying the window with the popover open resumes too.
    resumes = 0;
    {
        // The window is neither shown nor closed here and the popover belongs to the toggle
        // hotkey, so the resume can come only from the destruction at the end of the block.
        SettingsWindow window(std::nullopt, environment());
        window.openHotkeyPopover(false);
    }
    EXPECT_EQ(resumes, 1);
}

// "Reset to default" in either hotkey's popover tells the listener once, with
// the default stored, whatever the hotkey was: also when it was the default
// already and nothing is written. The popover closes and the listener is back.
TEST_F(SettingsWindowTest, ResetAnnouncesTheDefaultHotkeyOnceEvenWhenItIsTheDefaultAlready)
{
    using Hotkey = std::pair<qint64, qint64>;
    // The field hold tells whose popover is opened, and before is what that hotkey is set to when
    // the window is built.
    struct Case {
        const char* name;
        bool hold;
        Hotkey before;
    };
    const Hotkey holdDefault {54, 0};
    const Hotkey toggleDefault {49, 0x80000};
    // For each hotkey one case starts elsewhere, one differs from the default in a single half of
    // the pair, and one is the default already. A reset that compared only keys or only modifiers
    // would miss the middle ones.
    const Case cases[] = {
        {"hold, another combination", true, {40, 0x40000}},
        {"hold, only the modifiers differ", true, {54, 0x40000}},
        {"hold, the default already", true, holdDefault},
        {"toggle, another combination", false, {40, 0x40000}},
        {"toggle, only the key differs", false, {50, 0x80000}},
        {"toggle, the default already", false, toggleDefault},
    };
    // The stored hotkeys at each announcement, as the listener reads them.
    QList<std::pair<Hotkey, Hotkey>> announced;
    QObject observer; // ends the observation however the test ends
    // Both hotkeys are noted at each announcement, so a reset that touched the other hotkey would
    // show up here too.
    NotificationCenter::shared().observe(SettingsStoredSettings::hotkeyDidChange, &observer, [&](const Notification&) {
        announced << std::pair(Hotkey(settings.hotkeyKeyCode(), settings.hotkeyModifiers()),
            Hotkey(settings.toggleHotkeyKeyCode(), settings.toggleHotkeyModifiers()));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other hotkey stays as it is, neither its default nor this one's.
        const Hotkey other {38, 0x40000};
        // The hotkey under test gets the case's starting value and the remaining one gets other.
        // For a toggle case the hold hotkey is thus 38 with 0x40000 and must still be so at the
        // end.
        const Hotkey hold = c.hold ? c.before : other;
        const Hotkey toggle = c.hold ? other : c.before;
        defaults.setValue("hotkeyKeyCode", hold.first);
        defaults.setValue("hotkeyModifiers", hold.second);
        defaults.setValue("toggleHotkeyKeyCode", toggle.first);
        defaults.setValue("toggleHotkeyModifiers", toggle.second);
        suspends = resumes = 0;
        SettingsWindow window(std::nullopt, environment());
        window.show();
        spin();
        // Cleared after the window is up, so that what is counted comes from the popover and its
        // reset alone.
        announced.clear();
        window.openHotkeyPopover(c.hold);
        // A guarded pointer, because closing may delete the popover; the check below takes either
        // a deleted or a hidden popover as closed.
        QPointer<HotkeyPopover> popover = window.openHotkeyPopover();
        ASSERT_TRUE(popover);
        popover->resetButton()->click();
        spin();
        const std::pair<Hotkey, Hotkey> expected
            = c.hold ? std::pair(holdDefault, other) : std::pair(other, toggleDefault);
        // A list of exactly one announcement carrying both stored hotkeys: it fails if the reset
        // is silent, if it announces twice, or if it announces before storing.
        const QList<std::pair<Hotkey, Hotkey>> once {expected};
        EXPECT_EQ(announced, once) << "announced once, with the default";
        EXPECT_EQ(std::pair(Hotkey(settings.hotkeyKeyCode(), settings.hotkeyModifiers()),
                      Hotkey(settings.toggleHotkeyKeyCode(), settings.toggleHotkeyModifiers())),
            expected);
        EXPECT_TRUE(!popover || !popover->isVisible()) << "the popover closes";
        EXPECT_EQ(suspends, 1);
        EXPECT_EQ(resumes, 1) << "the listener is back";
    }
}

// The popover refuses the other hotkey's combination and one another program
// holds, says why, and keeps recording.
TEST_F(SettingsWindowTest, HotkeyPopoverSaysWhyACombinationIsRefused)
{
    QList<std::pair<qint64, qint64>> asked;
    SettingsEnvironment env = environment();
    // Plays the part of the desktop: only key 2 with 0xC0000, which is Ctrl+Alt+D, counts as held
    // by another program. The questions are kept so that the test can see what was asked.
    env.isHotkeyTakenByAnotherProgram = [&](qint64 code, qint64 flags) {
        asked << std::pair(code, flags);
        return std::pair(code, flags) == std::pair(qint64(2), qint64(0xC0000)); // Ctrl+Alt+D
    };
    SettingsWindow window(std::nullopt, env);
    window.show();
    window.openHotkeyPopover(true);
    HotkeyPopover* popover = window.openHotkeyPopover();
    ASSERT_TRUE(popover);
    HotkeyRecorderEngine& engine = popover->recorder()->engine();
    EXPECT_FALSE(popover->refusalText()->isVisibleTo(popover));

    // Presses the keys in the order given and then releases them in the same order, like a short
    // chord. After a refusal the releases matter, since the next chord must start with no key
    // held.
    const auto press = [&](std::initializer_list<unsigned long> keys) {
        for (unsigned long key : keys)
            engine.keyPressed(key);
        for (unsigned long key : keys)
            engine.keyReleased(key);
        spin();
    };
    // Nothing was stored, so the toggle hotkey is its default, key 49 with 0x80000, and that is
    // what Alt and Space record as.
    press({XK_Alt_L, XK_space}); // the toggle hotkey
    EXPECT_TRUE(popover->refusalText()->isVisibleTo(popover));
    EXPECT_EQ(popover->refusalText()->text(),
        LocalizationManager::shared().t(QStringLiteral("hotkeySettings.refusedOtherHotkey")));
    press({XK_Control_L, XK_Alt_L, XK_d});
    // The recorder's X11 keys have been turned into the stored form before the question is asked:
    // d becomes 2, and Control with Alt becomes 0xC0000.
    EXPECT_EQ(asked.last(), std::pair(qint64(2), qint64(0xC0000)));
    // The reason replaces the one from the first refusal instead of staying at the earlier text.
    EXPECT_EQ(popover->refusalText()->text(),
        LocalizationManager::shared().t(QStringLiteral("hotkeySettings.refusedTaken")));
    EXPECT_TRUE(engine.isRecording());
    // Still the default hold hotkey: neither refusal wrote anything.
    EXPECT_EQ(std::pair(settings.hotkeyKeyCode(), settings.hotkeyModifiers()), std::pair(qint64(54), qint64(0)));

    // Differs from the refused chord only in its last key, so it is the key that makes this one
    // acceptable.
    press({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_EQ(std::pair(settings.hotkeyKeyCode(), settings.hotkeyModifiers()), std::pair(qint64(40), qint64(0xC0000)));
}

// The toggle hotkey acts on key presses and its grab would hold the keyboard
// while the modifier is down: a modifier alone is refused there, with the
// reason, and stays allowed for the hold hotkey.
TEST_F(SettingsWindowTest, ToggleHotkeyPopoverRefusesALoneModifier)
{
    SettingsWindow window(std::nullopt, environment());
    window.show();
    // Press and release with nothing in between is what makes the modifier a hotkey by itself; the
    // clock does not have to move for it.
    const auto loneAlt = [&](HotkeyPopover* popover) {
        HotkeyRecorderEngine& engine = popover->recorder()->engine();
        engine.keyPressed(XK_Alt_R);
        engine.keyReleased(XK_Alt_R);
        spin();
    };
    window.openHotkeyPopover(false);
    // Guarded, so that a popover deleted by the key press would be noticed by the check that
    // follows instead of being used.
    QPointer<HotkeyPopover> popover = window.openHotkeyPopover();
    ASSERT_TRUE(popover);
    loneAlt(popover);
    ASSERT_TRUE(popover) << "a refusal keeps the popover open";
    EXPECT_TRUE(popover->refusalText()->isVisibleTo(popover));
    EXPECT_EQ(popover->refusalText()->text(),
        LocalizationManager::shared().t(QStringLiteral("hotkeySettings.refusedLoneModifier")));
    EXPECT_TRUE(popover->recorder()->engine().isRecording());
    // The toggle hotkey keeps its default, key 49 with 0x80000, after the refusal.
    EXPECT_EQ(std::pair(settings.toggleHotkeyKeyCode(), settings.toggleHotkeyModifiers()),
        std::pair(qint64(49), qint64(0x80000)));
    // Closed before the hold hotkey's popover is opened, so that the next call cannot hand back
    // this one.
    popover->close();
    spin();

    window.openHotkeyPopover(true);
    popover = window.openHotkeyPopover();
    ASSERT_TRUE(popover);
    loneAlt(popover);
    // A modifier that is a hotkey by itself is stored as a key, 61 for the right Alt, with no
    // modifier flags beside it.
    EXPECT_EQ(std::pair(settings.hotkeyKeyCode(), settings.hotkeyModifiers()), std::pair(qint64(61), qint64(0)));
}

// A hotkey another program holds says so in its row, beside the button that
// chooses another; the note follows the listener.
TEST_F(SettingsWindowTest, HotkeyRowsSayWhichHotkeyAnotherProgramHolds)
{
    MockHotkeyService hotkeys;
    // The first argument stands for the toggle hotkey and the second for the hold hotkey, as the
    // checks below show. It is set before the window is built, so the rows must read the state at
    // the start as well as follow it later.
    hotkeys.setHotkeysTaken(true, false);
    SettingsEnvironment env = environment();
    env.hotkeys = &hotkeys;
    SettingsWindow window(std::nullopt, env);
    window.show();
    spin();
    // Finds the row by its object name and then the note inside it. A row without a note and a row
    // whose note is hidden both count as not shown.
    const auto noteShown = [&window](const char* row) {
        auto* note = window.findChild<QWidget*>(QString::fromLatin1(row))->findChild<HotkeyTakenNote*>();
        return note && note->isVisibleTo(&window);
    };
    EXPECT_TRUE(noteShown("toggleHotkeyRow"));
    EXPECT_FALSE(noteShown("holdHotkeyRow"));
    // Swaps the two in one step: one note has to go and the other to appear. No events are handled
    // before the checks, so the rows must follow the report directly.
    hotkeys.setHotkeysTaken(false, true);
    EXPECT_FALSE(noteShown("toggleHotkeyRow"));
    EXPECT_TRUE(noteShown("holdHotkeyRow"));
    hotkeys.setHotkeysTaken(false, false);
    EXPECT_FALSE(noteShown("holdHotkeyRow"));
}

// Follows a recorded key to both ends: the store and the key caps drawn in the window.
TEST_F(SettingsWindowTest, RecordedHotkeyShowsInTheRowsCaps)
{
    // The hold hotkey is another one; a lone Right Super (which only the hold
    // hotkey may be) takes its place.
    defaults.setValue("hotkeyKeyCode", 40);
    defaults.setValue("hotkeyModifiers", 0x40000);
    SettingsWindow window(std::nullopt, environment());
    window.show();
    window.openHotkeyPopover(true);
    window.openHotkeyPopover()->recorder()->engine().keyPressed(XK_Super_R);
    // The key is never released here. A modifier held alone becomes the hotkey once the clock has
    // moved on by half a second.
    clock.advance(std::chrono::milliseconds(500));
    spin();
    EXPECT_EQ(settings.hotkeyKeyCode(), 54);
    EXPECT_EQ(settings.hotkeyModifiers(), 0);
    // The window has caps for more than one hotkey, so it is enough that one of them shows the new
    // label.
    bool shown = false;
    for (auto* caps : window.findChildren<HotkeyKeyCapsView*>())
        shown = shown || caps->labels() == QStringList {"Right Super"};
    EXPECT_TRUE(shown);
}

// Tells two situations apart. If the microphones were read and the chosen one is missing, the
// choice falls back to the system default and that is stored. If they could not be read, nothing
// is known about the chosen one and it stays.
TEST_F(SettingsWindowTest, MicrophoneListAndChoiceFollowTheReading)
{
    user = "u1";
    // Microphone 73 is not in the reading below, which holds only 41, so the first window has to
    // give this choice up.
    defaults.setValue("selectedMicrophoneId", QStringLiteral("73"));
    microphones = MicrophoneReading {{{"41", "USB", true}}, AudioDevice {"41", "USB", true}};
    SettingsWindow window(std::nullopt, environment());
    spin();
    EXPECT_EQ(window.defaultPickerLabel(), QStringLiteral("System default (USB)"));
    EXPECT_EQ(window.stored().selectedMicrophoneId(), QStringLiteral("default"));
    // The fallback is written under the signed-in user's own key, with the user's id in its name.
    EXPECT_EQ(defaults.value("user_u1_selectedMicrophoneId"), QVariant(QStringLiteral("default")));

    // Puts the choice back, so that the second window starts from the same one as the first.
    defaults.setValue("selectedMicrophoneId", QStringLiteral("73"));
    // No reading at all, which is not the same as a reading with an empty list.
    microphones = std::nullopt; // the sound server did not answer
    SettingsWindow unreadable(std::nullopt, environment());
    spin();
    EXPECT_EQ(unreadable.stored().selectedMicrophoneId(), QStringLiteral("73"));
    // Without a reading there is no device to name, so the label goes without the part in
    // brackets.
    EXPECT_EQ(unreadable.defaultPickerLabel(), QStringLiteral("System default"));
}

// The list of microphones may arrive while the picker's menu is open: the
// picker takes the new choices in place and survives its menu.
TEST_F(SettingsWindowTest, MicrophonesArrivingWhileThePickerMenuIsOpenUpdateThePickerInPlace)
{
    microphones = MicrophoneReading {{{"41", "USB", true}}, AudioDevice {"41", "USB", true}};
    SettingsWindow window(std::nullopt, environment());
    window.show();
    spin();
    // The window holds several pickers; the microphone one is known by its first entry, the system
    // default.
    SettingsPicker* picker = nullptr;
    for (auto* p : window.findChildren<SettingsPicker*>())
        if (!p->items().isEmpty() && p->items().first().value == QVariant(MicrophoneChoice::systemDefaultId))
            picker = p;
    ASSERT_TRUE(picker);
    // Becomes null if the window replaces the picker instead of updating it, which the test checks
    // after the menu is gone.
    QPointer<SettingsPicker> guard(picker);

    // Changed after the window has taken its first reading, so the headset can reach the picker
    // only through the refresh below.
    microphones = MicrophoneReading {{{"41", "USB", true}, {"42", "Headset", false}}, AudioDevice {"41", "USB", true}};
    bool menuWasOpen = false;
    // Queued before the click, so that it runs on the next turn of the event loop, when the menu
    // is already open.
    QMetaObject::invokeMethod(
        &window,
        [&] {
            // Only noted here and checked after the click. Without it the test could pass with the
            // refresh having run while no menu was open.
            menuWasOpen = qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr;
            // The returned task is kept in a variable until the end of the block, so that it is
            // not dropped the moment it is started.
            auto refresh = window.refreshAvailableMicrophones();
            // Closes the menu so that the click and the test can go on; with the popup left open,
            // nothing else would dismiss it.
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
        },
        Qt::QueuedConnection);
    picker->click();
    spin();
    EXPECT_TRUE(menuWasOpen);
    ASSERT_TRUE(guard);
    // The system default and the two microphones, 41 and 42.
    ASSERT_EQ(picker->items().size(), 3);
    EXPECT_EQ(picker->items().last().text, QStringLiteral("Headset"));
    EXPECT_TRUE(picker->isVisibleTo(&window));
}

// The dictation language opens as one scrolling column of the design
// system's rows, a few rows tall, on the current choice: not as a menu of
// check boxes the height of the screen. Pictures of it, light and dark, go to
// build/tests/gallery/settings-language-list-*.png.
TEST_F(SettingsWindowTest, TheDictationLanguageOpensAsOneScrollingColumnOnTheCurrentChoice)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The whole test runs once in each appearance with a new window, so both pictures show the
    // list freshly opened.
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        SettingsWindow window(std::nullopt, environment());
        // Set before the window is shown, so that the picker's current value and the row the list
        // opens at are both Swedish.
        window.stored().setPrimaryLanguage(QStringLiteral("sv"));
        window.show();
        spin();
        auto* picker = window.findChild<SettingsPicker*>(QStringLiteral("dictationLanguagePicker"));
        ASSERT_TRUE(picker);
        ASSERT_EQ(picker->currentValue(), QVariant(QStringLiteral("sv")));
        ASSERT_GT(picker->items().size(), 60);
        // The row of the current language, looked up by value because its position in the list is
        // not fixed here.
        qsizetype current = -1;
        for (qsizetype i = 0; i < picker->items().size(); ++i)
            if (picker->items()[i].value == QVariant(QStringLiteral("sv")))
                current = i;
        // With the choice among the first rows the list would show it without scrolling, and the
        // checks on the visible range would prove nothing.
        ASSERT_GE(current, SettingsPickerList::visibleRows) << "a choice further down than the first rows";

        bool checked = false;
        // Armed before the click so that it fires on a turn of the event loop with the list open.
        // It must close whatever popup it finds on every path, or the popup would stay open for
        // the rest of the test.
        QTimer::singleShot(0, [&] {
            QWidget* popup = QApplication::activePopupWidget();
            auto* list = qobject_cast<SettingsPickerList*>(popup);
            EXPECT_TRUE(list) << "a menu opened: " << (popup ? popup->metaObject()->className() : "nothing");
            if (!list) {
                if (popup)
                    popup->close();
                return;
            }
            // Set once the right kind of popup was found; checked after the click, so a timer that
            // never met the list fails the test.
            checked = true;
            // One column, a few rows tall, with the current choice in view and highlighted.
            EXPECT_LE(list->height(), SettingsPickerList::visibleRows * SettingsPickerList::rowHeight + 8);
            EXPECT_LT(list->width(), 2 * 200);
            // The highlight starts at the stored choice, which is what lets the single Down key
            // below reach the next language.
            EXPECT_EQ(list->highlightedRow(), current);
            // Together with the next check this puts the current row within the visible range.
            // With eight visible rows and the first one at 20, rows 20 to 27 would pass.
            EXPECT_LE(list->firstVisibleRow(), current);
            EXPECT_LT(current, list->firstVisibleRow() + SettingsPickerList::visibleRows);
            // Compared in screen coordinates: the list starts at or below the picker's lower edge
            // and does not cover it.
            EXPECT_GE(list->geometry().top(), picker->mapToGlobal(QPoint(0, picker->height())).y());
            list->grab().save(QStringLiteral("%1/settings-language-list-%2.png")
                                  .arg(folder, dark ? QStringLiteral("dark") : QStringLiteral("light")));
            // The keys move from the current choice; Return takes the next one.
            QTest::keyClick(list, Qt::Key_Down);
            // Accepting a row is also what closes the list, as the check for an open popup after
            // the click shows.
            QTest::keyClick(list, Qt::Key_Return);
        });
        picker->click();
        spin();
        EXPECT_TRUE(checked);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        // One row below the starting choice, so this relies on Swedish not being the last language
        // in the list.
        EXPECT_EQ(window.stored().primaryLanguage(), picker->items()[current + 1].value.toString());
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

// The pointer over a row of the language list that the list's edge cuts
// highlights it without scrolling it from under the pointer; the click
// chooses that row.
TEST_F(SettingsWindowTest, ThePointerOverALanguageRowAtTheListsEdgeLeavesTheListWhereItIs)
{
    SettingsWindow window(std::nullopt, environment());
    window.show();
    spin();
    auto* picker = window.findChild<SettingsPicker*>(QStringLiteral("dictationLanguagePicker"));
    ASSERT_TRUE(picker);
    // Stays negative unless the block below gets as far as hovering a row, and is checked before
    // it is used as an index.
    int chosen = -1;
    bool checked = false;
    // Runs while the list is open, like a user's hand; each early return closes the popup it found
    // so that the click below can finish.
    QTimer::singleShot(0, [&] {
        auto* list = qobject_cast<SettingsPickerList*>(QApplication::activePopupWidget());
        if (!list) {
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
            return;
        }
        QScrollBar* bar = list->scrollArea()->verticalScrollBar();
        QWidget* viewport = list->scrollArea()->viewport();
        QWidget* rows = list->scrollArea()->widget();
        // Half a row down, so that a row is cut by the bottom edge.
        bar->setValue(bar->value() + SettingsPickerList::rowHeight / 2);
        const int viewHeight = viewport->height();
        // The row that crosses the bottom edge. With rows 30 high, a view of 240 and the bar at
        // 15, (15 + 240) / 30 gives row 8, whose top lies at 8 * 30 - 15 = 225 in the view.
        const int row = (bar->value() + viewHeight) / SettingsPickerList::rowHeight;
        const int rowTop = row * SettingsPickerList::rowHeight - bar->value();
        // The row must show at least a few pixels to point at and must also reach past the edge.
        // In the example 225 lies above 236, and 225 + 30 = 255 lies below 240, so row 8 will do.
        if (rowTop >= viewHeight - 4 || rowTop + SettingsPickerList::rowHeight <= viewHeight) {
            ADD_FAILURE() << "no row is cut by the bottom edge";
            list->close();
            return;
        }
        checked = true;
        // The middle of the row's visible strip. In the example that is (225 + 240) / 2 = 232 in
        // the view, or 247 on the rows widget once the 15 scrolled away are added, which is still
        // row 8.
        const QPoint at = rows->mapFrom(viewport, QPoint(viewport->width() / 2, (rowTop + viewHeight) / 2));
        // Taken after the test's own scrolling, so that a change from here on is due to the hover.
        const int scrolled = bar->value();
        QTest::mouseMove(rows, at);
        EXPECT_EQ(list->highlightedRow(), row);
        EXPECT_EQ(bar->value(), scrolled) << "the hover moved the list";
        chosen = row;
        // The same point as the hover. Had the list moved in between, the click would land on
        // another row and the stored language would differ.
        QTest::mouseClick(rows, Qt::LeftButton, {}, at);
    });
    picker->click();
    spin();
    EXPECT_TRUE(checked);
    ASSERT_GE(chosen, 0);
    EXPECT_EQ(window.stored().primaryLanguage(), picker->items()[chosen].value.toString())
        << "the click chose the row under the pointer";
}

// An account counts as signed in for this row if it is not anonymous and has an address. The
// sign-in button is there exactly when the address is not shown, and using it closes the window.
TEST_F(SettingsWindowTest, AccountRowAndSignIn)
{
    const std::tuple<const char*, std::optional<AuthUser>, bool> cases[] = {
        {"nobody", std::nullopt, false},
        {"anonymous with an address", AuthUser {"a", QStringLiteral("x@example.org"), std::nullopt, true}, false},
        {"no address", AuthUser {"b", std::nullopt, std::nullopt, false}, false},
        {"signed in", AuthUser {"c", QStringLiteral("x@example.org"), std::nullopt, false}, true},
    };
    // These windows are never shown, which is enough here: the texts are judged relative to the
    // window, and the button is either built or not.
    for (const auto& [name, who, showsEmail] : cases) {
        account = who;
        SettingsWindow window(std::nullopt, environment());
        EXPECT_EQ(visibleTexts(&window).contains(QStringLiteral("x@example.org")), showsEmail) << name;
        EXPECT_EQ(window.findChild<QAbstractButton*>(QStringLiteral("signInButton")) != nullptr, !showsEmail) << name;
    }
    // Back to nobody, since the last case of the table was signed in and its window had no button
    // to click.
    account.reset();
    SettingsWindow window(std::nullopt, environment());
    window.show();
    window.findChild<QAbstractButton*>(QStringLiteral("signInButton"))->click();
    spin();
    // With no sign-in page left unopened, the window gets out of the way of the browser.
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(logins, 1);
}

// Without a web browser "Sign in" in Settings is no dead end: the window
// stays, says that no browser could be opened and offers the sign-in page's
// address, read-only, with Copy.
TEST_F(SettingsWindowTest, WithoutABrowserSignInStaysAndOffersTheAddressToCopy)
{
    const QUrl page(QStringLiteral("https://auth.example.org/login?client_id=murmelo&state=St4te"));
    // Makes the fixture's sign-in report this page as one that no browser opened.
    signInPageNoBrowserOpens = page;
    // Emptied first, so that the address found there later can only have come from the Copy
    // button.
    QGuiApplication::clipboard()->clear();
    SettingsWindow window(std::nullopt, environment());
    window.show();
    spin();
    // The notice is the result of a failed attempt and must not be there before the first one.
    EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("account.signInAddressNotice")), nullptr);
    window.findChild<QAbstractButton*>(QStringLiteral("signInButton"))->click();
    spin();
    EXPECT_EQ(logins, 1);
    ASSERT_TRUE(window.isVisible()) << "the window stays to say what happened";
    auto* notice = window.findChild<QWidget*>(QStringLiteral("account.signInAddressNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisibleTo(&window));
    // The shared check may stop with a fatal failure inside its own function; this wrapper makes
    // that end the test here as well.
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(notice, page));
    // Pictures of the account section as it says so, light and dark.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        spin();
        window.grab().save(QStringLiteral("%1/settings-sign-in-no-browser-%2.png")
                               .arg(folder, dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
    // Hands the appearance back to the system's choice, since it belongs to the application and
    // not to this window.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    QTest::mouseClick(notice->findChild<QAbstractButton*>(QStringLiteral("account.copySignInAddress")),
        Qt::LeftButton);
    // Compared as addresses rather than as text, so that a different but equal spelling of the
    // same address still passes.
    EXPECT_EQ(QUrl(QGuiApplication::clipboard()->text()), page);
    QGuiApplication::clipboard()->clear();

    // Another try whose browser opens closes the window as before.
    signInPageNoBrowserOpens.reset();
    // Looked up again instead of being kept from the first click, because the section may have
    // been rebuilt to show the notice.
    auto* again = window.findChild<QAbstractButton*>(QStringLiteral("signInButton"));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isEnabled());
    again->click();
    spin();
    EXPECT_EQ(logins, 2);
    EXPECT_FALSE(window.isVisible());
}

// On a desktop whose opener fails (no browser set up), "Sign in" through
// the real account service leaves the window open with the sign-in page's
// address, and none of the address reaches the standard error. The notice
// then follows the service while the window stays open: a newer attempt
// replaces it, the attempt's timeout takes it away, and a sign-in completed
// with the page opened by hand shows the signed-in account.
TEST_F(SettingsWindowTest, AFailingDesktopOpenerLeadsToTheAddressAndTheNoticeFollowsTheService)
{
    FakeService peerService;
    ASSERT_TRUE(peerService.start()) << peerService.errorString().toStdString();
    // The peer answers with a certificate from its own authority, which has to be trusted before
    // the service makes its first connection.
    installTrustedCertificatesFromFile(peerService.caFilePath());
    FakeAuthPeer accounts(peerService);
    AuthService service(std::make_shared<InMemoryTokenStorage>(),
        AuthService::Config {accounts.authBaseURL(), accounts.apiBaseURL(), QStringLiteral("murmelo"),
            FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
    SettingsEnvironment env = environment();
    // From here on the window takes its sign-in and account from the service instead of the
    // fixture's plain values.
    env.useAuthService([&service] { return &service; });
    SettingsWindow window(std::nullopt, env);
    window.show();
    spin();
    // Looks at visible notices only, because one that was replaced can still be found by name
    // until it is deleted.
    const auto shownNotice = [&window]() -> QWidget* {
        for (QWidget* notice : window.findChildren<QWidget*>(QStringLiteral("account.signInAddressNotice")))
            if (notice->isVisibleTo(&window))
                return notice;
        return nullptr;
    };
    // Searches in the same way as the notice above and gives null while no sign-in button is
    // visible, which is how the signed-in state is recognised at the end.
    const auto signIn = [&window]() -> QAbstractButton* {
        for (auto* button : window.findChildren<QAbstractButton*>(QStringLiteral("signInButton")))
            if (button->isVisibleTo(&window))
                return button;
        return nullptr;
    };
    // Every address offered during the test, kept for the search through the standard error at the
    // end.
    QList<QUrl> pages;
    FailingDesktopOpener opener;

    ASSERT_NE(signIn(), nullptr);
    signIn()->click();
    // Waited for in real time, because the desktop's opener is a process of its own and has to
    // fail first.
    ASSERT_TRUE(spinUntil([&] { return shownNotice() != nullptr; }));
    ASSERT_TRUE(window.isVisible()) << "the window stays to say what happened";
    ASSERT_TRUE(service.unopenedSignInAddress());
    pages << *service.unopenedSignInAddress();
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(shownNotice(), pages.last()));

    // A newer attempt (from the account menu, say) replaces the address.
    TaskHandle::start([&service](CancellationToken) { return service.startLogin(); });
    // Waits until the service holds an address other than the first one. A notice alone would not
    // do, as the old one is still showing when the new attempt starts.
    ASSERT_TRUE(spinUntil([&] {
        return service.unopenedSignInAddress() && *service.unopenedSignInAddress() != pages.last() && shownNotice();
    }));
    pages << *service.unopenedSignInAddress();
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(shownNotice(), pages.last()));

    // Its time runs out: the address no longer works and goes.
    clock.advance(AuthService::loginTimeout);
    // The service and the window react to the timeout on later turns of the event loop, so the
    // notice is awaited rather than checked at once.
    ASSERT_TRUE(spinUntil([&] { return shownNotice() == nullptr; }));
    EXPECT_NE(signIn(), nullptr);

    // Another try, whose page the user opens by hand: once signed in the
    // section shows the account.
    signIn()->click();
    ASSERT_TRUE(spinUntil([&] { return shownNotice() != nullptr; }));
    pages << *service.unopenedSignInAddress();
    QNetworkAccessManager browser;
    QNetworkRequest request(pages.last());
    // The peer answers the sign-in page with a redirect to the program's own callback address,
    // which the network access must not follow; the test needs that address itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = browser.get(request);
    // Does what the desktop does after a real sign-in: it hands the redirect's target to the
    // program as the callback notification. The reply deletes itself later, when its header has
    // been read.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        reply->deleteLater();
        NotificationCenter::shared().post(NotificationNames::authCallback,
            {{QStringLiteral("url"), QUrl::fromEncoded(reply->rawHeader("Location"))}});
    });
    // Three signs together: the account's address is shown, and both the button and the notice are
    // gone. On failure the visible texts are printed, to show which state the window stopped in.
    ASSERT_TRUE(spinUntil([&] {
        return visibleTexts(&window).contains(*accounts.signInAccount.email) && !signIn() && !shownNotice();
    })) << visibleTexts(&window).join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(window.isVisible());

    EXPECT_EQ(opener.runs(), 3) << "the desktop's opener was asked each time";
    opener.giveBack();
    const QByteArray caught = opener.standardError();
    // Goes through every attempt and looks for the state, the challenge and the whole query of its
    // address in what was written to the standard error.
    for (const QUrl& page : pages) {
        const QUrlQuery query(page);
        for (const QString& secret : {query.queryItemValue(QStringLiteral("state")),
                 query.queryItemValue(QStringLiteral("code_challenge")), page.query()}) {
            // An empty text is contained in every output, so a missing query item has to stop the
            // test here rather than confuse the search below.
            ASSERT_FALSE(secret.isEmpty());
            EXPECT_FALSE(caught.contains(secret.toUtf8())) << caught.toStdString();
        }
    }
}

// Takes one window through text that is blank, text that is sent and text that fails. The editor
// is emptied only after a success, so a failed message can be sent again without being typed
// again.
TEST_F(SettingsWindowTest, FeedbackBlankSuccessAndFailure)
{
    SettingsWindow window(std::nullopt, environment());
    auto* editor = window.findChild<QPlainTextEdit*>(QStringLiteral("feedbackEditor"));
    auto* send = window.findChild<QAbstractButton*>(QStringLiteral("sendFeedbackButton"));
    ASSERT_TRUE(editor && send);

    // Spaces, a line break and a tab: not empty, but nothing to send once trimmed.
    editor->setPlainText(QStringLiteral("  \n\t "));
    EXPECT_FALSE(send->isEnabled());
    // Goes around the disabled button, to show that the window itself refuses blank text too.
    window.submitFeedback(editor->toPlainText());
    EXPECT_TRUE(sentFeedback.isEmpty());

    editor->setPlainText(QStringLiteral("  line one\nline two \n"));
    EXPECT_TRUE(send->isEnabled());
    send->click();
    spin();
    // Trimmed at both ends of the whole message, while the line break inside it stays.
    EXPECT_EQ(sentFeedback, QStringList {QStringLiteral("line one\nline two")});
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    EXPECT_TRUE(visibleTexts(&window).contains(QStringLiteral("Thank you, your feedback was sent.")));

    // From here on each sending fails with this answer, whose body is spread over several lines.
    feedbackError
        = FeedbackServiceError::serverError(500, QStringLiteral("<html>\n<body>Internal error</body>\n</html>"));
    editor->setPlainText(QStringLiteral("again"));
    send->click();
    spin();
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("again")) << "the text stays after a failure";
    EXPECT_TRUE(send->isEnabled());

    // The failure is shown whole, wrapped beside the button, not cut.
    window.show();
    // Sent a second time with the window shown, because the height of the line is settled only by
    // a real layout.
    send->click();
    spin();
    auto* line = window.findChild<DSText*>(QStringLiteral("settings.feedbackLine"));
    ASSERT_TRUE(line && line->isVisible());
    // The character is the ellipsis, which would mean that the text was shortened.
    EXPECT_FALSE(line->text().contains(QChar(0x2026))) << line->text().toStdString();
    // The height the text needs at its present width, with its wrapping, must not exceed the
    // height it was given.
    EXPECT_GE(line->height(), line->heightForWidth(line->width()));
}

// Holds: a message that could not be sent reads as a sentence of the
// interface language, in every interface language; what the service answered
// (its status line, its body) never reaches the window.
TEST_F(SettingsWindowTest, FeedbackFailuresReadAsSentencesInTheInterfaceLanguage)
{
    // The key names the sentence expected in the window, and raw lists pieces of the answer that
    // must not appear in it.
    const struct {
        const char* name;
        // A function rather than a finished error, because it is called after the language has
        // been set and the transport case builds its text in that language.
        std::function<FeedbackServiceError()> error;
        const char* key;
        QStringList raw;
    } cases[] = {
        {"not found",
            [] { return FeedbackServiceError::serverError(404, QStringLiteral(R"({"detail": "Not found"})")); },
            "settings.feedbackFailed", {QStringLiteral("404"), QStringLiteral("detail"), QStringLiteral("Not found")}},
        {"refused", [] { return FeedbackServiceError::serverError(401, QString()); }, "settings.feedbackFailed",
            {QStringLiteral("401")}},
        {"service failure",
            [] { return FeedbackServiceError::serverError(502, QStringLiteral("<html>Bad gateway</html>")); },
            "network.failure.serviceFailed", {QStringLiteral("502"), QStringLiteral("html"), QStringLiteral("gateway")}},
        {"unreadable answer", [] { return FeedbackServiceError::decodingFailed(); }, "settings.feedbackFailed", {}},
        {"not an HTTP answer", [] { return FeedbackServiceError::invalidResponse(); }, "settings.feedbackFailed", {}},
        {"no connection",
            [] {
                return FeedbackServiceError::transportFailed(
                    networkFailureDescription(NetworkFailure::noConnection));
            },
            "network.failure.noConnection", {}},
    };
    // A single window serves all languages and rebuilds its content when the language changes, so
    // the lines must follow a change as well.
    SettingsWindow window(std::nullopt, environment());
    for (const LocalizationManager::LocaleInfo& language : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(language.id);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + language.id.toStdString());
            feedbackError = c.error();
            window.submitFeedback(QStringLiteral("hello"));
            spin();
            // The line of the window built in this language (the earlier one waits for deletion).
            const QList<DSText*> lines = window.findChildren<DSText*>(QStringLiteral("settings.feedbackLine"));
            ASSERT_FALSE(lines.isEmpty());
            // The newest line is the last child found; an earlier one may still exist until the
            // event loop deletes it.
            DSText* line = lines.last();
            // The language's own text, not the English one it would fall back to.
            const QHash<QString, QString> texts = LocalizationStrings::strings().value(QString::fromLatin1(c.key));
            // Fails for a language that lacks the sentence, where comparing with the fallback text
            // would hide the gap.
            ASSERT_TRUE(texts.contains(language.id));
            EXPECT_EQ(line->text(), texts.value(language.id));
            for (const QString& raw : c.raw)
                EXPECT_FALSE(line->text().contains(raw)) << raw.toStdString();
        }
    }
    // The language is shared by the whole process, so later tests would otherwise run in the last
    // one of the list.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// Covers two rules of the recording rows: the meeting banner row shows while the floating pill is
// off, and enhanced recognition is switched on only through the consent sheet.
TEST_F(SettingsWindowTest, RecordingRowsAndEnhancedConsent)
{
    SettingsWindow window(std::nullopt, environment());
    window.show();
    QWidget* banner = window.findChild<QWidget*>(QStringLiteral("meetingBannerRow"));
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->isVisible());
    // Written through the window's own settings, and the row must react without events being
    // handled in between.
    window.stored().setShowFloatingPill(false);
    EXPECT_TRUE(banner->isVisible());

    // Asks for the value as the switch would. This opens the sheet and leaves the setting as it is
    // until the sheet is confirmed.
    window.requestEnhancedValue(true);
    EXPECT_FALSE(window.stored().enhancedTranscriptionEnabled()) << "only the sheet's confirmation changes it";
    auto* sheet = window.findChild<ConsentSheet*>();
    ASSERT_TRUE(sheet);
    sheet->confirmButton()->click();
    EXPECT_TRUE(window.stored().enhancedTranscriptionEnabled());
    // The confirmation has to record the consent together with the switch; the setting alone would
    // not be backed by one.
    EXPECT_TRUE(settings.hasValidEnhancedConsent());
    // A closed sheet waits for its deletion. Sending that event by hand makes it disappear now, so
    // the next search cannot find the old sheet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window.findChild<ConsentSheet*>()) << "the confirmation closes the sheet";

    // The information button explains enhanced recognition; OK closes it.
    auto* info = window.findChild<QAbstractButton*>(QStringLiteral("enhancedRecognitionInfo"));
    ASSERT_TRUE(info);
    info->click();
    sheet = window.findChild<ConsentSheet*>();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->titleText(), LocalizationManager::shared().t(QStringLiteral("settings.aboutEnhancedRecognition")));
    // A sheet that only informs has nothing to refuse, so it comes without a Cancel button.
    EXPECT_EQ(sheet->cancelButton(), nullptr);
    sheet->confirmButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window.findChild<ConsentSheet*>());
    EXPECT_TRUE(window.stored().enhancedTranscriptionEnabled()) << "the information changes nothing";
}

// The storage row counts in the picker's units (1 GiB = 1,024 MiB), named as
// such, so the limit it shows is the one chosen beside it.
TEST_F(SettingsWindowTest, StorageRowCountsInTheLimitPickersUnits)
{
    auto& storage = AudioStorageManager::shared();
    // The storage manager is shared by the whole process, so the limit found here is put back at
    // the end.
    const qint64 before = storage.storageLimitMB();
    // 4096 / 1024 gives 4 GiB and 1536 / 1024 gives 1.5 GiB, while 500 is below 1024 and stays in
    // MiB. Zero means that there is no limit.
    const struct {
        qint64 limitMB;
        QString shown;
    } cases[] = {{4096, "4 GiB"}, {500, "500 MiB"}, {1536, "1.5 GiB"}, {0, "Unlimited"}};
    for (const auto& c : cases) {
        storage.setStorageLimitMB(c.limitMB);
        SettingsWindow window(std::nullopt, environment());
        auto* usage = window.findChild<DSText*>(QStringLiteral("storageUsageText"));
        ASSERT_TRUE(usage);
        // The text reads as used amount, slash, limit; part 1 is what follows the slash. The used
        // amount depends on the files present and is left out of the comparison.
        EXPECT_EQ(usage->text().section(QStringLiteral(" / "), 1), c.shown) << c.limitMB;
    }
    storage.setStorageLimitMB(before);
}

// The command-mode switch shows a change made on the voice-commands page or
// from the tray menu (both write the store through UserSettings) while the
// window is open: the value the window reads and what the screen shows.
TEST_F(SettingsWindowTest, CommandModeSwitchFollowsChangesMadeElsewhere)
{
    SettingsWindow window(std::nullopt, environment());
    window.resize(720, 900);
    window.show();
    spin();
    QWidget* row = window.findChild<QWidget*>(QStringLiteral("commandModeRow"));
    ASSERT_TRUE(row);
    auto* toggle = row->findChild<DSSwitch*>();
    ASSERT_TRUE(toggle);
    // The pixels are read from the screen, so the switch must be scrolled into view before they
    // mean anything.
    window.startPageScrollArea()->ensureWidgetVisible(toggle);
    spin();
    ASSERT_TRUE(toggle->isVisible());
    // The knob sits at the right end of the switch while it is on.
    const auto knobAtRightEnd = [&] {
        // Handles the pending events first, so that the picture is taken after the repaint.
        spin();
        const QImage screen = window.screen()->grabWindow(window.winId()).toImage();
        const qreal dpr = screen.devicePixelRatio();
        // The centre of the knob when it is on: half the switch's height in from the right. A
        // switch of 40 by 24 gives the point 28, 12.
        const QPoint end = toggle->mapTo(&window, QPoint(toggle->width() - toggle->height() / 2, toggle->height() / 2));
        // The picture is in device pixels, so the point is scaled: at a ratio of 2, 28, 12 becomes
        // 56, 24.
        const QColor c = screen.pixelColor((end * dpr));
        // Close to white instead of exactly white, to leave room for small differences in the
        // painting.
        return c.red() > 245 && c.green() > 245 && c.blue() > 245;
    };
    const bool before = settings.smartModeEnabled();
    EXPECT_EQ(toggle->isOn(), before);
    EXPECT_EQ(knobAtRightEnd(), before);
    // Changes to the opposite first and then back, so both directions are seen and the setting
    // ends as it began.
    for (const bool on : {!before, before}) {
        SCOPED_TRACE(on ? "turned on elsewhere" : "turned off elsewhere");
        // A separate settings object on the same store, as other parts of the program have; the
        // window is not told directly.
        UserSettings(defaults, &provider).setSmartModeEnabled(on);
        spin();
        EXPECT_EQ(window.stored().smartModeEnabled(), on);
        EXPECT_EQ(toggle->isOn(), on);
        EXPECT_EQ(knobAtRightEnd(), on);
    }
}

// The pages scroll with the slim indicator: no arrow buttons, a narrow bar.
TEST_F(SettingsWindowTest, PagesScrollWithTheSlimIndicator)
{
    SettingsWindow window(std::nullopt, environment());
    window.show();
    spin();
    const auto bars = [&window] {
        QList<QScrollBar*> out;
        for (auto* area : window.currentPage()->findChildren<QScrollArea*>())
            out << area->verticalScrollBar();
        return out;
    };
    QList<QScrollBar*> seen = bars();
    for (const auto page :
        {SettingsDestination::privacy, SettingsDestination::appearance, SettingsDestination::about}) {
        // Each page is pushed from the start page and popped again. The collected bars are used
        // after that, so they must outlive the pop; no deferred deletions are sent here.
        window.push(page);
        spin();
        // The page itself may be the scroll area.
        if (auto* area = qobject_cast<QScrollArea*>(window.currentPage()))
            seen << area->verticalScrollBar();
        seen << bars();
        window.pop();
        spin();
    }
    // One for the start page and at least one for each of the three pages. Fewer would mean that a
    // page was not found to scroll and had gone unchecked.
    ASSERT_GE(seen.size(), 4);
    for (QScrollBar* bar : seen) {
        // Qt places a scroll bar in a small container inside the scroll area, so the area is the
        // parent's parent.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(bar->parentWidget()->parentWidget())) {
            EXPECT_NE(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << "shown only when the page scrolls";
        }
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        // Gives the style a range to draw even for a page short enough not to scroll, so that it
        // cannot leave parts out for lack of one.
        option.maximum = qMax(bar->maximum(), 100);
        option.pageStep = bar->pageStep();
        option.subControls = QStyle::SC_All;
        // The bar is measured at its preferred width and a made-up height of 400, whatever its
        // present size in the window.
        option.rect = QRect(0, 0, bar->sizeHint().width(), 400);
        // These are the two arrow buttons; a style without them gives them no height.
        for (const auto control : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
            EXPECT_EQ(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, control, bar).height(), 0);
        EXPECT_LE(bar->sizeHint().width(), 10);
    }
}

// Neither Return nor Escape may destroy anything: in every confirmation of a
// destructive action both press Cancel, wherever the focus landed.
TEST_F(SettingsWindowTest, DestructiveConfirmationsAnswerReturnAndEscapeWithCancel)
{
    const auto t = [](const char* key) { return LocalizationManager::shared().t(QString::fromUtf8(key)); };
    struct Case {
        const char* name;
        std::function<QAbstractButton*(SettingsWindow&)> button;
    };
    // Builds a finder for buttons without an object name: the returned function searches a given
    // window for the title and gives null if no button has it.
    const auto titled = [](const QString& title) {
        return [title](SettingsWindow& window) -> QAbstractButton* {
            for (auto* b : window.findChildren<DSButton*>())
                if (b->title() == title)
                    return b;
            return nullptr;
        };
    };
    const QList<Case> cases {
        {"clear audio", titled(t("settings.clearAllAudio"))},
        {"delete all", titled(t("settings.deleteAll"))},
        {"delete account",
            [](SettingsWindow& w) { return w.findChild<QAbstractButton*>(QStringLiteral("deleteAccountButton")); }},
    };
    for (const Case& c : cases) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            SCOPED_TRACE(std::string(c.name) + (key == Qt::Key_Return ? " / Return" : " / Escape"));
            // A new window for each key, since answering the box closes it.
            SettingsWindow window(std::nullopt, environment());
            window.show();
            spin();
            QAbstractButton* button = c.button(window);
            ASSERT_TRUE(button);
            button->click();
            spin();
            auto* box = window.findChild<QMessageBox*>();
            ASSERT_TRUE(box);
            ASSERT_TRUE(box->isVisible());
            QString pressed;
            // Notes the text of the pressed button, which stays usable after the box and its
            // buttons have gone.
            QObject::connect(box, &QMessageBox::buttonClicked, box, [&pressed](QAbstractButton* b) { pressed = b->text(); });
            box->activateWindow();
            spin();
            // Sent to the focused widget as a real key would be, or to the box itself if nothing
            // in it has the focus.
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key);
            spin();
            // An empty text here means that the key pressed no button at all.
            EXPECT_EQ(pressed, t("common.cancel"));
        }
    }
}

// The page is used without a window around it. It reads and writes the same store as the fixture,
// which is why the click can be checked in defaults.
TEST_F(SettingsWindowTest, PrivacyOptOutIsStoredAndConfirmedOnlyWhileOn)
{
    SettingsPageContext context;
    PrivacyInfoView page(context, [this](const QUrl& url, QWidget*) { openedUrls << url; });
    page.show();
    EXPECT_TRUE(page.modelTrainingOptOut()) << "on while nothing is stored";
    EXPECT_TRUE(page.confirmationLine()->isVisible());
    // The switch starts on, so this one click turns the opt-out off and has to write an explicit
    // false. An absent value would read as on again.
    page.optOutSwitch()->click();
    EXPECT_EQ(defaults.value("modelTrainingOptOut"), QVariant(false));
    EXPECT_FALSE(page.confirmationLine()->isVisible());
    for (const QUrl& url : PrivacyInfoView::linkAddresses())
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(PrivacyInfoView::linkAddresses()[2].path(), QStringLiteral("/terms"));
}

// The account decides first, then the consent, and the status only after both. The first two cases
// have consent and a synced status and still show no section, because their account does not allow
// one.
TEST_F(SettingsWindowTest, SyncSectionChoosesItsContentByAccountConsentAndStatus)
{
    const AuthUser signedIn {"u1", QStringLiteral("x@example.org"), std::nullopt, false};
    struct Case {
        const char* name;
        std::optional<AuthUser> who;
        bool consent;
        SyncStatus status;
        const char* expect; // object name of what shows, or "" for nothing
        bool banner;
    };
    // An anonymous account gets the locked card even if it has an address, and a named account
    // without an address gets no card. The banner goes with the two states that wait for the user,
    // not with an error.
    const Case cases[] = {
        {"anonymous", AuthUser {"a", QStringLiteral("x@example.org"), std::nullopt, true}, true, SyncStatus::synced(),
            "syncLockedCard", false},
        {"no address", AuthUser {"b", std::nullopt, std::nullopt, false}, true, SyncStatus::synced(), "", false},
        {"no consent", signedIn, false, SyncStatus::synced(), "syncConsentCard", false},
        {"needs setup", signedIn, true, SyncStatus::needsSetup(), "section", true},
        {"needs password", signedIn, true, SyncStatus::needsPassword(), "section", true},
        {"error", signedIn, true, SyncStatus::error("x"), "section", false},
    };
    for (const Case& c : cases) {
        // Takes away the consent recorded by the case before; otherwise the case without consent
        // would inherit it.
        defaults.removeAll();
        account = c.who;
        // Set along with the account, and before the consent is recorded, so that both belong to
        // the same user.
        user = c.who ? std::optional<QString>(c.who->id) : std::nullopt;
        if (c.consent)
            settings.recordSyncConsent();
        sync.setStatus(c.status);
        SettingsWindow window(std::nullopt, environment());
        window.show();
        QWidget* anchor = window.sectionAnchor(SettingsDestination::sync);
        const QString expect = QString::fromLatin1(c.expect);
        if (expect == QLatin1String("section"))
            EXPECT_TRUE(anchor->findChild<SyncSettingsSection*>()) << c.name;
        else if (expect.isEmpty())
            EXPECT_EQ(anchor->findChildren<SettingsCard*>().size(), 0) << c.name;
        else
            EXPECT_TRUE(anchor->findChild<QWidget*>(expect)) << c.name;
        auto* banner = anchor->findChild<QWidget*>(QStringLiteral("syncBanner"));
        // A banner that was not built and one that is hidden both count as absent.
        EXPECT_EQ(banner && banner->isVisible(), c.banner) << c.name;
    }
}

// A sign-in page offered already (from the account menu, say) is offered as
// well by a window opened afterwards.
TEST_F(SettingsWindowTest, ASignInAddressOfferedBeforeOpeningIsOffered)
{
    const QUrl page(QStringLiteral("https://auth.example.org/login?client_id=murmelo&state=Elsewhere"));
    SettingsEnvironment env = environment();
    // Stands for an attempt started elsewhere: the address is there before the window asks, and no
    // button is clicked in this test.
    env.signInAddress = [page] { return std::optional<QUrl>(page); };
    SettingsWindow window(std::nullopt, env);
    window.show();
    spin();
    auto* notice = window.findChild<QWidget*>(QStringLiteral("account.signInAddressNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisibleTo(&window));
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(notice, page));
}

// A sign-in completed while the window is open: the sync section follows
// the account at once, as the account card does.
TEST_F(SettingsWindowTest, ASignInWhileOpenOffersSyncAtOnce)
{
    // Consent is given and sync waits for its set-up, so the anonymous account is the one thing
    // that keeps the section locked.
    account = AuthUser {"a", std::nullopt, std::nullopt, true};
    settings.recordSyncConsent();
    sync.setStatus(SyncStatus::needsSetup());
    // Used for its signal alone; the account itself still comes from the fixture.
    AuthService events(std::make_shared<InMemoryTokenStorage>(),
        AuthService::Config {QStringLiteral("https://auth.example.org/auth"),
            QStringLiteral("https://api.example.org/api/v1"), QStringLiteral("murmelo"),
            QStringLiteral("murmelo://auth/callback"), QStringLiteral("murmelo-desktop")});
    SettingsEnvironment env = environment();
    env.accountEvents = [&events]() -> QObject* { return &events; };
    SettingsWindow window(std::nullopt, env);
    window.show();
    spin();
    // The anchor is kept across the change: its content is replaced while the widget itself stays,
    // so the checks after the sign-in can use the same pointer.
    QWidget* section = window.sectionAnchor(SettingsDestination::sync);
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->findChild<QWidget*>(QStringLiteral("syncLockedCard")), nullptr);

    account = AuthUser {"c", QStringLiteral("x@example.org"), std::nullopt, false};
    // The account is changed before the signal, because the window reads it again when it hears
    // the signal.
    emit events.currentUserChanged();
    spin();
    // The locked card is replaced at once but deleted later; without this step it could still be
    // found by its name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(section->findChild<QWidget*>(QStringLiteral("syncLockedCard")), nullptr);
    EXPECT_NE(section->findChild<SyncSettingsSection*>(), nullptr);
    EXPECT_TRUE(visibleTexts(&window).contains(QStringLiteral("x@example.org")));
}

// Tests the sync section by itself, outside the settings window, with the services of the same
// fixture.
class SyncSectionTest : public SettingsWindowFixture { };

TEST_F(SyncSectionTest, EachStatusShowsItsView)
{
    // Six statuses for five views: syncing and synced share one, so a running sync does not change
    // what the user sees as a view.
    const std::pair<SyncStatus, SyncSettingsSection::View> cases[] = {
        {SyncStatus::disabled(), SyncSettingsSection::View::loading},
        {SyncStatus::needsSetup(), SyncSettingsSection::View::setup},
        {SyncStatus::needsPassword(), SyncSettingsSection::View::enterPassword},
        {SyncStatus::syncing(), SyncSettingsSection::View::synced},
        {SyncStatus::synced(), SyncSettingsSection::View::synced},
        {SyncStatus::error(QString()), SyncSettingsSection::View::error},
    };
    SyncSettingsSection section(QStringLiteral("x@example.org"), environment().sync);
    section.show();
    spin();
    EXPECT_EQ(sync.activations, 1) << "shown: activated once";
    for (const auto& [status, view] : cases) {
        sync.setStatus(status);
        // Read directly after the status is set, so the section must choose its view without
        // waiting for the event loop.
        EXPECT_EQ(section.currentView(), view) << int(status.kind);
    }
}

// What the engine reports while a password is typed (progress, counts, the
// same status again) leaves the fields, their text and focus alone.
TEST_F(SyncSectionTest, EngineReportsKeepThePasswordFieldBeingTyped)
{
    for (const SyncStatus& status : {SyncStatus::needsSetup(), SyncStatus::needsPassword()}) {
        SCOPED_TRACE(int(status.kind));
        sync.setStatus(status);
        SyncSettingsSection section(QStringLiteral("x@example.org"), environment().sync);
        section.show();
        // Key focus belongs to the active window, so without this the field could not have it even
        // if it was left alone.
        QApplication::setActiveWindow(&section);
        spin();
        // Guarded, so that a field deleted by a rebuild reads as null below. In the set-up view
        // this is the first of its fields.
        QPointer<QLineEdit> field = section.findChild<QLineEdit*>();
        ASSERT_TRUE(field);
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("secret"));
        // Two reports in a row: new details with a count of 4 and a running sync, then the status
        // the section has already.
        sync.setDetails(true, 4, QDateTime::currentDateTimeUtc());
        sync.setStatus(status);
        // Repeated, with the deletions sent each time, so that a rebuild put off to a later turn
        // would also have happened before the field is checked.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        ASSERT_TRUE(field) << "the field was rebuilt";
        EXPECT_EQ(field->text(), QStringLiteral("secret"));
        EXPECT_TRUE(field->hasFocus());
    }
    // A change of view still rebuilds.
    sync.setStatus(SyncStatus::synced());
    // Built while synced and then moved to set-up, a real change of view, so that the rule above
    // cannot be kept by never rebuilding.
    SyncSettingsSection section(QStringLiteral("x@example.org"), environment().sync);
    sync.setStatus(SyncStatus::needsSetup());
    EXPECT_EQ(section.currentView(), SyncSettingsSection::View::setup);
}

// The records not synced yet are counted in the form the number takes in the
// interface language ("1 Aufnahme", "2 записи"); the German and Russian cards
// go to build/tests/gallery/ for a person to look at.
TEST_F(SyncSectionTest, TheUnsyncedCountTakesTheFormItsNumberNeeds)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    // English, German and French have one form for 1 and another for more. Russian has three: 1,
    // then 2 and 22 alike, then 5. Japanese keeps one form whatever the number.
    const struct {
        const char* locale;
        int count;
        const char* text;
    } cases[] = {
        {"en", 1, "1 record not synced yet"},
        {"en", 2, "2 records not synced yet"},
        {"de", 1, "1 Aufnahme noch nicht synchronisiert"},
        {"de", 3, "3 Aufnahmen noch nicht synchronisiert"},
        {"ru", 1, "1 запись ещё не синхронизирована"},
        {"ru", 2, "2 записи ещё не синхронизированы"},
        {"ru", 5, "5 записей ещё не синхронизировано"},
        {"ru", 22, "22 записи ещё не синхронизированы"},
        {"fr", 1, "1 enregistrement pas encore synchronisé"},
        {"ja", 2, "2 件の記録が未同期"},
    };
    sync.setStatus(SyncStatus::synced());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.count));
        LocalizationManager::shared().setLocale(QLatin1String(c.locale));
        // Not syncing, with the case's count and a fixed time, so that the saved pictures do not
        // change with the hour of the run.
        sync.setDetails(false, c.count, QDateTime(QDate(2026, 12, 13), QTime(9, 41)));
        SyncSettingsSection section(QStringLiteral("ada@example.org"), environment().sync);
        // Lays the section out 556 wide and as tall as it needs at that width. A layout whose
        // height does not depend on its width reports no positive value, and then the size hint is
        // used.
        section.resize(556, section.heightForWidth(556) > 0 ? section.heightForWidth(556) : section.sizeHint().height());
        section.show();
        QCoreApplication::processEvents();
        const QStringList shown = visibleTexts(&section);
        EXPECT_TRUE(shown.contains(QString::fromUtf8(c.text))) << shown.join(QStringLiteral(" | ")).toStdString();
        if (QLatin1String(c.locale) == QLatin1String("de") || QLatin1String(c.locale) == QLatin1String("ru")) {
            const QString name = QStringLiteral("%1/settings-sync-unsynced-%2-%3.png")
                                     .arg(folder, QLatin1String(c.locale))
                                     .arg(c.count);
            EXPECT_TRUE(section.grab().save(name)) << name.toStdString();
        }
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// A new password needs at least eight characters as a reader counts them, and a confirmation that
// matches exactly. Spaces count as characters and are handed on unchanged.
TEST_F(SyncSectionTest, PasswordRulesCountCharactersAndTrimNothing)
{
    sync.setStatus(SyncStatus::needsSetup());
    QStringList submitted;
    // A copy of the fixture's services in which set-up only notes the password it receives and
    // finishes at once.
    SyncSectionServices services = environment().sync;
    services.setupEncryption = [&](QString password, QString) -> QCoro::Task<void> {
        submitted << password;
        co_return;
    };
    SyncSettingsSection section(QStringLiteral("x@example.org"), services);
    // A flag, a family (one character of five code points), four faces and
    // an e with a combining accent: seven characters, many more code units.
    const QString sevenEmoji = QString::fromUtf8("🇫🇷👩‍👩‍👧😀😀😀😀e\u0301");
    // One more face makes 7 + 1 = 8, the smallest number that is accepted.
    const QString eightEmoji = sevenEmoji + QString::fromUtf8("😀");
    // The seven-character case fails although it has far more than eight code units. The last one
    // passes with 1 + 6 + 1 = 8, counting its two spaces, and the one before it fails on the case
    // of a single letter.
    const std::tuple<QString, QString, bool> cases[] = {
        {QString(), QString(), false},
        {sevenEmoji, sevenEmoji, false},
        {eightEmoji, eightEmoji, true},
        {eightEmoji, QString(), false},
        {QStringLiteral("abcdefgh"), QStringLiteral("abcdefgH"), false},
        {QStringLiteral(" abcdef "), QStringLiteral(" abcdef "), true},
    };
    EXPECT_EQ(SyncSettingsSection::characterCount(sevenEmoji), 7);
    for (const auto& [password, confirmation, allowed] : cases) {
        section.setPasswords(password, confirmation);
        EXPECT_EQ(section.canSubmit(), allowed) << password.toStdString();
    }
    section.setPasswords(QStringLiteral(" abcdef "), QStringLiteral(" abcdef "));
    section.submit();
    spin();
    // Exactly one password was sent, with both of its spaces. Trimmed, it would have had six
    // characters and broken the length rule.
    EXPECT_EQ(submitted, QStringList {QStringLiteral(" abcdef ")}) << "nothing trimmed";
}

// Holds: "Set up sync" and "Connect" take a click exactly when it does
// something. With no password, one too short, or a confirmation that differs,
// and while a password is being applied (the button loading), the button is
// disabled and a click sends nothing; once the work ends, a button whose
// passwords still do nothing stays disabled.
TEST_F(SyncSectionTest, SetUpAndConnectAreDisabledWhileAClickDoesNothing)
{
    int sent = 0;
    // Triggered to let the password's work end (a public signal: awaiting a
    // private one binds a null reference).
    QAction release;
    // Counts the call and then waits for the test, which keeps the section busy for as long as the
    // checks on the loading state need. Set-up and unlock share it.
    const auto apply = [&](QString, QString) -> QCoro::Task<void> {
        ++sent;
        co_await qCoro(&release, &QAction::triggered);
    };
    SyncSectionServices services = environment().sync;
    services.setupEncryption = apply;
    services.unlockWithPassword = apply;
    const QString valid = QStringLiteral("abcdefgh");
    // Setting up asks for eight characters and an equal confirmation. Unlocking asks only for a
    // password that is not empty, so a single letter without a confirmation is enough there.
    const struct {
        const char* name;
        bool setup;
        QString password;
        QString confirmation;
        bool enabled;
    } cases[] = {
        {"set-up, empty", true, QString(), QString(), false},
        {"set-up, too short", true, QStringLiteral("abc"), QStringLiteral("abc"), false},
        {"set-up, not confirmed", true, valid, QString(), false},
        {"set-up, confirmation differs", true, valid, QStringLiteral("abcdefgX"), false},
        {"set-up, valid", true, valid, valid, true},
        {"unlock, empty", false, QString(), QString(), false},
        {"unlock, any password", false, QStringLiteral("a"), QString(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync.setStatus(c.setup ? SyncStatus::needsSetup() : SyncStatus::needsPassword());
        SyncSettingsSection section(QStringLiteral("x@example.org"), services);
        section.show();
        spin();
        // The newest view's button: a view replaced after the work keeps its
        // old one, hidden, until the event loop deletes it (and the new one is
        // shown on a later turn).
        const auto submit = [&section]() -> DSButton* {
            const QList<DSButton*> buttons = section.findChildren<DSButton*>(QStringLiteral("sync.submit"));
            return buttons.isEmpty() ? nullptr : buttons.last();
        };
        ASSERT_TRUE(submit());
        // Fills both fields from the case; for the unlock cases the confirmation stays empty.
        section.setPasswords(c.password, c.confirmation);
        EXPECT_EQ(submit()->isEnabled(), c.enabled);
        sent = 0;
        // A real mouse click rather than a call to click, so it passes through the same checks for
        // a disabled button as the user's does.
        QTest::mouseClick(submit(), Qt::LeftButton, {}, submit()->rect().center());
        spin();
        EXPECT_EQ(sent, c.enabled ? 1 : 0) << "a click sends exactly when the button is enabled";
        // The remaining steps need a password on its way, which only the enabled cases have.
        if (!c.enabled)
            continue;
        // Loading: the password is being applied.
        ASSERT_TRUE(section.isProcessing());
        EXPECT_TRUE(submit()->isLoading());
        EXPECT_FALSE(submit()->isEnabled()) << "disabled while loading";
        QTest::mouseClick(submit(), Qt::LeftButton, {}, submit()->rect().center());
        spin();
        EXPECT_EQ(sent, 1) << "a click while loading sends nothing";
        bool finished = false;
        // Connected before the work is released, since the signal could otherwise pass unnoticed.
        QObject::connect(&section, &SyncSettingsSection::processingFinished, [&finished] { finished = true; });
        // Lets the waiting coroutine go on; until then the section stays in its loading state
        // however long the event loop runs.
        release.trigger();
        ASSERT_TRUE(spinUntil([&finished] { return finished; }));
        ASSERT_TRUE(submit());
        EXPECT_FALSE(submit()->isLoading());
        // Enabled again it would invite a click with empty fields. The loading has ended, but the
        // rule about the passwords still holds it back.
        EXPECT_FALSE(submit()->isEnabled()) << "the passwords were cleared: nothing to send";
        QTest::mouseClick(submit(), Qt::LeftButton, {}, submit()->rect().center());
        spin();
        EXPECT_EQ(sent, 1);
    }
}

// A failed set-up or unlock reads as a sentence in the interface language
// that says what happened and what to do; the raw error text (a transport
// code, an exception's English) never reaches the section.
TEST_F(SyncSectionTest, SetUpAndUnlockFailuresReadAsSentencesInTheInterfaceLanguage)
{
    // Exchanged before each submission, so that one section meets all the failures in turn and
    // none may leave it stuck.
    std::function<void()> fail;
    SyncSectionServices services = environment().sync;
    // Throws from inside the task, so the error reaches the section when it awaits the task, as
    // one from the real service would.
    const auto failing = [&](QString, QString) -> QCoro::Task<void> {
        fail();
        co_return;
    };
    services.unlockWithPassword = failing;
    services.setupEncryption = failing;
    // A wrong password and an unreachable service read the same for set-up and unlock; the other
    // failures name the step that failed. The last column is a piece of the raw error that must
    // stay out of the message.
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* setupKey;
        const char* unlockKey;
        const char* raw;
    } cases[] = {
        {"wrong password", [] { throw SyncWrongPasswordError(); }, "sync.wrongPassword", "sync.wrongPassword",
            "wrong sync password"},
        {"service out of reach", [] { throw SyncAPIError::networkError(QStringLiteral("network 1")); },
            "sync.error.network", "sync.error.network", "network 1"},
        {"token refresh out of reach", [] { throw AuthTransportError(QStringLiteral("tls 6")); }, "sync.error.network",
            "sync.error.network", "tls 6"},
        {"service refusal", [] { throw SyncAPIError::serverError(500, QStringLiteral("boom")); },
            "sync.error.setupFailed", "sync.error.unlockFailed", "boom"},
        {"other failure", [] { throw std::runtime_error("Could not connect to the server."); },
            "sync.error.setupFailed", "sync.error.unlockFailed", "Could not connect"},
    };
    for (const bool setup : {true, false}) {
        sync.setStatus(setup ? SyncStatus::needsSetup() : SyncStatus::needsPassword());
        // Kept while the language changes, so each message must be made in the language of the
        // moment and not in the one the section was built in.
        SyncSettingsSection section(QStringLiteral("x@example.org"), services);
        for (const char* locale : {"en", "de", "ja"}) {
            LocalizationManager::shared().setLocale(QString::fromLatin1(locale));
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (setup ? " at set-up in " : " at unlock in ") + locale);
                fail = c.fail;
                // Filled in again for each failure, as the submission needs a valid password and
                // the earlier one may have been cleared. The confirmation matters for set-up only.
                section.setPasswords(QStringLiteral("abcdefgh"), QStringLiteral("abcdefgh"));
                ASSERT_TRUE(section.canSubmit());
                section.submit();
                spin();
                const QString key = QString::fromLatin1(setup ? c.setupKey : c.unlockKey);
                ASSERT_TRUE(section.errorMessage());
                EXPECT_EQ(*section.errorMessage(), LocalizationManager::shared().t(key));
                // A text missing from the table comes back as its key, in which case the
                // comparison above would hold with the key on both sides.
                EXPECT_NE(*section.errorMessage(), key) << "the text exists in the table";
                EXPECT_FALSE(section.errorMessage()->contains(QLatin1String(c.raw)));
                // A failure has to end the processing too, or the next submission would find the
                // section still busy.
                EXPECT_FALSE(section.isProcessing());
            }
        }
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// A copied password is taken off the clipboard after sixty seconds, and a shown one is hidden
// after thirty. Both are measured by the fixture's clock.
TEST_F(SyncSectionTest, CopiedPasswordIsMarkedSecretAndClearedOnlyWhenUnchanged)
{
    sync.setStatus(SyncStatus::synced());
    storedPassword = QStringLiteral("correct horse");
    SyncSettingsSection section(QStringLiteral("x@example.org"), environment().sync);
    QClipboard* clipboard = QGuiApplication::clipboard();

    section.copyPassword();
    EXPECT_EQ(clipboard->text(), QStringLiteral("correct horse"));
    // A format by which clipboard managers recognise a secret, so that they can keep it out of
    // their history.
    EXPECT_TRUE(clipboard->mimeData()->hasFormat(QStringLiteral("x-kde-passwordManagerHint")));
    // One second short of the limit; the next step adds the missing one, 59 + 1 = 60.
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(clipboard->text(), QStringLiteral("correct horse"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(clipboard->text().isEmpty());

    section.copyPassword();
    // Takes the place of the password, so when the time is up the clipboard no longer holds what
    // the section put there and must be left as it is.
    clipboard->setText(QStringLiteral("something the user copied"));
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(clipboard->text(), QStringLiteral("something the user copied"));

    EXPECT_FALSE(section.showsPassword());
    section.toggleShowPassword();
    EXPECT_TRUE(section.showsPassword());
    // Nobody toggles it back: the password hides by itself when the time has passed.
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(section.showsPassword());
}

} // namespace

// The limit picker and the usage line read in one unit system, and "Unlimited"
// in the interface language, in every language of the string table.
TEST_F(SettingsWindowTest, StorageFiguresShareTheirUnitsAndSayUnlimitedInEveryLanguage)
{
    auto& storage = AudioStorageManager::shared();
    const qint64 before = storage.storageLimitMB();
    // Zero stands for no limit, which makes the usage line use the same word as the picker's last
    // entry.
    storage.setStorageLimitMB(0);
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        SCOPED_TRACE(locale.id.toStdString());
        LocalizationManager::shared().setLocale(locale.id);
        const QString unlimited = LocalizationManager::shared().t(QStringLiteral("settings.unlimited"));
        // A text that is not in the table comes back as its key, so this tells a missing entry
        // from a translated one.
        EXPECT_NE(unlimited, QStringLiteral("settings.unlimited")) << "in the string table";
        // In the other languages the English word would mean that the text had fallen back to
        // English.
        if (locale.id != QLatin1String("en")) {
            EXPECT_NE(unlimited, QStringLiteral("Unlimited"));
        }
        SettingsWindow window(std::nullopt, environment());
        auto* picker = window.findChild<SettingsPicker*>(QStringLiteral("storageLimitPicker"));
        ASSERT_TRUE(picker);
        QStringList labels;
        for (const auto& item : picker->items())
            labels << item.text;
        // The sizes read the same in each language, so they are written out here; only the last
        // entry is translated.
        EXPECT_EQ(labels,
            QStringList({QStringLiteral("500 MiB"), QStringLiteral("1 GiB"), QStringLiteral("2 GiB"),
                QStringLiteral("4 GiB"), QStringLiteral("8 GiB"), unlimited}));
        auto* usage = window.findChild<DSText*>(QStringLiteral("storageUsageText"));
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->text().section(QStringLiteral(" / "), 1), unlimited);
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    storage.setStorageLimitMB(before);
}

// No text of the settings window, of its pages that need no service, nor of
// its hotkey popovers opened from their rows, is cut in any interface language.
TEST_F(SettingsWindowTest, NoTextOfTheWindowOrItsHotkeyPopoversIsCutInAnyLanguage)
{
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        SCOPED_TRACE(locale.id.toStdString());
        LocalizationManager::shared().setLocale(locale.id);
        for (const SettingsDestination page :
            {SettingsDestination::appearance, SettingsDestination::privacy, SettingsDestination::hotkeys}) {
            SCOPED_TRACE(int(page));
            SettingsWindow window(page, environment());
            window.show();
            spin();
            // Makes sure that the destination really opened as a page. A place would show the
            // start page, and the texts meant to be measured would be missed.
            ASSERT_EQ(window.navigationPath(), QList<SettingsDestination> {page});
            const QStringList cut = TextRoom::cutTexts(&window);
            EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
        }
        SettingsWindow window(std::nullopt, environment());
        window.show();
        spin();
        QStringList cut = TextRoom::cutTexts(&window);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
        // The hold hotkey's popover first, then the toggle's. Each is closed before the next is
        // opened, so that the one returned belongs to this turn.
        for (const bool hold : {true, false}) {
            window.openHotkeyPopover(hold);
            HotkeyPopover* popover = window.openHotkeyPopover();
            ASSERT_TRUE(popover);
            spin();
            cut = TextRoom::cutTexts(popover);
            EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
            popover->close();
            spin();
        }
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// A setting changed elsewhere while the window is open (the tray menu, the
// first-recording language question, another window) shows in its row at
// once, and choosing the earlier value again stores it.
TEST_F(SettingsWindowTest, RowsShowValuesChangedElsewhereAndTakeTheEarlierValueBack)
{
    auto& storage = AudioStorageManager::shared();
    const qint64 limitBefore = storage.storageLimitMB();
    // This and the two settings after it are the earlier values that the cases return to.
    storage.setStorageLimitMB(4096);
    settings.setPrimaryLanguage(QStringLiteral("en"));
    settings.setMeetingMode(MeetingModePreference::off);
    // Two functions work on the store (changeElsewhere and stored) and two on the window's control
    // (shown and choose), so the loop below needs to know nothing about the kind of setting.
    struct Case {
        const char* name;
        std::function<void()> changeElsewhere;
        std::function<QVariant(SettingsWindow&)> shown;
        QVariant changed;
        std::function<void(SettingsWindow&, const QVariant&)> choose;
        std::function<QVariant()> stored;
        QVariant earlier;
    };
    const Case cases[] = {
        {"dictation language", [this] { settings.setPrimaryLanguage(QStringLiteral("fr")); },
            [](SettingsWindow& w) {
                return w.findChild<SettingsPicker*>(QStringLiteral("dictationLanguagePicker"))->currentValue();
            },
            QStringLiteral("fr"),
            [](SettingsWindow& w, const QVariant& v) {
                w.findChild<SettingsPicker*>(QStringLiteral("dictationLanguagePicker"))->choose(v);
            },
            [this] { return QVariant(settings.primaryLanguage()); }, QStringLiteral("en")},
        {"meeting mode", [this] { settings.setMeetingMode(MeetingModePreference::automatic); },
            [](SettingsWindow& w) {
                return w.findChild<SettingsSegmentedPicker*>(QStringLiteral("meetingModePicker"))->currentValue();
            },
            int(MeetingModePreference::automatic),
            [](SettingsWindow& w, const QVariant& v) {
                w.findChild<SettingsSegmentedPicker*>(QStringLiteral("meetingModePicker"))->choose(v);
            },
            [this] { return QVariant(int(settings.meetingMode())); }, int(MeetingModePreference::off)},
        {"storage limit", [&storage] { storage.setStorageLimitMB(1024); },
            [](SettingsWindow& w) {
                return w.findChild<SettingsPicker*>(QStringLiteral("storageLimitPicker"))->currentValue();
            },
            qint64(1024),
            [](SettingsWindow& w, const QVariant& v) {
                w.findChild<SettingsPicker*>(QStringLiteral("storageLimitPicker"))->choose(v);
            },
            [&storage] { return QVariant(storage.storageLimitMB()); }, qint64(4096)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsWindow window(std::nullopt, environment());
        window.show();
        spin();
        // Goes to the settings or the storage manager directly, without touching the window, which
        // is already open.
        c.changeElsewhere();
        spin();
        // Compared as text, because the same number may come as an int from one side and as a
        // 64-bit value from the other.
        EXPECT_EQ(c.shown(window).toString(), c.changed.toString()) << "the row shows the stored value";
        c.choose(window, c.earlier);
        spin();
        EXPECT_EQ(c.stored().toString(), c.earlier.toString()) << "the earlier value is stored again";
        EXPECT_EQ(c.shown(window).toString(), c.earlier.toString());
    }
    // The usage line and bar follow a limit set elsewhere too.
    SettingsWindow window(std::nullopt, environment());
    // Changed after the window was built, and 2048 / 1024 gives the 2 GiB expected in the usage
    // line.
    storage.setStorageLimitMB(2048);
    spin();
    auto* usage = window.findChild<DSText*>(QStringLiteral("storageUsageText"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->text().section(QStringLiteral(" / "), 1), QStringLiteral("2 GiB"));
    storage.setStorageLimitMB(limitBefore);
}
