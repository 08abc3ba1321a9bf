// The main window and its history page as the user drives them: global search by
// keys and mouse, selection rules and shortcuts, the card matrix and its controls,
// deletion (failed save included), tags, the sync button's faces.
#include "MainWindowTestSupport.h"
#include "support/ScrollIndicators.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSBadge.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "Localization/InterfaceLocale.h"
#include "Features/History/HistoryCardModel.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/MainWindow/TranscriptionCard.h"
#include "UI/RecordDetail/RecordDetailView.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QClipboard>
#include <QDebug>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QToolTip>

using namespace std::chrono_literals;

// Drives the history window with synthetic keys and clicks, then checks both what the widgets show
// and what reached the store, the player, the sync service and the saved defaults. A test usually
// adds records, saves the context, calls open() and then acts; settle() follows an action whose
// effect has to pass through the event loop before it can be checked. The helpers here read the
// cards that the current window's list has built, so they need an open window, except the one that
// names a single card's controls, which takes any card. Widgets are often looked up again after an
// action, because a pointer taken earlier may belong to a widget that has since been replaced.
class MainWindowTest : public MainWindowFixture {
protected:
    // Matches by record identity, not by text, so two records with the same text stay apart. A
    // record filtered out of the list, or whose card is not built, gives null; callers that use
    // the result at once rely on the card being there.
    TranscriptionCard* cardOf(const std::shared_ptr<TranscriptionRecord>& record)
    {
        for (auto* card : window->historyView()->recordsList()->builtCards()) {
            if (card->record() == record)
                return card;
        }
        return nullptr;
    }
    // Keeps the list's own order, so comparing with an exact list checks which records are shown,
    // how many there are and their sequence together.
    QStringList cardTexts()
    {
        QStringList out;
        for (auto* card : window->historyView()->recordsList()->builtCards())
            out << card->record()->text();
        return out;
    }
    // Reduces a card to the short names of its controls, so that a whole layout can be compared
    // with one list. Sorting makes the result independent of the order of the child widgets, and
    // expected lists must therefore be written alphabetically.
    static QStringList names(QWidget* card)
    {
        QStringList out;
        for (auto* w : card->findChildren<QWidget*>()) {
            // isHidden() looks at the widget's own hide flag and not at whether it is on screen,
            // so this also works for a card that was never shown. The prefix is 13 characters
            // long, which is what mid(13) cuts: "history.card.star" becomes "star".
            if (w->objectName().startsWith(QLatin1String("history.card.")) && !w->isHidden())
                out << w->objectName().mid(13);
        }
        out.removeDuplicates();
        out.sort();
        return out;
    }
};

// Goes through the overlay's whole life four times: opened by shortcut and answered by keyboard,
// closed by Escape, answered by mouse, and closed by a click outside the panel. The pointer is
// fetched again after each opening, since closing makes globalSearch() return null.
TEST_F(MainWindowTest, GlobalSearchByKeysAndMouseOpensRecordsAndTags)
{
    auto hello = add(QStringLiteral("hello from the note"), now().addSecs(-60));
    add(QStringLiteral("another hello 👍🏽 here"), now().addSecs(-120));
    // Belongs to another user and is the newest of the three, so it would turn up among the
    // results if the search ignored ownership.
    add(QStringLiteral("hello of another user"), now(), QStringLiteral("other"));
    context().save();
    tags.createTag(QStringLiteral("Hellos"), false);
    open();

    QTest::keyClick(window->historyView(), Qt::Key_K, Qt::ControlModifier);
    settle();
    GlobalSearchOverlay* overlay = window->globalSearch();
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->field()->hasFocus());
    // The panel is 560 wide and centred: in a window 1200 wide its left edge would be at (1200 -
    // 560) / 2 = 320.
    EXPECT_EQ(overlay->panel()->x(), (window->width() - 560) / 2);
    QTest::keyClicks(overlay->field(), QStringLiteral("hello"));
    settle();
    // "hello" also matches the tag "Hellos", so the search ignores case. The tag row comes first,
    // which puts the newer of the user's two records at index 1, where the date check below reads
    // it.
    ASSERT_EQ(overlay->rows().size(), 3) << "one tag and two records; not the other user's";
    EXPECT_EQ(overlay->rows()[0]->objectName(), QStringLiteral("search.tagRow"));
    // A result is dated as its card is, in the interface's language.
    {
        // The creation time is turned into local time before its date is taken; near midnight the
        // stored moment and the local day can differ by one.
        const QString cardDate = HistoryCardModel::abbreviatedDateText(hello->createdAt().toLocalTime().date(), interfaceLocale());
        EXPECT_TRUE(HistoryCardModel::creationTimeText(hello->createdAt(), interfaceLocale()).startsWith(cardDate));
        QStringList rowTexts;
        for (const DSText* text : overlay->rows()[1]->findChildren<DSText*>())
            rowTexts << text->text();
        EXPECT_TRUE(rowTexts.contains(cardDate)) << rowTexts.join(" | ").toStdString();
    }
    // One Down followed by Return must land on the first record and not on the tag row above it,
    // as the selected record below confirms.
    QTest::keyClick(overlay->field(), Qt::Key_Down);
    QTest::keyClick(overlay->field(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(window->globalSearch());
    EXPECT_EQ(window->selectedRecord(), hello);
    EXPECT_TRUE(window->recordPage()) << "the record page opens over the current section";
    EXPECT_EQ(window->selectedSection().kind, NavigationSection::Kind::allRecords);

    // Escape closes; a new search starts empty.
    window->showGlobalSearch();
    settle();
    overlay = window->globalSearch();
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->field()->text().isEmpty());
    QTest::keyClicks(overlay->field(), QStringLiteral("hello"));
    QTest::keyClick(overlay->field(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(window->globalSearch());

    // A click on a tag row selects the tag's section (and closes the record page).
    window->showGlobalSearch();
    settle();
    overlay = window->globalSearch();
    // "LLOS" sits in the middle of "Hellos" and in the other case, so the match is neither bound
    // to the start of the name nor to its case. None of the records contains it, which leaves
    // exactly one row.
    QTest::keyClicks(overlay->field(), QStringLiteral("LLOS"));
    settle();
    ASSERT_EQ(overlay->rows().size(), 1);
    click(overlay->rows()[0]);
    EXPECT_FALSE(window->globalSearch());
    EXPECT_EQ(window->selectedSection(), NavigationSection::tag(QStringLiteral("Hellos")));
    EXPECT_EQ(window->selectedTagFilter(), QStringLiteral("Hellos"));
    EXPECT_FALSE(window->recordPage());

    // A click beside the panel closes.
    window->showGlobalSearch();
    settle();
    // The point (5, 5) is in the overlay's own coordinates, near its corner and away from the
    // centred panel, so the overlay itself receives the click.
    click(window->globalSearch(), QPoint(5, 5));
    EXPECT_FALSE(window->globalSearch());
}

// Choosing the record already open (from the search) keeps its page, and with
// it the edits not yet saved; another record builds a fresh page.
// Whatever page stands for an open record (the record page, or the stand-in
// while none can be built), its Back is built the one way: the chevron and
// "Back", with the tooltip that says it leads back to the list, in the
// interface language; it leads back.
TEST_F(MainWindowTest, EveryRecordPagesBackSaysItLeadsBackToTheList)
{
    const auto t = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    auto note = add(QStringLiteral("a note to read"), now());
    context().save();
    struct Way {
        const char* name;
        bool recordPage; // else the stand-in
        const char* back; // the object name of its Back
    };
    const Way ways[] = {{"record page", true, "backButton"}, {"stand-in", false, "mainWindow.recordBack"}};
    const auto openWith = [this](bool recordPage) {
        MainWindowView::Factories factories;
        if (recordPage) {
            factories.recordPage = [this](const QUuid& id, std::function<void()> onBack, QWidget* parent) -> QWidget* {
                auto* page = new RecordDetailView(id, context(), parent);
                page->setShowsBackButton(true);
                // The page is also the connection's context object, so the connection ends with
                // the page. onBack is captured by value because the factory's parameter is gone by
                // the time Back is pressed.
                QObject::connect(page, &RecordDetailView::backRequested, page, [onBack] { onBack(); });
                return page;
            };
        }
        window.reset();
        open(std::move(factories));
    };
    // Two kinds of page in three languages make six passes. The locale is set before the window is
    // opened, so the page is built in that language, and the trace names the pass in which a check
    // failed.
    for (const Way& way : ways) {
        for (const char* code : {"en", "de", "ru"}) {
            SCOPED_TRACE(std::string(way.name) + " in " + code);
            LocalizationManager::shared().setLocale(QString::fromLatin1(code));
            openWith(way.recordPage);
            window->openRecord(note);
            settle();
            ASSERT_TRUE(window->recordPage());
            // The cast gives null both when no button has that name and when the button is of
            // another class, so the assertion below covers both.
            auto* back = qobject_cast<ChipButton*>(
                window->recordPage()->findChild<QAbstractButton*>(QString::fromLatin1(way.back)));
            ASSERT_TRUE(back) << "a Back built as the record page builds it";
            EXPECT_EQ(back->chipText(), t("common.back"));
            EXPECT_EQ(back->look().symbol, QStringLiteral("chevron.left"));
            EXPECT_EQ(back->toolTip(), t("history.backToList"));
            // The comparison above would also hold if the lookup merely handed the key back,
            // because both sides would then be the same key. This line rules that out.
            EXPECT_NE(back->toolTip(), QStringLiteral("history.backToList")) << "the text is in the table";
            click(back);
            EXPECT_FALSE(window->recordPage()) << "Back leads back to the list";
        }
    }
    // The record page's Back with its tooltip, light and dark.
    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        openWith(true);
        window->openRecord(note);
        settle();
        auto* back = window->recordPage()->findChild<QAbstractButton*>(QStringLiteral("backButton"));
        ASSERT_TRUE(back);
        QToolTip::showText(back->mapToGlobal(back->rect().bottomLeft() + QPoint(8, 12)), back->toolTip(), back);
        settle();
        // A fixed area of 440 by 120 that starts 16 pixels left of and above Back, leaving room
        // for the tooltip placed below the button.
        const QRect area(back->mapTo(window.get(), QPoint(-16, -16)), QSize(440, 120));
        QPixmap picture = window->grab(area);
        // A tooltip is a top-level window of its own, so grabbing the main window does not include
        // it. It is found by its class name among the visible top-level widgets and painted onto
        // the picture.
        for (QWidget* tip : QApplication::topLevelWidgets()) {
            if (tip->isVisible() && tip->inherits("QTipLabel")) {
                QPainter painter(&picture);
                // Subtracting the global position of the area's corner turns the tooltip's global
                // position into a place in the picture: a tip at (300, 200) over an area that
                // starts at (250, 150) is drawn at (50, 50).
                painter.drawPixmap(tip->mapToGlobal(QPoint()) - window->mapToGlobal(area.topLeft()), tip->grab());
            }
        }
        QToolTip::hideText();
        const QString path = galleryFolder() + QStringLiteral("/record-back-%1.png").arg(dark ? "dark" : "light");
        EXPECT_TRUE(picture.save(path)) << path.toStdString();
    }
    // The localization manager is shared by the whole process, so the language has to be put back:
    // other tests here compare with English text, such as the star's tooltip.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// Counts how often the page factory runs. Choosing the open record again through the search must
// leave the count at 1 and the same widget in place, while a different record raises it to 2.
TEST_F(MainWindowTest, ChoosingTheOpenRecordAgainKeepsItsPage)
{
    auto note = add(QStringLiteral("a note to edit"), now().addSecs(-60));
    auto other = add(QStringLiteral("another note"), now().addSecs(-120));
    context().save();
    int builds = 0;
    MainWindowView::Factories factories;
    factories.recordPage = [&builds](const QUuid&, std::function<void()>, QWidget* parent) -> QWidget* {
        ++builds;
        return new QWidget(parent);
    };
    open(std::move(factories));
    window->openRecord(note);
    // A QPointer turns null when its widget is deleted. That lets the checks below tell a page
    // that was kept from one that was destroyed and rebuilt, which a plain address comparison
    // could miss.
    QPointer<QWidget> page = window->recordPage();
    ASSERT_TRUE(page);

    window->showGlobalSearch();
    settle();
    // "to edit" occurs in the first note's text but not in "another note", so the single row is
    // the record that is already open.
    QTest::keyClicks(window->globalSearch()->field(), QStringLiteral("to edit"));
    settle();
    ASSERT_EQ(window->globalSearch()->rows().size(), 1);
    click(window->globalSearch()->rows()[0]);
    settle();
    EXPECT_EQ(window->recordPage(), page.data());
    EXPECT_TRUE(page);
    EXPECT_EQ(builds, 1);

    window->openRecord(other);
    settle();
    EXPECT_EQ(builds, 2);
    EXPECT_NE(window->recordPage(), page.data());
}

// Walks through the ways of changing the section while a record page may be open, then the
// settings shortcut and the sidebar's compact state. The steps build on each other: each starts
// from the section, search text or page that the one before it left.
TEST_F(MainWindowTest, SelectionRulesShortcutsAndTheCompactSidebar)
{
    auto note = add(QStringLiteral("a note"), now());
    note->setTagNames({QStringLiteral("work")});
    auto meeting = add(QStringLiteral("a meeting"), now().addSecs(-10));
    meeting->setIsMeetingMode(true);
    context().save();
    MainWindowView::Factories factories;
    QList<std::optional<SettingsDestination>> settingsShown;
    factories.settingsSheet = [&](std::optional<SettingsDestination> d, QWidget* parent) {
        settingsShown << d;
        return new QDialog(parent);
    };
    // The window starts in the meetings section, so the untagged meeting is listed and the
    // ordinary note is not. This checks that the starting section reaches the list's filter, not
    // just the sidebar.
    open(factories, {NavigationSection::Kind::meetings, {}});
    EXPECT_EQ(window->historyView()->state().filterMode, HistoryFilterMode::meetings());
    EXPECT_EQ(cardTexts(), QStringList {QStringLiteral("a meeting")});

    // Opening a record, then a sidebar row: the page closes and the section changes.
    window->openRecord(meeting);
    ASSERT_TRUE(window->recordPage());
    click(find(QStringLiteral("mainWindow.sidebar.notesItem")));
    EXPECT_FALSE(window->recordPage());
    EXPECT_EQ(window->selectedSection().kind, NavigationSection::Kind::notes);
    // The notes chip's cross returns to all records.
    click(find<FilterChip>(QStringLiteral("history.filterChip"))->clearButton());
    EXPECT_EQ(window->selectedSection().kind, NavigationSection::Kind::allRecords);

    // A tag in the sidebar: selected, then deselected (the tag's history stays).
    ASSERT_TRUE(window->tagsSection());
    auto rows = window->tagsSection()->rows();
    ASSERT_EQ(rows.size(), 1);
    window->openRecord(note);
    click(rows[0]);
    EXPECT_EQ(window->selectedSection(), NavigationSection::tag(QStringLiteral("work")));
    EXPECT_FALSE(window->recordPage());
    // The row is fetched again because the first click may have rebuilt the section. This second
    // click clears the tag filter but leaves the section on the tag, so filter and section have to
    // be read as two separate states.
    click(window->tagsSection()->rows()[0]);
    EXPECT_EQ(window->selectedTagFilter(), std::nullopt);
    EXPECT_EQ(window->selectedSection(), NavigationSection::tag(QStringLiteral("work")));
    // The record page stays over the list, which keeps its search.
    window->historyView()->setSearchText(QStringLiteral("note"));
    HistoryView* list = window->historyView();
    window->openRecord(note);
    click(find(QStringLiteral("mainWindow.recordBack")));
    // Comparing the pointer shows that the list behind the record page is the same object and was
    // not rebuilt; its search text survives for that reason.
    EXPECT_EQ(window->historyView(), list);
    EXPECT_EQ(list->state().searchText, QStringLiteral("note"));

    // Shortcuts: Ctrl+, and the open-settings notification open the settings; Ctrl+\ toggles the sidebar.
    QTest::keyClick(window->historyView(), Qt::Key_Comma, Qt::ControlModifier);
    NotificationCenter::shared().post(NotificationNames::showSettingsWindow);
    settle();
    // One entry comes from the shortcut and one from the notification. Both are empty optionals,
    // meaning that the settings were asked for without a particular destination.
    EXPECT_EQ(settingsShown, (QList<std::optional<SettingsDestination>> {std::nullopt, std::nullopt}));
    // The settings sheets are window-modal: closed, the window takes keys again.
    for (auto* dialog : window->findChildren<QDialog*>())
        dialog->close();
    settle();
    QApplication::setActiveWindow(window.get());
    QTest::keySequence(window->historyView(), QKeySequence(Qt::CTRL | Qt::Key_Backslash));
    settle();
    EXPECT_TRUE(window->isSidebarCompact());
    EXPECT_EQ(window->sidebar()->width(), MainWindowView::compactSidebarWidth);
    EXPECT_EQ(defaults.value(QStringLiteral("isSidebarCompact")).toBool(), true);
    EXPECT_FALSE(window->tagsSection()) << "no tags in the compact sidebar";
    // The suffix with its leading space is exactly 9 characters, hence right(9). The text before
    // it is left unchecked.
    EXPECT_EQ(find(QStringLiteral("mainWindow.sidebarToggle"))->toolTip().right(9), QStringLiteral(" (Ctrl+\\)"));
    // Destroying the window and opening another shows that the compact state is read back from the
    // defaults, since nothing of the first window is left to carry it over.
    window.reset();
    open();
    EXPECT_TRUE(window->isSidebarCompact()) << "remembered";
}

// A short window: the sidebar and its tags overflow, full and compact, and
// scroll with the design system's indicator, not a scroll bar with arrows.
TEST_F(MainWindowTest, TheSidebarScrollsWithTheIndicator)
{
    // Thirty tags in a window 360 high are more than the sidebar can show at once, so it has to
    // scroll. Without an overflow the check for scroll bars would prove nothing.
    for (int i = 0; i < 30; ++i)
        tags.createTag(QStringLiteral("tag %1").arg(i), false);
    open();
    window->resize(900, 360);
    settle();
    for (const bool compact : {false, true}) {
        window->setSidebarCompact(compact);
        settle();
        EXPECT_EQ(scrollBarsWithArrows(window->sidebar()), QStringList()) << (compact ? "compact" : "full");
    }
}

// A record without an owner counts as the current user's, while one owned by somebody else does
// not: of three saved records two are counted, and the unowned one is the single meeting. A record
// saved later must raise the list to 3 without reopening the window.
TEST_F(MainWindowTest, SidebarCountsFollowTheOwnerRuleAndTheStore)
{
    add(QStringLiteral("mine"), now());
    add(QStringLiteral("unowned"), now(), QString())->setIsMeetingMode(true);
    add(QStringLiteral("theirs"), now(), QStringLiteral("other"));
    context().save();
    open();
    const auto count = [&](const char* name) { return find<QAbstractButton>(QString::fromLatin1(name)); };
    EXPECT_EQ(window->historyView()->recordCount(), 2);
    EXPECT_EQ(store->counts().all, 2);
    EXPECT_EQ(store->counts().meetings, 1);
    ASSERT_TRUE(count("mainWindow.sidebar.historyItem"));
    add(QStringLiteral("new"), now());
    context().save();
    settle();
    EXPECT_EQ(window->historyView()->recordCount(), 3) << "the list follows the store";
}

// Builds a card by itself for each row of the table, with no window or list around it, and
// compares the names of its controls. The table is the reference for which controls a status
// shows.
TEST_F(MainWindowTest, CardShowsTheRowsOfItsStatus)
{
    // The audio flag has an effect only together with pendingId: it decides whether the pending id
    // names a file that exists or one that does not. The expected names must be in alphabetical
    // order, as names() returns them.
    struct Case {
        const char* status;
        bool audio;
        bool pendingId;
        bool meeting;
        bool mismatch;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"recording", false, false, false, false, {"copy", "delete", "star"}},
        {"processing", false, false, true, false, {"copy", "delete", "star"}},
        {"diarizing", false, false, true, false, {"copy", "delete", "star"}},
        {"completed", false, false, false, true, {"copy", "delete", "mismatch", "preview", "star"}},
        {"completed", false, false, true, false, {"copy", "delete", "emptyRecording", "star"}},
        {"pending_transcription", true, true, false, false, {"copy", "delete", "listen", "star", "status"}},
        {"pending_transcription", false, true, false, false, {"copy", "delete", "star", "status"}},
        {"transcription_failed", true, true, false, false,
            {"copy", "delete", "preview", "retranscribe", "star", "status"}},
        {"transcription_failed", false, true, false, false,
            {"audioDeleted", "copy", "delete", "preview", "star", "status"}},
        {"unrecognized", true, true, false, false, {"copy", "delete", "listen", "retry", "star", "status"}},
        {"unrecognized", false, true, false, false, {"audioDeleted", "copy", "delete", "star", "status"}},
    };
    for (const Case& c : cases) {
        // Meetings and waiting records without text; the others with some.
        const bool noText = c.meeting || QLatin1String(c.status) == QLatin1String("pending_transcription");
        auto record = add(noText ? QString() : QStringLiteral("some text"), now());
        record->setStatus(QString::fromLatin1(c.status));
        record->setIsMeetingMode(c.meeting);
        // With audio the id belongs to a file on disk; without it the id "missing" leads to no
        // file. The difference shows in the card: a failed transcription offers "retranscribe" in
        // the first case and "audioDeleted" in the second.
        if (c.pendingId)
            record->setPendingAudioId(c.audio ? audioOnDisk() : QStringLiteral("missing"));
        record->setDetectedLanguageMismatch(c.mismatch);
        TranscriptionCard card(record, {[] {}, [] {}, [] {}, [] {}, {}});
        EXPECT_EQ(names(&card), c.expected) << c.status << " audio " << c.audio << " meeting " << c.meeting;
        // A busy record keeps its copy and delete controls in place but disabled, which is why the
        // name lists above still contain them and the enabled state is checked separately.
        const bool busy = record->isBusy();
        EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("history.card.copy"))->isEnabled(), !busy) << c.status;
        EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("history.card.delete"))->isEnabled(), !busy) << c.status;
        context().remove(record);
    }
}

// Four records, one for each behaviour: a meeting to copy, a failed one to send again, one to star
// and open, and a busy one that must not open. The offsets in their creation times keep their
// order in the list fixed.
TEST_F(MainWindowTest, CardControlsCopyPlayRetranscribeStarAndOpen)
{
    auto meeting = add(QStringLiteral("raw"), now());
    meeting->setIsMeetingMode(true);
    MeetingSegment segment;
    segment.speakerId = QStringLiteral("A");
    // Differs from the record's own text, "raw", so the clipboard check can tell whether the copy
    // was made from the meeting's segments or from the plain text field.
    segment.text = QStringLiteral("the meeting's plain text");
    meeting->setMeetingSegmentsData(MeetingSegment::encodeList({segment}));
    auto kept = add(QStringLiteral("kept audio"), now().addSecs(-5));
    kept->setAudioRetainedId(audioOnDisk());
    auto failed = add(QStringLiteral("failed"), now().addSecs(-9));
    failed->setStatus(QStringLiteral("transcription_failed"));
    failed->setPendingAudioId(audioOnDisk());
    auto busy = add(QStringLiteral("busy"), now().addSecs(-20));
    busy->setStatus(QStringLiteral("processing"));
    context().save();
    QList<std::shared_ptr<TranscriptionRecord>> opened;
    open();
    QStringList retranscribed;
    // The observer is tied to the window and stores into a local list. It has to be registered
    // before the click, or the request would be posted with nobody recording it.
    NotificationCenter::shared().observe(QStringLiteral("RetranscribeRequest"), window.get(),
        [&](const Notification& n) { retranscribed << n.userInfo.value("pendingAudioId").toString(); });

    // Copy puts the meeting's plain text on the clipboard; the copied look ends 1.5 s after the first press.
    TranscriptionCard* card = cardOf(meeting);
    ASSERT_TRUE(card);
    card->setHovered(true);
    click(card->findChild<QWidget*>(QStringLiteral("history.card.copy")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), meeting->displayMeetingPlainTextForUI());
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("the meeting's plain text")));
    EXPECT_TRUE(card->isCopied());
    // The test's clock is moved by hand, so nothing really waits. The first press is at 0 ms, the
    // second at 1000 ms, and the check comes at 1500 ms: only 500 ms after the second press the
    // look is already gone, so pressing again does not extend it.
    clock.advance(1000ms);
    click(card->findChild<QWidget*>(QStringLiteral("history.card.copy")));
    clock.advance(500ms);
    settle();
    EXPECT_FALSE(card->isCopied());

    // Re-transcribe posts the pending id and shows the sending look for 2 s.
    TranscriptionCard* failedCard = cardOf(failed);
    ASSERT_TRUE(failedCard);
    click(failedCard->findChild<QWidget*>(QStringLiteral("history.card.retranscribe")));
    EXPECT_EQ(retranscribed, QStringList {*failed->pendingAudioId()});
    EXPECT_TRUE(failedCard->isRetranscribing());
    EXPECT_FALSE(failedCard->findChild<QWidget*>(QStringLiteral("history.card.retranscribe"))->isEnabled());
    clock.advance(2000ms);
    settle();
    EXPECT_FALSE(failedCard->isRetranscribing());

    // The star toggles the favourite and saves it.
    TranscriptionCard* keptCard = cardOf(kept);
    ASSERT_TRUE(keptCard);
    keptCard->setHovered(true);
    click(keptCard->findChild<QWidget*>(QStringLiteral("history.card.star")));
    EXPECT_TRUE(kept->isFavorite());
    // No pending changes in the context means that the star was written to the store, not just set
    // on the record in memory.
    EXPECT_FALSE(context().hasChanges());

    // A click on a card opens it, except while it is processing.
    click(cardOf(kept), QPoint(40, 40));
    EXPECT_EQ(window->selectedRecord(), kept);
    // The selection must be cleared first; otherwise the record opened above would still be
    // selected and the null check after the busy card's click could not hold.
    window->closeRecord();
    click(cardOf(busy), QPoint(40, 40));
    EXPECT_EQ(window->selectedRecord(), nullptr);
}

// The two records keep their audio under different ids, one retained and one pending, and the same
// control has to find either. There is one player, so starting the second recording takes the
// playing look from the first card, and pressing the second card's control again ends playback.
TEST_F(MainWindowTest, ListenPlaysRetainedAudioAndFollowsThePlayer)
{
    auto a = add(QStringLiteral("a"), now());
    a->setStatus(QStringLiteral("unrecognized"));
    a->setAudioRetainedId(audioOnDisk());
    auto b = add(QStringLiteral("b"), now().addSecs(-1));
    b->setStatus(QStringLiteral("pending_transcription"));
    b->setPendingAudioId(audioOnDisk());
    context().save();
    open();
    click(cardOf(a)->findChild<QWidget*>(QStringLiteral("history.card.listen")));
    EXPECT_TRUE(player.isPlaying()) << "retained audio plays";
    EXPECT_EQ(player.currentRecordingId(), a->audioRetainedId());
    EXPECT_TRUE(cardOf(a)->isPlayingThis());
    click(cardOf(b)->findChild<QWidget*>(QStringLiteral("history.card.listen")));
    EXPECT_EQ(player.currentRecordingId(), b->pendingAudioId());
    EXPECT_FALSE(cardOf(a)->isPlayingThis());
    EXPECT_TRUE(cardOf(b)->isPlayingThis());
    click(cardOf(b)->findChild<QWidget*>(QStringLiteral("history.card.listen")));
    EXPECT_FALSE(player.isPlaying());
}

// Runs the same deletion three ways: cancelled, confirmed and refused by the database. After each
// the store's count is checked, and for the last two also the list and what sync was told, so that
// the three cannot drift apart.
TEST_F(MainWindowTest, DeletingAsksFirstAndAFailedSaveIsShown)
{
    auto doomed = add(QStringLiteral("doomed"), now());
    auto kept = add(QStringLiteral("kept"), now().addSecs(-1));
    context().save();
    open();
    HistoryView* history = window->historyView();
    // The record's page is open while its card is deleted from the list underneath, so that the
    // closing of the page can be checked too.
    window->openRecord(doomed);

    cardOf(doomed)->setHovered(true);
    click(cardOf(doomed)->findChild<QWidget*>(QStringLiteral("history.card.delete")));
    ASSERT_TRUE(history->openDialog());
    click(history->openDialog()->findChild<QPushButton*>(QStringLiteral("cancel")));
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 2);

    history->requestDelete(doomed);
    click(history->openDialog()->findChild<QPushButton*>(QStringLiteral("delete")));
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 1);
    EXPECT_EQ(cardTexts(), QStringList {QStringLiteral("kept")});
    EXPECT_FALSE(window->recordPage()) << "the page of a deleted record closes";
    EXPECT_EQ(sync.deleted.size(), 1);

    // The store refuses the next deletion: the message shows and the record stays.
    {
        // A temporary trigger in SQLite is seen only by the connection that created it, so it must
        // be made on the connection the store itself uses, here the first one registered.
        // RAISE(ABORT) makes the DELETE fail with an error and undoes it.
        QSqlQuery q(QSqlDatabase::database(QSqlDatabase::connectionNames().first()));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE DELETE ON ZTRANSCRIPTIONRECORD "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    }
    history->requestDelete(kept);
    click(history->openDialog()->findChild<QPushButton*>(QStringLiteral("delete")));
    settle();
    ASSERT_TRUE(history->openDialog());
    EXPECT_EQ(history->openDialog()->objectName(), QStringLiteral("history.deleteFailed"));
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 1);
    EXPECT_EQ(cardTexts(), QStringList {QStringLiteral("kept")});
    // The count is still 1 from the earlier deletion: sync is not told about a record that the
    // store kept.
    EXPECT_EQ(sync.deleted.size(), 1);
}

// A favourite the store refused shows the failure and the stored state, not
// a star that the next launch would take away.
TEST_F(MainWindowTest, RefusedFavouriteShowsTheFailureAndTheStoredState)
{
    auto note = add(QStringLiteral("a note"), now());
    context().save();
    // Taken before the click, so the later comparison shows that the refused change left no new
    // modification time behind along with the old star.
    const auto updatedAt = note->updatedAt();
    open();
    {
        // The trigger is put on the store's own connection after the record has been saved, so the
        // favourite's UPDATE is the write it stops.
        QSqlQuery q(QSqlDatabase::database(QSqlDatabase::connectionNames().first()));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON ZTRANSCRIPTIONRECORD "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    }
    cardOf(note)->setHovered(true);
    click(cardOf(note)->findChild<QWidget*>(QStringLiteral("history.card.star")));
    settle();
    EXPECT_FALSE(note->isFavorite());
    EXPECT_EQ(note->updatedAt(), updatedAt);
    ASSERT_TRUE(window->historyView()->openDialog());
    EXPECT_EQ(window->historyView()->openDialog()->objectName(), QStringLiteral("history.saveFailed"));
    // The star is looked up afresh, because the card may have been rebuilt after the failure. Its
    // tooltip offers to add the favourite, which shows that the card displays the stored state.
    QWidget* star = cardOf(note)->findChild<QWidget*>(QStringLiteral("history.card.star"));
    ASSERT_TRUE(star);
    EXPECT_EQ(star->toolTip(), QStringLiteral("Add to favorites"));
}

// Two records differ in app, tags and age, so each filter in turn can cut the list from 2 to 1.
// Every filter is undone before the next one is tried; a leftover would make the later counts
// wrong.
TEST_F(MainWindowTest, FilterBarHeaderAndEmptyState)
{
    auto a = add(QStringLiteral("alpha"), now());
    a->setSourceApp(QStringLiteral("Mail"));
    a->setTagNames({QStringLiteral("x"), QStringLiteral("y")});
    auto b = add(QStringLiteral("beta"), now().addDays(-3));
    b->setSourceApp(QStringLiteral("external"));
    b->setTagNames({QStringLiteral("x")});
    context().save();
    int settingsOpened = 0;
    MainWindowView::Factories factories;
    factories.settingsSheet = [&](std::optional<SettingsDestination>, QWidget* parent) {
        ++settingsOpened;
        return new QDialog(parent);
    };
    open(factories);
    HistoryView* history = window->historyView();
    EXPECT_EQ(history->headerTitle(), LocalizationManager::shared().t(QStringLiteral("history.allRecords")));

    // The app menu offers Mail only; picking it narrows and is remembered.
    auto* appMenu = history->findChild<FilterDropdownButton*>(QStringLiteral("history.appMenu"));
    ASSERT_TRUE(appMenu);
    QPointer<QMenu> menu = appMenu->buildMenu(); // owned by the button
    // The third action is Mail and the two before it are not app names, so the source "external"
    // of the other record has produced no entry. The index 2 below depends on this layout.
    ASSERT_EQ(menu->actions().size(), 3);
    menu->actions().at(2)->trigger();
    settle();
    EXPECT_EQ(cardTexts(), QStringList {QStringLiteral("alpha")});
    EXPECT_EQ(defaults.value(QStringLiteral("historyApp_all")).toString(), QStringLiteral("Mail"));
    history->selectApp(std::nullopt);
    settle();

    // Tag chips: two chips, both selected narrow to records carrying both; clear empties.
    QList<TagChipButton*> chips;
    // findChildren also returns chips that are hidden, so these have to be left out before
    // counting.
    for (auto* chip : history->findChildren<TagChipButton*>(QStringLiteral("history.tagChip"))) {
        if (!chip->isHidden())
            chips << chip;
    }
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0]->name(), QStringLiteral("x"));
    // Both records carry "x" but only "alpha" carries "y". With both chips chosen one record is
    // left, which shows that the tags are combined with "and"; with "or" there would be two.
    history->toggleInlineTag(QStringLiteral("x"));
    history->toggleInlineTag(QStringLiteral("y"));
    settle();
    EXPECT_EQ(history->recordCount(), 1);
    click(history->findChild<QWidget*>(QStringLiteral("history.clearTags")));
    EXPECT_EQ(history->recordCount(), 2);

    // Custom range: the label shows the dates in order; choosing a period switches it off.
    history->applyCustomRange(now(), now().addDays(-1));
    settle();
    EXPECT_EQ(history->recordCount(), 1);
    EXPECT_TRUE(history->findChild<FilterDropdownButton*>(QStringLiteral("history.periodMenu"))->isActive());
    history->selectPeriod(DatePeriod::all);
    EXPECT_EQ(history->recordCount(), 2);

    // Searching nothing shows the empty state without action; closing the search restores the list.
    click(history->findChild<QWidget*>(QStringLiteral("history.searchButton")));
    EXPECT_TRUE(history->isSearchExpanded());
    QTest::keyClicks(history->searchField(), QStringLiteral("zzz"));
    settle();
    EXPECT_EQ(history->recordCount(), 0);
    auto* empty = history->emptyState()->findChild<DSEmptyState*>();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->actionButton(), nullptr);
    click(history->findChild<QWidget*>(QStringLiteral("history.searchClose")));
    EXPECT_FALSE(history->isSearchExpanded());
    EXPECT_EQ(history->recordCount(), 2);

    // The truly empty all-records page offers the settings, and its button opens them.
    context().remove(a);
    context().remove(b);
    context().save();
    settle();
    empty = window->historyView()->emptyState()->findChild<DSEmptyState*>();
    ASSERT_TRUE(empty && empty->actionButton());
    click(empty->actionButton());
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MainWindowTest, SyncButtonFaces)
{
    open();
    SyncStatusButton* button = window->historyView()->syncButton();
    using F = SyncStatusButton::Face;
    // A null tooltipKey marks the face whose tooltip is put together from the sync text and the
    // number of unsynced records, instead of being a single text from the table.
    struct Case {
        SyncStatus status;
        bool syncing;
        int unsynced;
        bool email;
        F face;
        const char* tooltipKey;
    };
    const std::vector<Case> cases = {
        {SyncStatus::disabled(), false, 0, false, F::none, "history.syncNotConfigured"},
        {SyncStatus::needsSetup(), false, 0, false, F::none, "history.syncNotConfigured"},
        {SyncStatus::disabled(), false, 0, true, F::disabled, "history.syncNotConfigured"},
        {SyncStatus::needsPassword(), false, 0, true, F::needsSettings, "history.syncNotConfigured"},
        {SyncStatus::error(QStringLiteral("x")), false, 0, false, F::error, "history.syncError"},
        {SyncStatus::synced(), false, 0, false, F::synced, "history.sync"},
        {SyncStatus::synced(), false, 3, false, F::unsynced, nullptr},
        {SyncStatus::synced(), true, 3, false, F::spinner, "history.syncing"},
        {SyncStatus::syncing(), false, 0, false, F::synced, "history.sync"},
    };
    // Each case sets the account and the sync state together, since the face depends on both: the
    // disabled status shows nothing without an email but has a face with one. The spinner follows
    // the syncing flag and not the status, so a syncing status with the flag off gives the synced
    // face.
    for (const Case& c : cases) {
        account.setUser(AuthUser {QStringLiteral("me"),
            c.email ? std::optional<QString>(QStringLiteral("a@b.c")) : std::nullopt, std::nullopt, !c.email});
        sync.set(c.status, c.syncing, c.unsynced);
        settle();
        button = window->historyView()->syncButton();
        EXPECT_EQ(button->face(), c.face) << int(c.status.kind);
        // isVisibleTo() tells whether the button would show inside the window, so the result does
        // not depend on the window itself being on screen.
        EXPECT_EQ(button->isVisibleTo(window.get()), c.face != F::none);
        const QString tooltip = c.tooltipKey
            ? LocalizationManager::shared().t(QString::fromLatin1(c.tooltipKey))
            : LocalizationManager::shared().t(QStringLiteral("history.sync")) + QStringLiteral(" 3");
        EXPECT_EQ(button->toolTip(), tooltip);
        EXPECT_EQ(button->isEnabled(), c.face != F::spinner);
    }
    // The running face starts a pass; the error face opens the sync settings.
    sync.set(SyncStatus::synced(), false, 2);
    settle();
    click(window->historyView()->syncButton());
    EXPECT_EQ(sync.syncPasses, 1);
    sync.set(SyncStatus::error(QStringLiteral("x")), false, 0);
    settle();
    click(window->historyView()->syncButton());
    EXPECT_EQ(window->lastSettingsDestination(), SettingsDestination::sync);
    // Still the one pass from the click before: in the error state the click opens the settings
    // and starts no sync.
    EXPECT_EQ(sync.syncPasses, 1);
}

// Three meetings an older version tagged "Zoom" beside an existing tag
// "zoom" (and one "#zoom"): the sidebar, the filter chips and Manage tags all
// name one tag, its filter finds all four records, and a chip chosen under
// another spelling is the same choice.
TEST_F(MainWindowTest, OneTagIsListedOnceEverywhere)
{
    // Three meetings tagged "Zoom", one note tagged "zoom" and one tagged "#zoom" make five
    // records with the same tag, and two untagged ones bring the list to seven. The counts 5 and 7
    // below come from this.
    for (int i = 0; i < 3; ++i) {
        auto meeting = add(QStringLiteral("meeting %1").arg(i), now().addSecs(-60 * (i + 1)));
        meeting->setIsMeetingMode(true);
        meeting->setTagNames({QStringLiteral("Zoom")});
    }
    add(QStringLiteral("note"), now())->setTagNames({QStringLiteral("zoom")});
    add(QStringLiteral("old note"), now().addSecs(-600))->setTagNames({QStringLiteral("#zoom")});
    add(QStringLiteral("untagged"), now().addSecs(-700));
    add(QStringLiteral("untagged too"), now().addSecs(-800));
    context().save();
    tags.createTag(QStringLiteral("zoom"), false);
    open();

    QStringList sidebar;
    for (auto* row : window->tagsSection()->rows())
        sidebar << row->name() + QStringLiteral(" %1").arg(row->count());
    EXPECT_EQ(sidebar, QStringList {QStringLiteral("zoom 5")});
    HistoryView* history = window->historyView();
    QStringList chips;
    for (auto* chip : history->findChildren<TagChipButton*>(QStringLiteral("history.tagChip"))) {
        if (!chip->isHidden())
            chips << chip->name();
    }
    EXPECT_EQ(chips, QStringList {QStringLiteral("zoom")});
    auto* sheet = qobject_cast<ManageTagsSheet*>(window->tagsSection()->openManageSheet());
    ASSERT_TRUE(sheet);
    settle();
    EXPECT_TRUE(sheet->row(QStringLiteral("zoom")));
    EXPECT_EQ(tags.allTags().size(), 1);
    sheet->close();
    settle();

    EXPECT_EQ(history->recordCount(), 7);
    // Neither spelling used to choose the tag has to be the stored one: "ZOOM" narrows the list
    // from 7 to 5, and "zoom" is then recognised as the same choice and removes it, leaving the
    // selection empty.
    history->toggleInlineTag(QStringLiteral("ZOOM"));
    settle();
    EXPECT_EQ(history->recordCount(), 5);
    history->toggleInlineTag(QStringLiteral("zoom"));
    settle();
    EXPECT_EQ(history->recordCount(), 7) << "the second choice of the tag takes the first back";
    EXPECT_TRUE(history->state().selectedTagsInline.isEmpty());

    click(window->tagsSection()->rows().first());
    settle();
    EXPECT_EQ(window->historyView()->recordCount(), 5);
    EXPECT_TRUE(window->tagsSection()->rows().first()->isSelected());
}

// Works in the sheet and checks the record after each step, because the tag names are stored on
// the records as well as in the tag list. The record says "home" while the tag is called "Home",
// so a tag has to be matched to its records without regard to case.
TEST_F(MainWindowTest, ManageTagsRenamesAndDeletesOnTheRecords)
{
    auto r = add(QStringLiteral("tagged"), now());
    r->setTagNames({QStringLiteral("work"), QStringLiteral("home")});
    context().save();
    tags.createTag(QStringLiteral("work"), false);
    tags.createTag(QStringLiteral("Home"), true);
    open();
    auto* sheet = qobject_cast<ManageTagsSheet*>(window->tagsSection()->openManageSheet());
    ASSERT_TRUE(sheet);
    settle();
    EXPECT_TRUE(sheet->row(QStringLiteral("Home"))->findChild<QWidget*>(QStringLiteral("tags.autoMark")));

    // A name another tag holds (any case) is refused and the row stays open.
    click(sheet->row(QStringLiteral("work"))->findChild<QWidget*>(QStringLiteral("tags.rename")));
    ASSERT_TRUE(sheet->renameField());
    sheet->renameField()->setText(QStringLiteral("HOME"));
    click(sheet->findChild<QWidget*>(QStringLiteral("tags.save")));
    EXPECT_FALSE(sheet->renameError().isEmpty());
    ASSERT_TRUE(sheet->renameField());
    EXPECT_EQ(r->tagNames(), (QStringList {QStringLiteral("work"), QStringLiteral("home")}));

    // The spaces around the name must be trimmed before it is stored. Return in the field saves
    // just as the save button does, and this also shows that the row can still be used after a
    // refused name.
    sheet->renameField()->setText(QStringLiteral("  projects "));
    QTest::keyClick(sheet->renameField(), Qt::Key_Return);
    settle();
    // The order is part of the comparison: "projects" now stands after "home", although "work"
    // stood before it.
    EXPECT_EQ(r->tagNames(), (QStringList {QStringLiteral("home"), QStringLiteral("projects")}));
    ASSERT_TRUE(sheet->row(QStringLiteral("projects")));
    EXPECT_FALSE(sheet->row(QStringLiteral("work")));
    QStringList sidebar;
    for (auto* row : window->tagsSection()->rows())
        sidebar << row->name();
    EXPECT_TRUE(sidebar.contains(QStringLiteral("projects"))) << "the sidebar counts the new name";

    // Deleting asks first and strips the name from the records.
    click(sheet->row(QStringLiteral("projects"))->findChild<QWidget*>(QStringLiteral("tags.delete")));
    ASSERT_TRUE(sheet->openConfirmation());
    click(sheet->openConfirmation()->findChild<QPushButton*>(QStringLiteral("delete")));
    EXPECT_EQ(r->tagNames(), QStringList {QStringLiteral("home")});
    EXPECT_FALSE(sheet->row(QStringLiteral("projects")));
}
