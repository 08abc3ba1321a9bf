// The record page with the keyboard alone, from its window's first focus:
// Tab visits every control in reading order with the focus indicator,
// Shift+Tab walks the same road back, Return and Space act, the arrow keys
// switch tabs, and focus stays on the control that acted (or on the one that
// takes its place). The re-transcribe sheet: Space toggles its check box,
// Return confirms.
#include "RecordDetailFixture.h"

#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/RecordDetail/MeetingSpeakersView.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/RecordDetail/RetranscribeSheetContent.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <algorithm>

namespace {

// A control as the walk names it: its object name, and for a tag, a tab or a
// speaker its text too.
QString stopName(const QWidget* widget)
{
    // A name for no widget at all lets a failed comparison print something readable and never
    // dereferences null.
    if (!widget)
        return QStringLiteral("(nothing)");
    // A control without an object name is given by its class name, so an unexpected stop still
    // shows up in the compared road.
    QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                  : widget->objectName();
    // Several chips share one object name, so the text tells them apart: the tag "work" on the
    // page becomes "tagChip:#work". Other chip buttons keep the plain object name.
    if (const auto* chip = qobject_cast<const ChipButton*>(widget);
        chip && (name == "tagChip" || name == "versionTab" || name == "speakerChip"))
        name += QLatin1Char(':') + chip->chipText();
    return name;
}

QString focusName()
{
    return stopName(QApplication::focusWidget());
}

// A catalogue entry with just a name, enough for the picker to list and add it.
class CatalogueTag : public TagItem {
public:
    explicit CatalogueTag(QString name)
        : m_name(std::move(name))
    {
    }
    QString name() const override { return m_name; }
    bool isAutoTag() const override { return false; }

private:
    QString m_name;
};

} // namespace

// Opens a record's page as the active window and drives it through whatever widget has the focus.
// Its members are public because the steps are lambdas in test classes derived from this one: they
// reach the page through a RecordDetailKeyboardTest reference, where protected access would not
// compile. The helpers compare focus by name, since the page replaces its widgets when it rebuilds
// and a pointer kept across a key press may be stale.
class RecordDetailKeyboardTest : public RecordDetailFixture {
public:
    // The table's steps take the fixture as an argument.
    using RecordDetailFixture::suggestedNames;

    void SetUp() override
    {
        RecordDetailFixture::SetUp();
        FontRegistry::registerInterFonts();
        // Focus and geometry are checked right after a few event rounds, so nothing may still be
        // moving by then.
        DSAnimatedValue::setAnimationsEnabled(false);
        UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
    }
    void TearDown() override
    {
        // The page works on the store's context, so it has to go before the base destroys the
        // container; the spin completes the deletions it left behind. The shared catalogue,
        // appearance and animation switch are then put back for later tests.
        page.reset();
        spin();
        TagManager::shared().setAllTags({});
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        RecordDetailFixture::TearDown();
    }

    // The page as its own window, shown and active, as the main window shows it.
    RecordDetailView& openWindow(const std::shared_ptr<TranscriptionRecord>& record)
    {
        page = openPage(record);
        // The back button is the first stop of both roads below, so the page must show it.
        page->setShowsBackButton(true);
        // An AI sheet that never opens: the AI button is a live control.
        page->setAIPromptSheetFactory([](auto&&...) -> QDialog* { return nullptr; });
        page->show();
        settle(*page);
        // QApplication::focusWidget reports a widget of the active window, so the page is
        // activated once it is shown and built. The spin then delivers the activation before a
        // caller asks for the first focus.
        QApplication::setActiveWindow(page.get());
        spin();
        return *page;
    }
    // A key pressed where the keyboard focus is, as the window system delivers it.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The target is looked up for each key, so the same call serves the page, a popup or a
        // field being edited. It is not touched after the click, as the key may have led to its
        // deletion. The assertion ends this helper only, which is why tabTo checks for a fatal
        // failure.
        QWidget* target = QApplication::focusWidget();
        ASSERT_TRUE(target) << "nothing has the keyboard focus";
        QTest::keyClick(target, key, modifiers);
        spin();
    }
    // Tab until the named control has the focus.
    static void tabTo(const QString& name)
    {
        // No key is sent if the focus is already there. Sixty presses are about three times round
        // the longer road of 19 stops, so a control that Tab cannot reach ends in a failure and
        // not in an endless loop.
        for (int i = 0; i < 60 && focusName() != name; ++i) {
            press(Qt::Key_Tab);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        ASSERT_EQ(focusName(), name) << "Tab reaches " << name.toStdString();
    }
    // Shows the page again as the active window after a dialog or popup of its own.
    void reactivate()
    {
        // While another window is active, the focus widget is not one of the page's, so the checks
        // that follow a closed popup need the page activated first.
        QApplication::setActiveWindow(page.get());
        spin();
    }
    void render(const QString& name)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        QDir().mkpath(folder);
        // Both appearances are taken from the same page without moving the focus, so the two
        // pictures differ in colour and not in state. The override is lifted afterwards, as it
        // applies to the whole application.
        for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            spin();
            const QString path = QStringLiteral("%1/record-detail-keyboard-%2-%3.png")
                                     .arg(folder, name,
                                         Appearance::isDark(appearance) ? QStringLiteral("dark")
                                                                        : QStringLiteral("light"));
            EXPECT_TRUE(page->grab().save(path)) << path.toStdString();
        }
        Appearance::shared().setApplicationAppearance(std::nullopt);
        spin();
    }

    std::shared_ptr<TranscriptionRecord> dictation()
    {
        const QString audio = newAudioId();
        // Four seconds at 32000 bytes each, 128,000 zero bytes: enough for the player's controls
        // to be on the page.
        writeAudio(audio, QByteArray(32000 * 4, '\0'));
        return makeRecord(QStringLiteral("Send the numbers to Dana before Thursday."), [&](TranscriptionRecord& r) {
            // Two tags, so that removing the second still leaves one. The mismatch brings up the
            // banner with its three buttons, and the two versions give the arrow keys a tab to go
            // to.
            r.setTagNames({QStringLiteral("work"), QStringLiteral("home")});
            r.setAudioRetainedId(audio);
            r.setDetectedLanguageMismatch(true);
            r.setMismatchDetectedLanguage(QStringLiteral("de"));
            r.saveVersions({{QStringLiteral("Main"), r.text(), std::nullopt, std::nullopt, std::nullopt},
                {QStringLiteral("v1: Polish"), QStringLiteral("Send the numbers to Dana."), QStringLiteral("Polish it"),
                    QStringLiteral("m-1"), 42}});
        });
    }
    // Hides the fixture's own meeting. This one has two speakers with the ids A and B, and A
    // speaks twice but has one chip. It has both a microphone and a system track, and no language
    // mismatch, so its road has no banner.
    std::shared_ptr<TranscriptionRecord> meeting()
    {
        const QString audio = newAudioId();
        writeAudio(audio, QByteArray(32000 * 4, '\0'), QByteArray(32000 * 4, '\0'));
        const std::vector<MeetingSegment> segments {
            {"A", "Speaker 1", "Hello there", 0, 2, "00:00", "00:02"},
            {"B", "Speaker 2", "Hi", 2, 3, "00:02", "00:03"},
            {"A", "Speaker 1", "Bye", 3, 4, "00:03", "00:04"},
        };
        return makeRecord(QStringLiteral("Hello there Hi Bye"), [&](TranscriptionRecord& r) {
            r.setIsMeetingMode(true);
            r.setTagNames({QStringLiteral("team")});
            r.setAudioRetainedId(audio);
            r.setMeetingSegmentsData(MeetingSegment::encodeList(segments));
            r.setMeetingSummary(QStringLiteral("## Sum\n- point"));
            r.setMeetingActionItems(QStringLiteral("- do it"));
        });
    }

    // Held by the fixture so that the steps and TearDown reach it; empty between the cases.
    std::unique_ptr<RecordDetailView> page;
};

TEST_F(RecordDetailKeyboardTest, TabReachesEveryControlInReadingOrderAndTheKeysAct)
{
    // One thing to try on the page, beginning on the control named by stop. Steps run in order on
    // the same page, so each finds what the earlier ones changed.
    struct Step {
        const char* stop; // reached with Tab from where the last step left the focus
        std::function<void(RecordDetailKeyboardTest&)> act;
    };
    // A record, the full Tab order expected of its page, and the steps to take after the walk.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TranscriptionRecord>(RecordDetailKeyboardTest&)> record;
        QStringList road; // from the window's first focus, once round
        std::vector<Step> steps;
    };
    // The tabs count as one stop, the selected one: "v1: Polish" is missing here because the arrow
    // keys lead to it, not Tab.
    const QStringList dictationRoad {"backButton", "favoriteButton", "tagChip:#work", "tagChip:#home",
        "addTagButton", "mismatchRetranscribe", "mismatchChangeLanguage", "mismatchDismiss", "playButton",
        "volumeButton", "exportAudioButton", "deleteAudioButton", "versionTab:Main", "mainEditor", "aiButton",
        "shareButton", "copyButton", "retranscribeButton", "deleteButton"};
    // Both speaker chips are stops of their own, unlike the tabs. The first tab's text comes from
    // the translations, while the step further down spells it "By speakers", so the two agree only
    // under the English locale that SetUp chose.
    const QStringList meetingRoad {"backButton", "favoriteButton", "tagChip:#team", "addTagButton", "playButton",
        "volumeButton", "exportAudioButton", "deleteAudioButton", "versionTab:" + t("detail.bySpeakers"),
        "speakerChip:Speaker 1", "speakerChip:Speaker 2", "conversation", "exportMenu", "shareButton",
        "copyButton", "retranscribeButton", "deleteButton"};

    const std::vector<Case> cases {
        {"dictation", [](RecordDetailKeyboardTest& f) { return f.dictation(); }, dictationRoad,
            {
                {"favoriteButton",
                    [](RecordDetailKeyboardTest& f) {
                        // Space and then Return toggle the star twice, which leaves the record no
                        // favourite. The click in the copy step relies on that when it expects the
                        // star to be on after a single toggle.
                        press(Qt::Key_Space);
                        EXPECT_TRUE(f.page->record()->isFavorite());
                        EXPECT_EQ(focusName(), "favoriteButton") << "focus stays on the star it rebuilt";
                        EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), QApplication::focusWidget());
                        press(Qt::Key_Return);
                        EXPECT_FALSE(f.page->record()->isFavorite());
                        EXPECT_EQ(focusName(), "favoriteButton");
                    }},
                {"tagChip:#home",
                    [](RecordDetailKeyboardTest& f) {
                        // "home" is the last tag, so the control after it is the add button. The
                        // chip shows "#home", while visibleTagNames has the names without the
                        // sign.
                        press(Qt::Key_Return);
                        EXPECT_EQ(f.page->visibleTagNames(), QStringList {"work"});
                        EXPECT_EQ(focusName(), "addTagButton") << "focus goes on to what followed the tag";
                    }},
                {"addTagButton",
                    [](RecordDetailKeyboardTest& f) {
                        // The catalogue is filled only now; the spin lets the page take it in
                        // before Return opens the picker.
                        TagManager::shared().setAllTags({std::make_shared<CatalogueTag>(QStringLiteral("alpha")),
                            std::make_shared<CatalogueTag>(QStringLiteral("beta"))});
                        spin();
                        press(Qt::Key_Return);
                        EXPECT_TRUE(f.page->isTagPickerPresented());
                        EXPECT_EQ(focusName(), "tagSearchField");
                        // Tab to the catalogue's first tag; Return adds it, and the
                        // tag that comes to its place takes the focus.
                        press(Qt::Key_Tab);
                        // The cast tells a tag from the search field or a row of another kind. In
                        // the picker the text is the bare name, without the sign that the page's
                        // chips carry.
                        auto* first = qobject_cast<ChipButton*>(QApplication::focusWidget());
                        ASSERT_TRUE(first) << focusName().toStdString();
                        EXPECT_EQ(first->chipText(), "alpha");
                        press(Qt::Key_Return);
                        EXPECT_TRUE(f.page->visibleTagNames().contains("alpha"));
                        // Looked up afresh: the picked tag has left the list, and beta has moved
                        // up into its place.
                        auto* next = qobject_cast<ChipButton*>(QApplication::focusWidget());
                        ASSERT_TRUE(next);
                        EXPECT_EQ(next->chipText(), "beta");
                        press(Qt::Key_Escape);
                        EXPECT_FALSE(f.page->isTagPickerPresented());
                        f.reactivate();
                        EXPECT_EQ(focusName(), "addTagButton");
                    }},
                {"mismatchRetranscribe",
                    [](RecordDetailKeyboardTest& f) {
                        press(Qt::Key_Return);
                        // The sheet is found as a child of the page, and "de" is the language that
                        // dictation set as the detected one.
                        auto* sheet = f.page->findChild<RetranscribeSheetContent*>(QStringLiteral("retranscribeSheet"));
                        ASSERT_TRUE(sheet && sheet->isVisible()) << "Return opens the sheet";
                        EXPECT_EQ(sheet->selectedLanguage(), "de");
                        // Sent to the sheet itself, so that closing it does not depend on which of
                        // its controls has the focus.
                        QTest::keyClick(sheet, Qt::Key_Escape);
                        spin();
                        // The spin has carried out deferred deletions, so the sheet must be gone
                        // from the page's children and not merely hidden.
                        EXPECT_FALSE(f.page->findChild<RetranscribeSheetContent*>(QStringLiteral("retranscribeSheet")));
                        f.reactivate();
                        EXPECT_EQ(focusName(), "mismatchRetranscribe");
                        f.render(QStringLiteral("dictation-banner"));
                    }},
                {"mismatchDismiss",
                    [](RecordDetailKeyboardTest& f) {
                        // This comes after the step that uses the banner's first button, because
                        // dismissing takes all three of its buttons away. The next stop on the
                        // road is then the play button.
                        press(Qt::Key_Space);
                        EXPECT_TRUE(f.page->record()->mismatchDismissed());
                        EXPECT_EQ(focusName(), "playButton") << "the banner went: its follower takes the focus";
                    }},
                {"volumeButton",
                    [](RecordDetailKeyboardTest& f) {
                        // The player is shared by the whole process, so its volume is kept here
                        // and put back at the end of the step. Starting from 0.5 leaves room for
                        // the keys to raise it.
                        const float volume = PendingAudioPlayer::shared().volume();
                        PendingAudioPlayer::shared().setVolume(0.5f);
                        press(Qt::Key_Return);
                        auto* slider = qobject_cast<QSlider*>(QApplication::focusWidget());
                        ASSERT_TRUE(slider) << "the volume slider takes the keys";
                        press(Qt::Key_Right);
                        press(Qt::Key_Right);
                        EXPECT_GT(PendingAudioPlayer::shared().volume(), 0.51f) << "the popup stays for more keys";
                        // The same slider must have the focus after two keys: a popup that closed
                        // or was rebuilt at the first would lose the second.
                        EXPECT_EQ(QApplication::focusWidget(), slider);
                        press(Qt::Key_Escape);
                        f.reactivate();
                        EXPECT_EQ(focusName(), "volumeButton");
                        f.render(QStringLiteral("dictation-player"));
                        PendingAudioPlayer::shared().setVolume(volume);
                    }},
                {"exportAudioButton",
                    [](RecordDetailKeyboardTest& f) {
                        // saveTarget is unset, so the chooser answers with nothing and no file is
                        // named to write to. The count of one covers the whole case, so it also
                        // shows that no earlier step asked for a file.
                        press(Qt::Key_Space);
                        EXPECT_EQ(f.suggestedNames.size(), 1) << "Space asks where to save the audio";
                    }},
                {"versionTab:Main",
                    [](RecordDetailKeyboardTest& f) {
                        // The record has two versions, so index 1 is the last tab: the first Right
                        // selects it and the second must neither wrap to 0 nor leave the tabs.
                        press(Qt::Key_Right);
                        EXPECT_EQ(f.page->selectedVersionIndex(), 1);
                        EXPECT_EQ(focusName(), "versionTab:v1: Polish") << "the focus follows the chosen tab";
                        // A version has an editor with a name of its own, so finding it shows that
                        // the content followed the tab and not just the selection.
                        EXPECT_TRUE(f.page->findChild<QWidget*>(QStringLiteral("versionEditor")));
                        f.render(QStringLiteral("dictation-tab"));
                        press(Qt::Key_Right);
                        EXPECT_EQ(f.page->selectedVersionIndex(), 1) << "the last tab stays";
                        // Goes back to the main text, so the steps that follow find the page on
                        // the tab it opened with.
                        press(Qt::Key_Left);
                        EXPECT_EQ(f.page->selectedVersionIndex(), 0);
                        EXPECT_EQ(focusName(), "versionTab:Main");
                    }},
                {"copyButton",
                    [](RecordDetailKeyboardTest& f) {
                        press(Qt::Key_Return);
                        EXPECT_TRUE(f.page->isCopied());
                        EXPECT_EQ(focusName(), "copyButton");
                        // A click elsewhere acts, leaves the focus and shows no indicator.
                        auto* star = f.page->findChild<QWidget*>(QStringLiteral("favoriteButton"));
                        ASSERT_TRUE(star);
                        QTest::mouseClick(star, Qt::LeftButton, {}, star->rect().center());
                        settle(*f.page);
                        EXPECT_TRUE(f.page->record()->isFavorite());
                        EXPECT_EQ(focusName(), "copyButton");
                        // The focus stays on the copy button, but its indicator goes: the ring
                        // belongs to keyboard use, and the last action came from the mouse.
                        EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), nullptr);
                    }},
                {"backButton",
                    [](RecordDetailKeyboardTest& f) {
                        // The spy has to exist before the key is pressed, or the signal would be
                        // missed. This step is the last one, as it asks to leave the page.
                        QSignalSpy back(f.page.get(), &RecordDetailView::backRequested);
                        press(Qt::Key_Return);
                        EXPECT_EQ(back.size(), 1);
                    }},
            }},
        {"meeting", [](RecordDetailKeyboardTest& f) { return f.meeting(); }, meetingRoad,
            {
                {"versionTab:By speakers",
                    [](RecordDetailKeyboardTest& f) {
                        // The four tabs in the order they stand, as the translations name them.
                        const QStringList labels {t("detail.bySpeakers"), t("detail.tabSummary"),
                            t("detail.tabActionItems"), t("detail.plain")};
                        // Three presses of Right lead from index 0 to 3, with the selection, the
                        // focus and the indicator checked at each tab.
                        for (int i = 1; i < labels.size(); ++i) {
                            press(Qt::Key_Right);
                            EXPECT_EQ(f.page->selectedLabel(), labels[i]);
                            EXPECT_EQ(focusName(), "versionTab:" + labels[i]);
                            EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), QApplication::focusWidget());
                        }
                        f.render(QStringLiteral("meeting-tab"));
                        press(Qt::Key_Right);
                        EXPECT_EQ(f.page->selectedLabel(), labels.last());
                        // The count runs from 2 down to 0, so three presses of Left undo the three
                        // of Right. The press beyond the last tab in between must not have
                        // counted, or the walk would end elsewhere.
                        for (int i = int(labels.size()) - 2; i >= 0; --i)
                            press(Qt::Key_Left);
                        EXPECT_EQ(f.page->selectedLabel(), labels.first());
                        EXPECT_EQ(focusName(), "versionTab:" + labels.first());
                    }},
                {"speakerChip:Speaker 1",
                    [](RecordDetailKeyboardTest& f) {
                        press(Qt::Key_Return);
                        auto* speakers = f.page->findChild<MeetingSpeakersView*>();
                        ASSERT_TRUE(speakers);
                        // The rename is keyed by the speaker's id, "A", and not by the label on
                        // the chip.
                        EXPECT_EQ(speakers->editingSpeakerId(), std::optional<QString>("A"));
                        ASSERT_TRUE(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
                        // Ctrl+A selects the name already in the field, so that typing replaces
                        // it; otherwise the result could be a mix of the old name and "Anna".
                        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
                        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Anna"));
                        press(Qt::Key_Return);
                        EXPECT_EQ(f.page->localSpeakerNames().value("A"), "Anna");
                        // Return keeps the name under "A" and rebuilds the chip, so the focus is
                        // expected on the same speaker under the new text.
                        EXPECT_EQ(focusName(), "speakerChip:Anna");
                        f.render(QStringLiteral("meeting-speaker"));
                        // Escape in the field keeps the name and the page.
                        QSignalSpy back(f.page.get(), &RecordDetailView::backRequested);
                        press(Qt::Key_Space);
                        ASSERT_TRUE(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
                        // Something is typed first, so that Escape has a change to discard: the
                        // name must still be "Anna" below, without the "x".
                        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
                        press(Qt::Key_Escape);
                        // The page may have built its speakers anew meanwhile.
                        speakers = f.page->findChild<MeetingSpeakersView*>();
                        ASSERT_TRUE(speakers);
                        EXPECT_FALSE(speakers->editingSpeakerId());
                        EXPECT_EQ(f.page->localSpeakerNames().value("A"), "Anna");
                        EXPECT_EQ(focusName(), "speakerChip:Anna");
                        EXPECT_EQ(back.size(), 0) << "Escape ended the rename, not the page";
                    }},
                {"exportMenu",
                    [](RecordDetailKeyboardTest& f) {
                        press(Qt::Key_Return);
                        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                        ASSERT_TRUE(menu) << "Return opens the download menu";
                        // Closed without a choice, so nothing is exported and the check is about
                        // the focus alone.
                        menu->close();
                        f.reactivate();
                        EXPECT_EQ(focusName(), "exportMenu");
                    }},
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openWindow(c.record(*this));
        // Fatal, because the walk counts its stops from here, and a wrong start would make every
        // later comparison fail with it.
        ASSERT_EQ(focusName(), c.road.first()) << "the window's first focus";
        // Forwards once round, every stop with the indicator after the first.
        QStringList road;
        QList<QWidget*> stops;
        for (int i = 0; i < 60; ++i) {
            // Each pass first checks whether the walk is back at its first widget, then records
            // the stop and moves on. For the 19 stops of the dictation, 19 presses of Tab are sent
            // and the twentieth pass breaks. The bound of 60 ends a walk that never comes back;
            // the comparison of the roads then fails. Pointers can be compared here because Tab
            // moves the focus without rebuilding the page.
            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused);
            if (!stops.isEmpty() && focused == stops.first())
                break;
            road << stopName(focused);
            stops << focused;
            // The first focus came with the window's activation and not from a key, so no
            // indicator is demanded for it.
            if (i > 0) {
                EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), focused) << road.last().toStdString();
            }
            press(Qt::Key_Tab);
        }
        // The whole list is compared at once, so a missing, extra or misplaced control shows up
        // next to its neighbours.
        EXPECT_EQ(road, c.road);
        ASSERT_EQ(focusName(), c.road.first()) << "Tab goes round the page";
        // Backwards along the same road.
        for (qsizetype i = stops.size() - 1; i >= 0; --i) {
            press(Qt::Key_Backtab, Qt::ShiftModifier);
            EXPECT_EQ(QApplication::focusWidget(), stops[i]) << "Shift+Tab to " << road[i].toStdString();
        }
        render(QString::fromLatin1(c.name));
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.stop);
            tabTo(QString::fromLatin1(step.stop));
            // A fatal assertion in a helper or a step returns from that function alone. Without
            // this check the remaining steps would run on a page in an unknown state.
            if (HasFatalFailure())
                return;
            step.act(*this);
            if (HasFatalFailure())
                return;
        }
        // The old page is gone, deferred deletions included, before the next case opens its
        // window, so the two never compete for the activation.
        page.reset();
        spin();
    }
}

// The page built anew under the keys (a tag picked, the catalogue synced, a
// tag created, a re-transcription started) leaves them on the control that
// acted or, when it cannot take them, on a neighbour that is no destructive
// button; a popup still open keeps them until it goes.
TEST_F(RecordDetailKeyboardTest, ARebuildLeavesTheKeysOnTheControlOrASafeNeighbour)
{
    // Replaces the whole catalogue, as a sync would, and lets an open page or picker react before
    // the next key.
    const auto catalogue = [](const QStringList& names) {
        QList<std::shared_ptr<TagItem>> tags;
        for (const QString& name : names)
            tags << std::make_shared<CatalogueTag>(name);
        TagManager::shared().setAllTags(tags);
        spin();
    };
    // Return on the add button opens the picker with the keys in its field.
    const auto openPicker = [](RecordDetailKeyboardTest& f) {
        tabTo(QStringLiteral("addTagButton"));
        press(Qt::Key_Return);
        // These assertions leave only the lambda, and the case that called it goes on; the loop
        // below looks for the failure once the case has finished.
        ASSERT_TRUE(f.page->isTagPickerPresented());
        ASSERT_EQ(focusName(), "tagSearchField");
    };
    // Closes the picker with Escape and gives the window back its activation.
    const auto closePicker = [](RecordDetailKeyboardTest& f) {
        // Escape goes to whatever in the picker has the keys, so this also checks that the popup
        // closes from a tag and not just from its field.
        press(Qt::Key_Escape);
        EXPECT_FALSE(f.page->isTagPickerPresented());
        f.reactivate();
    };
    // A way of making the page rebuild, and the name of the control that must have the focus when
    // it is over.
    struct Case {
        const char* name;
        std::function<void(RecordDetailKeyboardTest&)> act;
        const char* keys; // where the keys are afterwards
        bool meeting = false; // the page of a meeting, else of a dictation
    };
    const std::vector<Case> cases {
        {"two tags picked in the picker, then Escape",
            [&](RecordDetailKeyboardTest& f) {
                catalogue({"alpha", "beta", "gamma"});
                openPicker(f);
                // One Tab leads from the field to alpha. The second Return follows without another
                // Tab, so beta can be picked only if the focus moved to it when alpha left the
                // list.
                press(Qt::Key_Tab);
                press(Qt::Key_Return);
                ASSERT_TRUE(f.page->visibleTagNames().contains("alpha"));
                press(Qt::Key_Return);
                ASSERT_TRUE(f.page->visibleTagNames().contains("beta"));
                closePicker(f);
            },
            "addTagButton"},
        {"the catalogue synced and a tag picked, then Escape",
            [&](RecordDetailKeyboardTest& f) {
                catalogue({"alpha", "beta"});
                openPicker(f);
                press(Qt::Key_Tab);
                // The sync arrives while alpha has the keys. The list may be rebuilt with a third
                // tag in it, and Return must still pick alpha.
                catalogue({"alpha", "beta", "gamma"});
                press(Qt::Key_Return);
                ASSERT_TRUE(f.page->visibleTagNames().contains("alpha"));
                closePicker(f);
            },
            "addTagButton"},
        {"a new tag created from the picker",
            [&](RecordDetailKeyboardTest& f) {
                catalogue({});
                openPicker(f);
                // Key by key, as a person types: the page is built anew after each.
                for (const QChar c : QStringLiteral("fresh")) {
                    // The field is looked up for each letter, since the rebuild after the previous
                    // one may have replaced it.
                    QTest::keyClicks(QApplication::focusWidget(), QString(c));
                    spin();
                }
                // With an empty catalogue there is no tag to pick, so the row that creates one is
                // what the typed word leads to.
                tabTo(QStringLiteral("createTagRow"));
                press(Qt::Key_Return);
                // Creating a tag closes the picker by itself, so the page is activated directly
                // here, without the Escape that closePicker sends.
                EXPECT_FALSE(f.page->isTagPickerPresented());
                EXPECT_TRUE(f.page->visibleTagNames().contains("fresh"));
                f.reactivate();
            },
            "addTagButton"},
        {"Transcribe again confirmed: the button waits, the keys do not go to Delete",
            [&](RecordDetailKeyboardTest& f) {
                tabTo(QStringLiteral("retranscribeButton"));
                press(Qt::Key_Return);
                auto* sheet = f.page->findChild<RetranscribeSheetContent*>(QStringLiteral("retranscribeSheet"));
                ASSERT_TRUE(sheet && sheet->isVisible());
                QWidget* inSheet = QApplication::focusWidget();
                // Return goes to the focused control if that lies inside the sheet, and otherwise
                // to the sheet, so a focus left on the page cannot take the key.
                QTest::keyClick(inSheet && sheet->isAncestorOf(inSheet) ? inSheet : sheet, Qt::Key_Return);
                spin();
                f.reactivate();
                auto* again = f.page->findChild<QWidget*>(QStringLiteral("retranscribeButton"));
                ASSERT_TRUE(again);
                // A disabled button cannot hold the focus. Its neighbours on the road are the copy
                // button before it and the delete button after it; the expected one is the copy
                // button, so that a second Return deletes nothing.
                EXPECT_FALSE(again->isEnabled()) << "the re-transcription runs";
            },
            "copyButton"},
        {"another speaker renamed elsewhere while a speaker has the keys",
            [](RecordDetailKeyboardTest& f) {
                tabTo(QStringLiteral("speakerChip:Speaker 1"));
                // The name is given to B while A's chip has the keys. The chips may be rebuilt for
                // it, and the focus must return to A's, which still reads "Speaker 1".
                f.page->setLocalSpeakerNames({{QStringLiteral("B"), QStringLiteral("Bea")}});
                spin();
                EXPECT_TRUE(f.page->findChild<QWidget*>(QStringLiteral("speakerChip")));
            },
            "speakerChip:Speaker 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openWindow(c.meeting ? meeting() : dictation());
        c.act(*this);
        spin();
        EXPECT_EQ(focusName(), c.keys);
        // A matching name is not enough: the focus could rest on a hidden or disabled widget that
        // takes no keys.
        if (QWidget* focus = QApplication::focusWidget()) {
            EXPECT_TRUE(focus->isVisible() && focus->isEnabled());
        }
        // The expected control singles out the re-transcription among the dictation cases; another
        // case that ends on the copy button would overwrite its picture.
        if (!c.meeting && QString::fromLatin1(c.keys) == QLatin1String("copyButton"))
            render(QStringLiteral("kept-after-retranscribe"));
        if (HasFatalFailure())
            return;
        page.reset();
        spin();
    }
}

// The tag picker over a long catalogue: the ring of its search field goes
// around the field's box; scrolled to its end, a tag near the bottom picked
// from the keyboard leaves the tags scrolled where they were (or as far as
// they now go), with the tag that took the keys in view.
TEST_F(RecordDetailKeyboardTest, ThePickerKeepsItsPlaceWhenATagIsPicked)
{
    // Sixty tags named label00 to label59, to overfill the picker. The padding to two digits keeps
    // their order as text the same as their order as numbers.
    QList<std::shared_ptr<TagItem>> catalogue;
    for (int i = 0; i < 60; ++i)
        catalogue << std::make_shared<CatalogueTag>(QStringLiteral("label%1").arg(i, 2, 10, QLatin1Char('0')));
    TagManager::shared().setAllTags(catalogue);
    openWindow(dictation());
    tabTo(QStringLiteral("addTagButton"));
    press(Qt::Key_Return);
    ASSERT_TRUE(page->isTagPickerPresented());
    auto* picker = page->findChild<TagPickerPopover*>();
    ASSERT_TRUE(picker);
    // The keys in the search field: its ring goes around the field's box.
    auto* search = picker->findChild<QLineEdit*>(QStringLiteral("tagSearchField"));
    ASSERT_TRUE(search && search->hasFocus());
    // The ring is checked below as the search field's, so the indicator must be on that field and
    // not on another control.
    ASSERT_EQ(DSKeyboardFocus::indicatedWidget(), search);
    auto* ring = picker->findChild<QWidget*>(QStringLiteral("dsFocusIndicator"));
    ASSERT_TRUE(ring && ring->isVisible());
    // The box is the field's parent, moved into the picker's coordinates and widened by the outset
    // on all sides. toAlignedRect rounds outwards: with an outset of 1.5, a box from x = 10 to 110
    // would need 8 to 112. A ring drawn around the bare line edit would fall short of that.
    const qreal out = DSFocusIndicator::outset;
    const QWidget* box = search->parentWidget();
    const QRect whole
        = QRectF(box->mapTo(picker, QPoint(0, 0)), box->size()).adjusted(-out, -out, out, out).toAlignedRect();
    EXPECT_TRUE(QRect(ring->mapTo(picker, QPoint(0, 0)), ring->size()).contains(whole))
        << "the ring goes through the field's box";
    // The scroll area is looked up at each use, because a rebuild may replace it, and the first
    // visible one is taken. The cast gives both returns the same type, which the lambda's deduced
    // return type requires.
    const auto area = [picker] {
        for (auto* scroll : picker->findChildren<QScrollArea*>()) {
            if (scroll->isVisible())
                return scroll;
        }
        return static_cast<QScrollArea*>(nullptr);
    };
    // True only if the whole widget lies inside the viewport; a chip cut off at the edge does not
    // count, nor does a null widget or a missing area.
    const auto inView = [&area](const QWidget* widget) {
        QScrollArea* scroll = area();
        return scroll && widget
            && scroll->viewport()->rect().contains(
                QRect(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size()));
    };
    ASSERT_TRUE(area());
    QScrollBar* bar = area()->verticalScrollBar();
    // A precondition: if everything fitted, there would be no position to keep and the checks
    // below would prove nothing.
    ASSERT_GT(bar->maximum(), 0) << "the tags are more than the picker shows";
    bar->setValue(bar->maximum());
    spin();
    // Read after the events are handled, so it is the position the picker settled on.
    const int scrolled = bar->value();

    // The first tag of the last row in view.
    QList<ChipButton*> chips = area()->widget()->findChildren<ChipButton*>();
    // Chips scrolled out of sight or cut off are dropped, so the choice is one a person could see.
    chips.removeIf([&inView](ChipButton* chip) { return !inView(chip); });
    ASSERT_FALSE(chips.isEmpty());
    // Ordering by (-y, x) puts the lowest row first and its leftmost chip before the others. Chips
    // at (0, 10), (80, 40) and (0, 40) give (-10, 0), (-40, 80) and (-40, 0), of which the last is
    // the smallest.
    ChipButton* chosen = *std::min_element(chips.begin(), chips.end(),
        [](ChipButton* a, ChipButton* b) { return std::pair(-a->y(), a->x()) < std::pair(-b->y(), b->x()); });
    // Copied before the key is pressed, because picking the tag may delete its chip.
    const QString name = chosen->chipText();
    // The focus is set directly to spare dozens of Tabs; the reason marks it as coming from the
    // keyboard, as Tab would.
    chosen->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_TRUE(page->visibleTagNames().contains(name));
    ASSERT_TRUE(page->isTagPickerPresented());
    ASSERT_TRUE(area());
    // The earlier bar may have gone with the rebuild, so it is fetched again, and bar is not used
    // from here on.
    const QScrollBar* now = area()->verticalScrollBar();
    EXPECT_GT(now->value(), 0) << "the tags did not go back to the top";
    // One tag fewer can shorten the list. If the position was 400 and the new maximum is 380, the
    // bar must stand at 380; if the maximum is still 400 or more, it must not move.
    EXPECT_EQ(now->value(), std::min(scrolled, now->maximum())) << "the tags stay where they were";
    QWidget* keys = QApplication::focusWidget();
    ASSERT_TRUE(qobject_cast<ChipButton*>(keys)) << focusName().toStdString();
    // The same position could still leave the newly focused tag outside the viewport, so its
    // visibility is checked separately.
    EXPECT_TRUE(inView(keys)) << "the tag with the keys is in view: " << focusName().toStdString();
    const QString gallery = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    EXPECT_TRUE(picker->grab().save(gallery + QStringLiteral("/tag-picker-picked-light.png")));
    press(Qt::Key_Escape);
    EXPECT_FALSE(page->isTagPickerPresented());
    // The picker takes its colours when it opens: opened again in dark, its search has the keys.
    reactivate();
    Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
    spin();
    tabTo(QStringLiteral("addTagButton"));
    press(Qt::Key_Return);
    // The pointer is set anew, as the picker closed above may no longer exist.
    picker = page->findChild<TagPickerPopover*>();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->grab().save(gallery + QStringLiteral("/tag-picker-search-dark.png")));
    press(Qt::Key_Escape);
    // The appearance is lifted once the picker is closed, so later pages follow the default again.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    spin();
}

// The picker closed with Escape shows its search again when it reopens,
// selected, so that typing starts a new search rather than adding to it.
TEST_F(RecordDetailKeyboardTest, TypingInAReopenedPickerStartsANewSearch)
{
    TagManager::shared().setAllTags({std::make_shared<CatalogueTag>(QStringLiteral("budget"))});
    openWindow(dictation());
    // The same word is typed at two openings in a row. The second finds the first "budget" in the
    // field: replacing it gives "budget" again, while adding to it would give "budgetbudget",
    // which the comparison catches.
    for (const char* typed : {"budget", "budget"}) {
        SCOPED_TRACE(typed);
        tabTo(QStringLiteral("addTagButton"));
        press(Qt::Key_Return);
        ASSERT_TRUE(page->isTagPickerPresented());
        ASSERT_EQ(focusName(), "tagSearchField");
        auto* search = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_TRUE(search);
        QTest::keyClicks(search, QString::fromLatin1(typed));
        spin();
        EXPECT_EQ(search->text(), QString::fromLatin1(typed));
        // The page keeps the search text as well as the field, and the two must agree after
        // typing.
        EXPECT_EQ(page->tagSearchText(), QString::fromLatin1(typed));
        press(Qt::Key_Escape);
        EXPECT_FALSE(page->isTagPickerPresented());
        reactivate();
    }
    // Reopened, the last search shows (and filters) until something is typed.
    tabTo(QStringLiteral("addTagButton"));
    // The third opening types nothing, so what the field shows is what the page remembered from
    // the last search.
    press(Qt::Key_Return);
    ASSERT_EQ(focusName(), "tagSearchField");
    auto* search = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(search);
    EXPECT_EQ(search->text(), QStringLiteral("budget"));
    // The whole word has to be selected; that is what makes the next key replace it.
    EXPECT_EQ(search->selectedText(), QStringLiteral("budget"));
    press(Qt::Key_Escape);
}

// Space toggles the sheet's check box and Return confirms the sheet, from
// the check box as from anywhere in it.
TEST_F(RecordDetailKeyboardTest, OnTheRetranscribeSheetSpaceTogglesAndReturnConfirms)
{
    // Collects every confirmation with its language and flag, so a second one would be noticed
    // too. It is declared before the sheet, whose callback refers to it, and so outlives it.
    std::vector<std::pair<QString, bool>> confirmed;
    // The sheet stands alone here, without a page or a record. Its cancel callback does nothing,
    // so a sheet that was cancelled by mistake shows up as an empty list.
    RetranscribeSheetContent sheet(
        QStringLiteral("de"), QStringLiteral("en"), std::nullopt, [] {},
        [&](const QString& language, bool store) { confirmed.emplace_back(language, store); });
    sheet.show();
    QApplication::setActiveWindow(&sheet);
    spin();
    ASSERT_TRUE(qobject_cast<QComboBox*>(QApplication::focusWidget())) << "the sheet opens on its language";
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet.toggle());
    // The box starts checked; the pairs of checks below depend on that.
    ASSERT_TRUE(sheet.toggle()->isChecked());
    // Two presses show that Space works in both directions and leave the box checked, as it was.
    press(Qt::Key_Space);
    EXPECT_FALSE(sheet.toggle()->isChecked());
    press(Qt::Key_Space);
    EXPECT_TRUE(sheet.toggle()->isChecked());
    // Return is pressed with the focus on the check box, where it could be taken for a toggle. The
    // box must stay checked and the sheet must still be confirmed.
    press(Qt::Key_Return);
    EXPECT_TRUE(sheet.toggle()->isChecked()) << "Return is no toggle";
    // Fatal, because the next check reads the first entry, which an empty list does not have.
    ASSERT_EQ(confirmed.size(), 1u);
    // "de" is the language the sheet was opened with and nobody changed, and true is the state of
    // the box after the two toggles.
    EXPECT_EQ(confirmed[0], (std::pair<QString, bool>("de", true)));
}
