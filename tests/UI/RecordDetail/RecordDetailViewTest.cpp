// The record page's state and reactions: version tabs, editing and saving,
// the unsaved-changes alert, the page following its record, speaker names,
// deletion, the language hint, tags and copying.
#include "RecordDetailFixture.h"
#include "support/ScrollIndicators.h"
#include "UI/RecordDetail/MeetingSpeakersView.h"

#include "Core/NotificationCenter.h"
#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "Features/History/HistoryCardModel.h"
#include "Localization/InterfaceLocale.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/PageLeaveGuard.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/RecordDetail/RetranscribeSheetContent.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QScrollBar>
#include <QTextEdit>
#include <QStyleFactory>
#include <QTest>

namespace {

// Gives the captions in tab order, so one list comparison checks which tabs exist and where each
// one stands.
QStringList labels(const RecordDetailView& page)
{
    QStringList out;
    for (const auto& v : page.versions())
        out << v.label;
    return out;
}

// An encoding that fails yields an empty array rather than an error at this point, so a test would
// notice it only later, when its page lacks the expected segments.
QByteArray segmentsJson(const std::vector<MeetingSegment>& segments)
{
    return MeetingSegment::encodeList(segments).value_or(QByteArray());
}

// What the pending queue writes when a re-transcription's text arrives: the
// old text kept as "Original" when nothing was kept yet, the new text after
// the versions as "Re-transcribed" and as the record's text; then its notice.
void arriveRetranscription(ModelContext& context, TranscriptionRecord& record, const QString& text)
{
    // The list is edited as a local copy; the record sees nothing of it until saveVersions. The
    // old text has to be read from the record before markCompleted replaces it.
    std::vector<PersistedTextVersion> versions = record.persistedVersions();
    // The old text is kept on the first arrival only. A record holding "first words" and no
    // versions ends with two entries; a further arrival finds a filled list and adds one entry,
    // its own. An empty old text leaves no entry.
    if (versions.empty() && !record.text().isEmpty())
        versions.push_back({QStringLiteral("Original"), record.text(), {}, {}, {}});
    versions.push_back({QStringLiteral("Re-transcribed"), text, {}, {}, {}});
    record.saveVersions(versions);
    record.markCompleted(text, QStringLiteral("session-2"));
    record.markEdited();
    context.save();
    // Posted after the save, so an observer that reads the record on this notice finds the new
    // text and versions in place. The id goes out in the string form the page compares with; other
    // forms of the same id are ignored, as the recovery test shows.
    NotificationCenter::shared().post(PendingTranscriptionManager::recordRecoveredNotification,
        {{"recordId", SyncManagerProtocol::itemIdentifier(record.id())}});
}

// Reads the record, not the page: edits still in an editor and tabs that are shown but not stored
// do not appear here.
QStringList storedTexts(const TranscriptionRecord& record)
{
    QStringList out;
    for (const auto& v : record.persistedVersions())
        out << v.text;
    return out;
}

// The editor the page shows for its selected tab.
QPlainTextEdit* shownEditor(const RecordDetailView& page)
{
    // The page has an editor for the record's text and one for a version's. A widget counts as
    // visible only when its ancestors are shown too, so a test has to show the page first; on a
    // hidden page or a tab without an editor the result is null.
    for (const char* name : {"mainEditor", "versionEditor"}) {
        auto* editor = page.findChild<QPlainTextEdit*>(QString::fromLatin1(name));
        if (editor && editor->isVisible())
            return editor;
    }
    return nullptr;
}

// Two turns of A in a row, then B, then A again. This tells joining neighbours from grouping by
// speaker: the first two turns become one block, while the last one stays a block of its own.
std::vector<MeetingSegment> abaSegments()
{
    return {
        {"A", "Speaker 1", "Hello", 0, 1, "00:00", "00:01"},
        {"A", "Speaker 1", "there", 1, 2, "00:01", "00:02"},
        {"B", "Speaker 2", "Hi", 2, 3, "00:02", "00:03"},
        {"A", "Speaker 1", "Bye", 3, 4, "00:03", "00:04"},
    };
}

// A catalogue entry that has a name and reports itself as not automatic, which is all the tag
// picker's matching by name needs here.
class SimpleTag : public TagItem {
public:
    explicit SimpleTag(QString name)
        : m_name(std::move(name))
    {
    }
    QString name() const override { return m_name; }
    bool isAutoTag() const override { return false; }

private:
    QString m_name;
};

} // namespace

using RecordDetailViewTest = RecordDetailFixture;

// Checks which tabs a newly opened page derives from the record's fields, in which order, and that
// the first one is selected.
TEST_F(RecordDetailViewTest, VersionTabsUnderTwoInterfaceLanguages)
{
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        SCOPED_TRACE(locale.toStdString());
        LocalizationManager::shared().setLocale(locale);
        struct Case {
            std::function<void(TranscriptionRecord&)> configure;
            QStringList expected;
        };
        // Built inside the loop because t() gives the caption of the language current when it is
        // called; a table made once would compare the German page with English captions. The first
        // case shows the rule for raw text: equal to the record's text it gets no tab, different
        // it gets the last one.
        const std::vector<Case> cases = {
            {[](TranscriptionRecord& r) { r.setRawText(r.text()); }, {t("detail.original")}},
            {[](TranscriptionRecord& r) { r.setRawText(QStringLiteral("raw words")); },
                {t("detail.original"), t("detail.raw")}},
            {[](TranscriptionRecord& r) {
                 r.setIsMeetingMode(true);
                 r.setRawText(QStringLiteral("raw words"));
             },
                {t("detail.bySpeakers"), t("detail.plain"), t("detail.raw")}},
            {[](TranscriptionRecord& r) {
                 // Summary and action items take their places between the speakers and the plain
                 // text. This case sets no raw text, so the plain tab closes the row.
                 r.setIsMeetingMode(true);
                 r.setMeetingSummary(QStringLiteral("## Sum"));
                 r.setMeetingActionItems(QStringLiteral("- do"));
             },
                {t("detail.bySpeakers"), t("detail.tabSummary"), t("detail.tabActionItems"), t("detail.plain")}},
            {[](TranscriptionRecord& r) {
                 // A stored list brings its own captions, which read the same under both
                 // languages, and replaces the generated "original" tab.
                 r.saveVersions(
                     {{QStringLiteral("Main"), QStringLiteral("text"), std::nullopt, std::nullopt, std::nullopt},
                         {QStringLiteral("v1: Polish"), QStringLiteral("polished"), QStringLiteral("Polish it"),
                             QStringLiteral("m-1"), 42}});
             },
                {QStringLiteral("Main"), QStringLiteral("v1: Polish")}},
        };
        for (const Case& c : cases) {
            auto record = makeRecord(QStringLiteral("text"), c.configure);
            auto page = openPage(record);
            EXPECT_EQ(labels(*page), c.expected);
            EXPECT_EQ(page->selectedVersionIndex(), 0);
        }
    }
}

// The header's date chip reads as the record's history card does: the
// abbreviated month and the short time, in the interface's language.
TEST_F(RecordDetailViewTest, TheHeaderDateReadsAsTheHistoryCard)
{
    // The spellings differ in more than the language: German adds a full stop, French adds one and
    // starts in lower case. A chip formatted with a fixed locale would therefore fail at least two
    // of the rows.
    const struct {
        const char* language;
        const char* month; // the abbreviated month the chip names
    } cases[] = {{"en", "Nov"}, {"de", "Nov."}, {"fr", "nov."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        LocalizationManager::shared().setLocale(QString::fromLatin1(c.language));
        auto record = makeRecord(QStringLiteral("text"));
        auto page = openPage(record);
        const QString expected = HistoryCardModel::creationTimeText(record->createdAt(), interfaceLocale());
        // The expected text comes from the same function the history card uses, so comparing the
        // chip with it could pass even if both ignored the language. The month checked here pins
        // the expected text itself to the language.
        EXPECT_TRUE(expected.contains(QString::fromUtf8(c.month))) << expected.toStdString();
        auto* header = page->findChild<QWidget*>(QStringLiteral("recordHeader"));
        ASSERT_TRUE(header);
        QStringList chips;
        // The header may hold several chips, so all their texts are gathered and the date is
        // looked for among them; its position is left open. On failure the joined list shows what
        // the header offered instead.
        for (const ChipButton* chip : header->findChildren<ChipButton*>())
            chips << chip->chipText();
        EXPECT_TRUE(chips.contains(expected)) << chips.join(QStringLiteral(" | ")).toStdString();
    }
}

// Calling initializeVersions again must keep the tabs when they match the stored list, rebuild
// them when they do not, and hold on to the selection in both cases.
TEST_F(RecordDetailViewTest, RebuildKeepsStoredListsAndCatchesLateMeetingTabs)
{
    auto dictation = makeRecord(QStringLiteral("text"), [](TranscriptionRecord& r) {
        r.saveVersions({{QStringLiteral("Main"), QStringLiteral("text"), {}, {}, {}},
            {QStringLiteral("v1: A"), QStringLiteral("a"), QStringLiteral("p"), {}, {}},
            {QStringLiteral("v2: B"), QStringLiteral("b"), QStringLiteral("p"), {}, {}}});
    });
    auto page = openPage(dictation);
    page->switchToVersion(2);
    // The id serves as the witness of a rebuild: building the list again gives the versions new
    // ids, so an unchanged id after two more calls means the list was left alone.
    const QUuid firstId = page->versions()[0].id;
    page->initializeVersions();
    page->initializeVersions();
    EXPECT_EQ(page->versions()[0].id, firstId); // kept
    EXPECT_EQ(page->selectedVersionIndex(), 2);
    EXPECT_EQ(page->versions()[1].prompt, std::optional<QString>("p"));

    // With a raw tab the list never matches storage: every call rebuilds.
    auto withRaw = makeRecord(QStringLiteral("text"), [](TranscriptionRecord& r) {
        r.setRawText(QStringLiteral("different raw"));
        r.saveVersions({{QStringLiteral("Main"), QStringLiteral("text"), {}, {}, {}},
            {QStringLiteral("v1: A"), QStringLiteral("a"), QStringLiteral("p"), {}, {}}});
    });
    auto rawPage = openPage(withRaw);
    // The two stored versions and the raw tab. The raw tab is shown but not stored, which is why
    // the comparison with storage cannot succeed for this record.
    EXPECT_EQ(rawPage->versions().size(), 3u);
    rawPage->switchToVersion(1);
    const QUuid rawFirst = rawPage->versions()[0].id;
    rawPage->initializeVersions();
    // A new id proves that the list was in fact rebuilt. Without this check, the selection staying
    // at 1 below would say nothing about how a rebuild treats it.
    EXPECT_NE(rawPage->versions()[0].id, rawFirst);
    EXPECT_EQ(rawPage->selectedVersionIndex(), 1) << "the selected tab stays selected";

    auto meeting = makeRecord(QStringLiteral("meeting"), [](TranscriptionRecord& r) { r.setIsMeetingMode(true); });
    auto meetingPage = openPage(meeting);
    EXPECT_EQ(labels(*meetingPage), (QStringList {t("detail.bySpeakers"), t("detail.plain")}));
    // The summary arrives after the page has built its tabs. The next call must notice it and put
    // its tab between the speakers and the plain text, not at the end.
    meeting->setMeetingSummary(QStringLiteral("## Late summary"));
    meetingPage->initializeVersions();
    EXPECT_EQ(labels(*meetingPage), (QStringList {t("detail.bySpeakers"), t("detail.tabSummary"), t("detail.plain")}));
}

// Follows one dictation through two AI answers, a save of the main text and a save of a version,
// checking after each step what the record holds and whether it waits for upload again.
TEST_F(RecordDetailViewTest, AIVersionsInsertBeforeRawAndSavingStoresWithoutRaw)
{
    // The raw text differs from the record's text, so there is a raw tab for the AI versions to go
    // before. The sync stamp is set so that its removal by a later save can be seen.
    auto record = makeRecord(QStringLiteral("Hello world"), [](TranscriptionRecord& r) {
        r.setRawText(QStringLiteral("hello world raw"));
        r.setSyncedAt(QDateTime(QDate(2026, 11, 30), QTime(10, 0), Qt::UTC));
    });
    auto page = openPage(record);
    page->addAIVersion(CommandTestResult {QStringLiteral("Short."), QStringLiteral("model-x"), 120, 30},
        QStringLiteral("Summarise"), QStringLiteral("Summary"));
    EXPECT_EQ(labels(*page), (QStringList {t("detail.original"), "v1: Summary", t("detail.raw")}));
    EXPECT_EQ(page->selectedVersionIndex(), 1);
    EXPECT_EQ(page->editedVersionText(), "Short.");
    // The stored count is the sum of both directions: 120 and 30 tokens give 150.
    EXPECT_EQ(page->versions()[1].tokensUsed, std::optional<qint64>(150));
    page->addAIVersion(CommandTestResult {QStringLiteral("Two."), QStringLiteral("m"), 1, 1}, "p", "Fix");
    // The number in the caption counts the AI versions: the first answer became v1, so this one is
    // v2, and both stand before the raw tab.
    EXPECT_EQ(labels(*page), (QStringList {t("detail.original"), "v1: Summary", "v2: Fix", t("detail.raw")}));
    QStringList stored;
    for (const auto& v : record->persistedVersions())
        stored << v.label;
    // The original text is stored beside the AI versions, while the raw tab is left out, since the
    // record holds that text in its own field.
    EXPECT_EQ(stored, (QStringList {t("detail.original"), "v1: Summary", "v2: Fix"}));
    EXPECT_EQ(record->text(), "Hello world");

    // Saving the main text: word count at U+0020 only, edit stamp, and the
    // record goes back into the upload queue.
    page->switchToVersion(0);
    // The double space and the line break are chosen for the word count. Cutting at spaces and
    // dropping empty parts gives "Hello" and "world\nagain", so 2; cutting at any white space
    // would give 3, and so would counting the empty part between the two spaces.
    page->setEditedText(QStringLiteral("Hello  world\nagain"));
    // The clock moves before the save, so the edit stamp can equal the present time only if this
    // save wrote it.
    clock.setWallNow(clock.wallNow().addSecs(90));
    page->saveText();
    EXPECT_EQ(record->text(), "Hello  world\nagain");
    EXPECT_EQ(record->wordCount(), 2);
    EXPECT_EQ(record->updatedAt(), clock.wallNow());
    EXPECT_FALSE(record->syncedAt());
    // Saving the main text leaves the raw transcript as it was, while the first stored version
    // follows the new text, so the list and the record agree.
    EXPECT_EQ(record->rawText(), std::optional<QString>("hello world raw"));
    EXPECT_EQ(record->persistedVersions().front().text, "Hello  world\nagain");
    EXPECT_FALSE(context().hasChanges());

    // Saving a version's text stamps the edit and queues the record for
    // upload like the main text.
    record->setSyncedAt(QDateTime(QDate(2026, 11, 30), QTime(10, 0), Qt::UTC));
    // The sync stamp is put back and saved first. That way the checks below speak of
    // saveVersionText alone: it has to clear the stamp again and leave no unsaved change in the
    // context.
    context().save();
    page->switchToVersion(1);
    page->setEditedVersionText(QStringLiteral("Shorter."));
    clock.setWallNow(clock.wallNow().addSecs(30));
    page->saveVersionText();
    EXPECT_EQ(record->persistedVersions()[1].text, "Shorter.");
    EXPECT_EQ(record->updatedAt(), clock.wallNow());
    EXPECT_FALSE(record->syncedAt());
    EXPECT_FALSE(context().hasChanges());

    // A version saved on tab 0 or outside the list does nothing.
    page->switchToVersion(0);
    // The encoded list is compared rather than its texts, so a change to a caption or a prompt
    // would show as well. Tab 0 holds the record's own text here, which saveText writes, not
    // saveVersionText.
    const auto before = record->textVersionsData();
    page->setEditedVersionText(QStringLiteral("ignored"));
    page->saveVersionText();
    EXPECT_EQ(record->textVersionsData(), before);
}

// Whether a tab is one of the page's own kinds is told from its caption, compared in the current
// language. The test pins down what that means for storing tabs, for a change of language and for
// captions left over from another one.
TEST_F(RecordDetailViewTest, LabelsAreKindsOnlyInTheCurrentLanguage)
{
    auto record = makeRecord(QStringLiteral("text"), [](TranscriptionRecord& r) {
        r.setRawText(QStringLiteral("raw"));
        r.saveVersions({{QStringLiteral("Speakers"), QStringLiteral("old"), {}, {}, {}},
            {QStringLiteral("Main"), QStringLiteral("text"), {}, {}, {}}});
    });
    auto page = openPage(record);
    // At this point the page has the two stored tabs and a raw tab made from the raw text. Writing
    // the list back must leave out the captions that name a kind the page makes itself, even one
    // that had been stored before.
    page->persistVersions(true);
    QStringList stored;
    for (const auto& v : record->persistedVersions())
        stored << v.label;
    EXPECT_EQ(stored, (QStringList {"Main"})); // "Speakers" and Raw never stored

    // The page's own tabs follow a change of interface language: captioned
    // anew, they keep their kinds (Raw is still left out).
    const QString englishRaw = t("detail.raw");
    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    // A guard for the test itself: if both languages used the same word, the checks that follow
    // could not tell a recaptioned tab from an untouched one.
    ASSERT_NE(t("detail.raw"), englishRaw);
    // No call to rebuild comes in between, so the page has to react to the change of language by
    // itself. The old "Speakers" entry is gone from the tabs as well as from the record.
    EXPECT_EQ(labels(*page), (QStringList {"Main", t("detail.raw")}));
    page->persistVersions(true);
    stored.clear();
    for (const auto& v : record->persistedVersions())
        stored << v.label;
    EXPECT_EQ(stored, (QStringList {"Main"}));

    // A caption of another language is an ordinary tab, stored with the others.
    auto foreign = makeRecord(QStringLiteral("text"), [&englishRaw](TranscriptionRecord& r) {
        // German is the current language here, so the English caption does not match the raw kind,
        // although the word once named it.
        r.saveVersions({{QStringLiteral("Main"), QStringLiteral("text"), {}, {}, {}},
            {englishRaw, QStringLiteral("raw"), {}, {}, {}}});
    });
    auto foreignPage = openPage(foreign);
    foreignPage->persistVersions(true);
    stored.clear();
    for (const auto& v : foreign->persistedVersions())
        stored << v.label;
    EXPECT_EQ(stored, (QStringList {"Main", englishRaw}));

    // A meeting's speakers tab is one in the language it was built in, and in
    // the next one the page follows; the literal "Speakers" counts in every language.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    auto meeting = makeRecord(QStringLiteral("m"), [](TranscriptionRecord& r) {
        r.setIsMeetingMode(true);
        r.setMeetingSegmentsData(segmentsJson(abaSegments()));
    });
    // Opened in English and then switched to German while open, so the selected tab's caption
    // changes under the page and the test can see that the tab keeps its kind.
    auto meetingPage = openPage(meeting);
    EXPECT_TRUE(meetingPage->isSpeakersTab());
    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    EXPECT_TRUE(meetingPage->isSpeakersTab());
    EXPECT_EQ(meetingPage->selectedLabel(), t("detail.bySpeakers"));
}

// Takes the alert through its three answers, first through resolveUnsavedAlert and then through a
// real button, and ends with a meeting, where the same steps raise no alert.
TEST_F(RecordDetailViewTest, UnsavedChangesAlertSavesDiscardsOrCancels)
{
    auto record
        = makeRecord(QStringLiteral("Original"), [](TranscriptionRecord& r) { r.setRawText(QStringLiteral("raw")); });
    auto page = openPage(record);
    page->show();
    page->setEditedText(QStringLiteral("Changed"));
    // The switch is held back, not carried out: the wanted tab is remembered as pending and the
    // selection stays at 0 until the alert is answered.
    page->switchToVersion(1);
    EXPECT_TRUE(page->isShowingUnsavedAlert());
    EXPECT_EQ(page->pendingVersionSwitch(), std::optional<int>(1));
    EXPECT_EQ(page->selectedVersionIndex(), 0);

    page->resolveUnsavedAlert(RecordDetailView::UnsavedChoice::cancel);
    EXPECT_EQ(page->selectedVersionIndex(), 0);
    // Cancel drops the pending switch but not the edit, so the next attempt to switch has to ask
    // again.
    EXPECT_EQ(page->editedText(), "Changed");
    EXPECT_FALSE(page->pendingVersionSwitch());

    page->switchToVersion(1);
    page->resolveUnsavedAlert(RecordDetailView::UnsavedChoice::discard);
    EXPECT_EQ(page->selectedVersionIndex(), 1);
    // Discard puts the record's text back into the main buffer and then lets the pending switch
    // happen, which loads the raw tab's text into the version buffer.
    EXPECT_EQ(page->editedText(), "Original");
    EXPECT_EQ(page->editedVersionText(), "raw");

    // Through the alert's own Save button.
    page->setEditedVersionText(QStringLiteral("raw edited"));
    page->switchToVersion(0);
    // The alert's widget is looked up only after pending events have run; the tests that use the
    // real message box do this before they search for it.
    spin();
    auto* alert = page->findChild<QMessageBox*>(QStringLiteral("unsavedAlert"));
    ASSERT_TRUE(alert);
    QAbstractButton* save = nullptr;
    // The button is found by its translated caption, because the order in which the box lists or
    // places its buttons is not something to rely on.
    for (QAbstractButton* b : alert->buttons())
        if (b->text() == t("common.save"))
            save = b;
    ASSERT_TRUE(save);
    save->click();
    EXPECT_EQ(page->selectedVersionIndex(), 0);
    // Save writes the edit into the tab it was made on, then completes the pending switch, so both
    // the raw tab's text and the selection have changed.
    EXPECT_EQ(page->versions()[1].text, "raw edited");
    EXPECT_FALSE(page->isShowingUnsavedAlert());

    // A meeting never asks.
    auto meeting = makeRecord(QStringLiteral("m"), [](TranscriptionRecord& r) { r.setIsMeetingMode(true); });
    auto meetingPage = openPage(meeting);
    meetingPage->setEditedText(QStringLiteral("whatever"));
    // The buffer differs from the record's text exactly as it did for the dictation above, yet the
    // switch goes through at once.
    meetingPage->switchToVersion(1);
    EXPECT_FALSE(meetingPage->isShowingUnsavedAlert());
    EXPECT_EQ(meetingPage->selectedVersionIndex(), 1);
}

// Lays dialog buttons out in the order a desktop's platform theme asks for,
// while it is the application's style; the style before it comes back after.
class DialogButtonOrder {
public:
    explicit DialogButtonOrder(QDialogButtonBox::ButtonLayout layout)
    {
        // A new base style is created by name instead of wrapping the running one, because
        // setStyle deletes the style it replaces and a wrapper would be left with a dead base. The
        // proxy owns its base, and the application owns the proxy.
        QApplication::setStyle(new Style(QStyleFactory::create(m_styleName), layout));
    }
    ~DialogButtonOrder()
    {
        // Replacing the style also deletes the proxy set by the constructor. Changing styles may
        // alter the application's palette, so the saved one is put back afterwards, not before.
        QApplication::setStyle(QStyleFactory::create(m_styleName));
        QApplication::setPalette(m_palette);
    }
    // A copy would restore the style a second time, possibly while the other object's order is
    // still meant to apply.
    DialogButtonOrder(const DialogButtonOrder&) = delete;
    DialogButtonOrder& operator=(const DialogButtonOrder&) = delete;

private:
    class Style : public QProxyStyle {
    public:
        Style(QStyle* base, QDialogButtonBox::ButtonLayout layout)
            : QProxyStyle(base)
            , m_layout(layout)
        {
        }
        int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
            QStyleHintReturn* returnData) const override
        {
            // Answers this one question itself and passes the others to the base style, so the
            // dialogs keep their usual look and sizes and differ in button order alone.
            if (hint == SH_DialogButtonLayout)
                return m_layout;
            return QProxyStyle::styleHint(hint, option, widget, returnData);
        }

    private:
        QDialogButtonBox::ButtonLayout m_layout;
    };

    // Both initialisers run before the constructor's body, so they capture the style and palette
    // in force before the proxy is installed. Moving them into the body after setStyle would save
    // the wrong ones.
    QString m_styleName = QApplication::style()->name();
    QPalette m_palette = QApplication::palette();
};

// Return on the unsaved-changes question keeps the edit, whatever order the
// desktop puts the buttons in: in the GNOME family's (GNOME, Cinnamon, MATE,
// Xfce) Discard comes first, where it must not become the default.
TEST_F(RecordDetailViewTest, ReturnOnTheUnsavedChangesAlertSavesInEveryButtonOrder)
{
    const struct {
        const char* name;
        QDialogButtonBox::ButtonLayout layout;
    } orders[] = {{"Windows", QDialogButtonBox::WinLayout}, {"macOS", QDialogButtonBox::MacLayout},
        {"KDE", QDialogButtonBox::KdeLayout}, {"GNOME", QDialogButtonBox::GnomeLayout}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        // Declared before the page, so on an early return from a failed assertion the page and its
        // alert are destroyed first and the style is put back after them.
        DialogButtonOrder buttonOrder(order.layout);
        auto record = makeRecord(
            QStringLiteral("Original"), [](TranscriptionRecord& r) { r.setRawText(QStringLiteral("raw")); });
        auto page = openPage(record);
        page->show();
        page->setEditedText(QStringLiteral("Changed"));
        page->switchToVersion(1);
        spin();
        auto* alert = page->findChild<QMessageBox*>(QStringLiteral("unsavedAlert"));
        ASSERT_TRUE(alert);
        ASSERT_TRUE(alert->isVisible());
        QAbstractButton* save = nullptr;
        QAbstractButton* discard = nullptr;
        for (QAbstractButton* b : alert->buttons()) {
            if (b->text() == t("common.save"))
                save = b;
            if (b->text() == t("detail.unsavedChanges.discard"))
                discard = b;
        }
        ASSERT_TRUE(save && discard);
        // Proves that the chosen layout reached the dialog. If the style were ignored, the GNOME
        // row would repeat another order and its check of the default button would prove little.
        if (order.layout == QDialogButtonBox::GnomeLayout) {
            ASSERT_LT(discard->x(), save->x()) << "the GNOME order puts Discard first";
        }
        EXPECT_TRUE(static_cast<QPushButton*>(save)->isDefault());

        // The key goes to the alert as a whole, not to a button, so it is the default button that
        // decides. The expected result is that of Save: the record holds the edit and the pending
        // switch to tab 1 is done.
        QTest::keyClick(alert, Qt::Key_Return);
        spin();
        EXPECT_FALSE(page->isShowingUnsavedAlert());
        EXPECT_EQ(page->selectedVersionIndex(), 1);
        EXPECT_EQ(record->text(), QStringLiteral("Changed"));
        // The page goes while this round's style is still installed, and its pending events run
        // out before the next round changes the style again.
        page.reset();
        spin();
    }
}

// The question names the road that takes the page away: another page or a
// version tab (the switch), the quit and the sign-out, which ask every page
// through the guards.
TEST_F(RecordDetailViewTest, TheUnsavedChangesQuestionNamesWhatTakesThePageAway)
{
    auto record
        = makeRecord(QStringLiteral("Original"), [](TranscriptionRecord& r) { r.setRawText(QStringLiteral("raw")); });
    auto page = openPage(record);
    page->show();
    page->setEditedText(QStringLiteral("Changed"));
    // A missing alert turns into a readable text, so the comparison fails with "(no question)"
    // instead of the test reading through a null pointer.
    const auto question = [&]() -> QString {
        spin();
        auto* alert = page->findChild<QMessageBox*>(QStringLiteral("unsavedAlert"));
        return alert ? alert->informativeText() : QStringLiteral("(no question)");
    };
    // The first road calls the page directly; the other two reach it through the guard without
    // naming it, so they also show that an open page takes part in those questions. The
    // continuations are empty because each question is cancelled.
    const struct {
        const char* road;
        std::function<void()> ask;
        const char* expected;
    } cases[] = {
        {"another page", [&] { page->confirmLeave([] {}); }, "Save your changes to this text before switching?"},
        {"quit", [] { PageLeaveGuard::confirmLeavingAll(PageLeaveGuard::Road::quitting, [] {}); },
            "Save your changes to this text before quitting?"},
        {"sign-out", [] { PageLeaveGuard::confirmLeavingAll(PageLeaveGuard::Road::signingOut, [] {}); },
            "Save your changes to this text before signing out?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        c.ask();
        EXPECT_EQ(question(), QString::fromUtf8(c.expected));
        // Cancelling keeps the edit, so the page is still unsaved and the next road finds
        // something to ask about.
        page->resolveUnsavedAlert(RecordDetailView::UnsavedChoice::cancel);
    }
    // After a cancelled quit, a version tab's switch asks about switching again.
    PageLeaveGuard::confirmLeavingAll(PageLeaveGuard::Road::quitting, [] {});
    page->resolveUnsavedAlert(RecordDetailView::UnsavedChoice::cancel);
    page->switchToVersion(1);
    EXPECT_EQ(question(), t("detail.unsavedChanges.message"));
    page->resolveUnsavedAlert(RecordDetailView::UnsavedChoice::cancel);
}

// A recording waiting for its transcription says it is being transcribed only
// while an attempt runs; otherwise that it waits, and why: offline, the
// service out of reach after a failed attempt, or its turn not come yet. The
// page follows the network and the attempts as they come and go.
TEST_F(RecordDetailViewTest, AWaitingRecordingSaysItIsTranscribedOnlyWhileAnAttemptRuns)
{
    // The monitor is shared by the whole process. The test sets its state by hand, starts from
    // online before the page opens, and returns to online at the end so that later tests do not
    // begin offline.
    auto& network = NetworkMonitorService::shared();
    const QString audio = QStringLiteral("AUDIO-1");
    // The record has no text yet and names its audio. The same id is used further down to announce
    // an attempt, which is how the page can tell that the attempt concerns its record.
    auto record = makeRecord(QString(), [&](TranscriptionRecord& r) {
        r.setStatus(QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        r.setPendingAudioId(audio);
    });
    network.applyReachability(NetworkMonitorService::Reachability::Online);
    auto page = openPage(record);
    // Reads the first text in the banner after pending events have run, since the page updates its
    // widgets in response to changes. An absent or empty banner gives a text that no key matches.
    const auto status = [&]() -> QString {
        spin();
        auto* banner = page->findChild<QWidget*>(QStringLiteral("statusBanner"));
        const auto texts = banner ? banner->findChildren<DSText*>() : QList<DSText*>();
        return texts.isEmpty() ? QStringLiteral("(no status)") : texts.front()->text();
    };
    // The rows show which reason wins. A running attempt comes before the failures; without one,
    // being offline comes before them too, as with 3 failures offline. Online, one failure or more
    // means the service is out of reach, and none means the recording waits its turn.
    const struct {
        const char* name;
        bool online;
        qint64 failedAttempts;
        bool attemptRuns;
        const char* key;
    } cases[] = {
        {"not tried yet", true, 0, false, "detail.waitingInQueue"},
        {"attempt runs", true, 0, true, "detail.transcribingStatus"},
        {"service out of reach, retrying", true, 1, false, "detail.waitingForService"},
        {"a retry runs", true, 1, true, "detail.transcribingStatus"},
        {"offline", false, 0, false, "detail.waitingForTranscription"},
        {"offline after a failure", false, 3, false, "detail.waitingForTranscription"},
        {"back online", true, 3, false, "detail.waitingForService"},
    };
    // One page lives through all the rows, so each row also tests the change from the one before,
    // such as the network coming back with 3 failures still on the record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.applyReachability(
            c.online ? NetworkMonitorService::Reachability::Online : NetworkMonitorService::Reachability::Disconnected);
        record->setRetryCount(c.failedAttempts);
        // The attempt counts as running for as long as this object exists: emplace starts it and
        // reset ends it. The optional lets a row go without one.
        std::optional<PendingTranscriptionAttempts::Running> running;
        if (c.attemptRuns)
            running.emplace(audio);
        EXPECT_EQ(status(), t(c.key));
        running.reset();
        // Checked in the rows without an attempt as well, where it holds trivially; in the others
        // it shows that the page drops the text as soon as the attempt is over.
        EXPECT_NE(status(), t("detail.transcribingStatus")) << "the attempt has ended";
    }
    network.applyReachability(NetworkMonitorService::Reachability::Online);
}

// The page compares its buffer with the text the record had before the change. Equal or empty
// means the user has nothing to lose and the buffer follows; anything else is an edit and stays,
// except while recording.
TEST_F(RecordDetailViewTest, EditorFollowsTheRecordUnlessTheUserDiverged)
{
    auto record = makeRecord(QStringLiteral("first"));
    auto page = openPage(record);
    page->show();
    page->refreshNow();
    auto* editor = page->findChild<QPlainTextEdit*>(QStringLiteral("mainEditor"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->toPlainText(), "first");

    record->setText(QStringLiteral("second")); // buffer equal to the old text: follows
    spin();
    EXPECT_EQ(page->editedText(), "second");
    EXPECT_EQ(editor->toPlainText(), "second");

    // Set on the widget, not through setEditedText, so this also checks that typing reaches the
    // page's buffer, and with it the row that offers to save.
    editor->setPlainText(QStringLiteral("my edit")); // diverged: kept
    record->setText(QStringLiteral("third"));
    spin();
    EXPECT_EQ(page->editedText(), "my edit");
    auto* row = page->findChild<QWidget*>(QStringLiteral("editRow"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());

    editor->clear(); // cleared: replaced
    record->setText(QStringLiteral("fourth"));
    spin();
    EXPECT_EQ(page->editedText(), "fourth");

    page->setEditedText(QStringLiteral("diverged again"));
    // The status changes before the text arrives, so the new words meet a page that is already
    // recording. There the diverged buffer is replaced, the editor is locked and the edit row is
    // hidden.
    record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusRecording));
    record->setText(QStringLiteral("live words"));
    spin();
    EXPECT_EQ(page->editedText(), "live words"); // while recording it always follows
    EXPECT_FALSE(editor->isEnabled());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("editRow"))->isVisible());
}

// A request for another transcription marks the page as busy. The test looks at what ends that
// state, a failed status or a notice with exactly the right id, and at what becomes of the user's
// edit meanwhile.
TEST_F(RecordDetailViewTest, StatusChangesAndRecoveryNotificationsRefreshThePage)
{
    const QString audio = newAudioId();
    // The audio has to exist on disk and be named by the record, because a request for a recording
    // without audio is not posted at all.
    writeAudio(audio, QByteArray(3200, '\1'));
    auto record
        = makeRecord(QStringLiteral("before"), [&audio](TranscriptionRecord& r) { r.setAudioRetainedId(audio); });
    auto page = openPage(record);
    std::vector<QVariantMap> posted;
    // The observer collects the request's contents and is removed right after the first one. The
    // second request below is therefore not recorded, and the list keeps its single entry.
    const auto token
        = NotificationCenter::shared().observe(PendingTranscriptionManager::retranscribeRequestNotification, nullptr,
            [&posted](const Notification& n) { posted.push_back(n.userInfo); });
    page->confirmRetranscribe(QStringLiteral("auto"), false);
    NotificationCenter::shared().removeObserver(token);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].value("pendingAudioId").toString(), audio);
    // The key must be present and yet hold no string: "auto" is turned into a null language rather
    // than passed on as a word.
    EXPECT_TRUE(posted[0].contains("language"));
    EXPECT_NE(posted[0].value("language").typeId(), QMetaType::QString); // null: automatic detection
    EXPECT_TRUE(page->isDiarizing());

    page->setEditedText(QStringLiteral("unsaved"));
    record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    EXPECT_TRUE(page->isDiarizing());
    EXPECT_EQ(page->editedText(), "unsaved"); // the user's edit stays
    // Pending is a normal step on the way and keeps the page busy; failure is an end and releases
    // it.
    record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusTranscriptionFailed));
    EXPECT_FALSE(page->isDiarizing());
    // The buffer equals the record's text again, so it no longer counts as an edit. Otherwise the
    // recovered text below would be held back to protect it.
    page->setEditedText(QStringLiteral("before")); // taken back

    page->confirmRetranscribe(QStringLiteral("de"), false);
    ASSERT_TRUE(page->isDiarizing());
    record->setText(QStringLiteral("recovered"));
    record->setSpeakerNames({{"A", "Anna"}});
    const QString upper = SyncManagerProtocol::itemIdentifier(record->id());
    // Four notices the page must ignore: no id, the right id in lower case, the right id as a
    // QUuid instead of a string, and the id of something else. The comparison is of exact strings.
    for (const QVariantMap& info : {QVariantMap {}, QVariantMap {{"recordId", upper.toLower()}},
             QVariantMap {{"recordId", QVariant::fromValue(record->id())}}, QVariantMap {{"recordId", newAudioId()}}}) {
        NotificationCenter::shared().post(PendingTranscriptionManager::recordRecoveredNotification, info);
        EXPECT_TRUE(page->isDiarizing());
    }
    // Only the identifier as SyncManagerProtocol writes it is accepted. It ends the busy state and
    // makes the page load the recovered text and the speaker names from the record.
    NotificationCenter::shared().post(PendingTranscriptionManager::recordRecoveredNotification, {{"recordId", upper}});
    EXPECT_FALSE(page->isDiarizing());
    EXPECT_EQ(page->editedText(), "recovered");
    EXPECT_EQ(page->localSpeakerNames().value("A"), "Anna");
}

// After a re-transcription the first transcript stays on its own tab: each
// tab shows and edits its own version's text, and saving the record's text
// writes only the tab that holds it.
TEST_F(RecordDetailViewTest, ARetranscriptionKeepsEveryTranscriptOnItsOwnTab)
{
    auto record = makeRecord(QStringLiteral("first words"));
    auto page = openPage(record);
    page->show();
    settle(*page);

    // The page is open and unedited when the result arrives, so it has to build both tabs from the
    // notice alone, without being opened again.
    arriveRetranscription(context(), *record, QStringLiteral("second words"));
    settle(*page);
    ASSERT_EQ(labels(*page), (QStringList {QStringLiteral("Original"), QStringLiteral("Re-transcribed")}));
    for (const auto& [tab, text] : {std::pair {0, "first words"}, std::pair {1, "second words"}}) {
        page->switchToVersion(tab);
        settle(*page);
        SCOPED_TRACE(tab);
        EXPECT_EQ(page->selectedVersionIndex(), tab);
        EXPECT_EQ(page->currentText(), QString::fromLatin1(text));
        ASSERT_TRUE(shownEditor(*page));
        EXPECT_EQ(shownEditor(*page)->toPlainText(), QString::fromLatin1(text));
        // Looking at a tab is not an edit: each tab's buffer is measured against its own version,
        // not against the record's text, which differs from the first tab's.
        EXPECT_FALSE(page->hasUnsavedEdits());
    }

    // The record's text is saved on its own tab; the first transcript stays.
    shownEditor(*page)->setPlainText(QStringLiteral("second words, edited"));
    // The loop ended on tab 1, which holds the record's text, so saveText is the right call here.
    // The stored list must change in that one place.
    page->saveText();
    EXPECT_EQ(record->text(), "second words, edited");
    EXPECT_EQ(storedTexts(*record), (QStringList {"first words", "second words, edited"}));

    // The first tab edits its own version, never the record's text.
    page->switchToVersion(0);
    settle(*page);
    shownEditor(*page)->setPlainText(QStringLiteral("first words, kept"));
    // Tab 0 is an ordinary version in this record, because the record's text sits on tab 1.
    // saveVersionText therefore writes it, unlike in a list whose first tab is the main text.
    page->saveVersionText();
    EXPECT_EQ(record->text(), "second words, edited");
    EXPECT_EQ(storedTexts(*record), (QStringList {"first words, kept", "second words, edited"}));

    // Another re-transcription adds its own tab; the page stays where it was.
    arriveRetranscription(context(), *record, QStringLiteral("third words"));
    settle(*page);
    EXPECT_EQ(storedTexts(*record), (QStringList {"first words, kept", "second words, edited", "third words"}));
    // The new version is added at the end, so the selected index still points to the same
    // transcript and no reselection is needed.
    EXPECT_EQ(page->selectedVersionIndex(), 0);
    EXPECT_EQ(page->currentText(), "first words, kept");

    // A page opened now shows the record's text first; the others are a click away.
    auto again = openPage(record);
    again->show();
    settle(*again);
    // The opening tab is chosen by its text, not by position: the record's text is the third
    // version now, hence index 2.
    EXPECT_EQ(again->selectedVersionIndex(), 2);
    EXPECT_EQ(again->currentText(), "third words");
    again->switchToVersion(0);
    EXPECT_EQ(again->currentText(), "first words, kept");
}

// A re-transcription's result that arrives while the user types keeps the
// edit where it was made: the same tab, the same editor text, the keyboard
// in it. Saving then stores the edit on that tab and keeps the new text.
TEST_F(RecordDetailViewTest, ARetranscriptionArrivingDuringAnEditKeepsTheEditAndTheTab)
{
    struct Case {
        const char* name;
        std::function<void(TranscriptionRecord&)> configure;
        int tab;
        QString edited;
        // The stored versions once the edit is saved.
        QStringList stored;
    };
    // In the first row the edited text turns from the record's text into the kept "Original" while
    // the user types. In the second, the new version goes between v1 and the raw tab, behind the
    // edited one. In both, the saved list must hold the edit and the new text side by side.
    const std::vector<Case> cases {
        {"the text of a record without versions", {}, 0, QStringLiteral("first words and mine"),
            {"first words and mine", "second words"}},
        {"an AI version beside a raw tab",
            [](TranscriptionRecord& r) {
                r.setRawText(QStringLiteral("raw words"));
                r.saveVersions({{QStringLiteral("Main"), QStringLiteral("first words"), {}, {}, {}},
                    {QStringLiteral("v1: Polish"), QStringLiteral("polished"), QStringLiteral("Polish it"), {}, {}}});
            },
            1, QStringLiteral("polished and mine"), {"first words", "polished and mine", "second words"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeRecord(QStringLiteral("first words"), c.configure);
        auto page = openPage(record);
        page->show();
        page->activateWindow();
        // A widget can have the keyboard focus only in an active window, so without this wait the
        // focus check further down could fail for reasons outside the page.
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
        settle(*page);
        page->switchToVersion(c.tab);
        settle(*page);
        QPlainTextEdit* editor = shownEditor(*page);
        ASSERT_TRUE(editor);
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        // Real key presses at the end of the text leave the cursor after the last character, which
        // gives the later check a position to compare: the length of the edited text.
        QTest::keyClicks(editor, QStringLiteral(" and mine"));
        ASSERT_EQ(page->currentText(), c.edited);

        arriveRetranscription(context(), *record, QStringLiteral("second words"));
        settle(*page);
        EXPECT_EQ(record->text(), "second words");
        EXPECT_EQ(page->selectedVersionIndex(), c.tab) << "the tab being edited stays selected";
        EXPECT_EQ(page->currentText(), c.edited);
        EXPECT_TRUE(page->hasUnsavedEdits());
        // Looked up again because the edited text may have moved from the record's text to a
        // version, and the page has a separate editor for each.
        editor = shownEditor(*page);
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->toPlainText(), c.edited);
        EXPECT_TRUE(editor->hasFocus()) << "typing goes on where it was";
        EXPECT_EQ(editor->textCursor().position(), c.edited.size());

        auto* save = page->findChild<QAbstractButton*>(QStringLiteral("saveButton"));
        ASSERT_TRUE(save && save->isVisible());
        // The button is used rather than one of the two save methods, since choosing the method
        // that suits the selected tab is the page's task. A wrong choice would overwrite the new
        // text, which the next checks would show.
        save->click();
        EXPECT_FALSE(page->hasUnsavedEdits());
        EXPECT_EQ(record->text(), "second words");
        EXPECT_EQ(storedTexts(*record), c.stored);
    }
}

// Opening a page must not count as an edit, or each look at a meeting would send it to be uploaded
// again. Renaming a speaker, in contrast, is stored without a separate save.
TEST_F(RecordDetailViewTest, OpeningAMeetingWritesNothingAndRenamesWriteAtOnce)
{
    const QDateTime synced(QDate(2026, 11, 30), QTime(11, 0), Qt::UTC);
    auto record = makeRecord(QStringLiteral("m"), [&synced](TranscriptionRecord& r) {
        r.setIsMeetingMode(true);
        r.setMeetingSegmentsData(segmentsJson(abaSegments()));
        r.setSpeakerNames({{"A", "Anna"}});
        r.setUpdatedAt(synced);
        r.setSyncedAt(synced);
    });
    // An hour passes before the page opens, so a write made on opening would show as a changed
    // edit stamp.
    clock.setWallNow(clock.wallNow().addSecs(3600));
    auto page = openPage(record);
    settle(*page);
    EXPECT_EQ(page->localSpeakerNames(), (QMap<QString, QString> {{"A", "Anna"}}));
    EXPECT_EQ(record->updatedAt(), synced);
    EXPECT_EQ(record->syncedAt(), synced);
    EXPECT_FALSE(context().hasChanges());

    // One call must do everything a saved edit does: store the names, stamp the present time,
    // clear the sync stamp and save the context.
    page->setLocalSpeakerNames({{"A", "Anna"}, {"B", "Ben"}});
    EXPECT_EQ(record->speakerNames().value("B"), "Ben");
    EXPECT_EQ(record->updatedAt(), clock.wallNow());
    EXPECT_FALSE(record->syncedAt());
    EXPECT_FALSE(context().hasChanges()); // saved
}

// Every tab of a meeting scrolls with the design system's indicator, and the
// conversation's first card lies whole inside its view at rest.
TEST_F(RecordDetailViewTest, MeetingTabsScrollWithTheIndicatorAndShowTheFirstCardWhole)
{
    // Forty turns alternating between two speakers, so neighbours do not join and the conversation
    // is longer than its view. The times are padded to two digits: turn 7 runs from 0:07 to 0:08.
    std::vector<MeetingSegment> segments;
    for (int i = 0; i < 40; ++i)
        segments.push_back({i % 2 ? QStringLiteral("B") : QStringLiteral("A"), QStringLiteral("Speaker"),
            QStringLiteral("A long enough turn of the conversation to need a few lines of text in its card."),
            double(i), double(i + 1), QStringLiteral("0:%1").arg(i, 2, 10, QLatin1Char('0')),
            QStringLiteral("0:%1").arg(i + 1, 2, 10, QLatin1Char('0'))});
    auto record = makeRecord(QStringLiteral("m"), [&segments](TranscriptionRecord& r) {
        r.setIsMeetingMode(true);
        r.setMeetingSegmentsData(segmentsJson(segments));
        r.setMeetingSummary(QStringLiteral("## Sum\n") + QStringLiteral("- point\n").repeated(60));
        r.setMeetingActionItems(QStringLiteral("- do\n").repeated(60));
    });
    auto page = openPage(record);
    page->show();
    const int tabs = int(labels(*page).size());
    // Speakers, summary, action items and plain text. A missing tab would otherwise make the loop
    // pass without having looked at it.
    ASSERT_EQ(tabs, 4);
    for (int i = 0; i < tabs; ++i) {
        page->switchToVersion(i);
        settle(*page);
        EXPECT_EQ(scrollBarsWithArrows(page.get()), QStringList()) << "tab " << i;
    }

    // The loop ended on the last tab, so the page goes back to the conversation before its
    // geometry is measured.
    page->switchToVersion(0);
    settle(*page);
    auto* speakers = page->findChild<MeetingSpeakersView*>();
    ASSERT_TRUE(speakers);
    QTextEdit* conversation = speakers->conversation();
    // A condition for the checks below: if everything fitted into the view, the first card would
    // lie inside it whatever the scroll position.
    ASSERT_GT(conversation->verticalScrollBar()->maximum(), 0) << "long enough to scroll";
    EXPECT_EQ(conversation->verticalScrollBar()->value(), 0);
    const QRectF first = speakers->cardRect(0);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(QRectF(conversation->viewport()->rect()).contains(first))
        << first.top() << " .. " << first.bottom() << " in " << conversation->viewport()->height();
    // Nothing above the conversation cuts into it: the view shows its top.
    EXPECT_GE(conversation->mapTo(page.get(), QPoint(0, 0)).y(), 0);
}

// A speaker's text with line breaks (of every kind) stays inside its card:
// every line of the conversation lies within a card, and the breaks are kept.
TEST_F(RecordDetailViewTest, LineBreaksInASpeakersTextStayInItsCard)
{
    // Covers the four kinds of break: a line feed, the pair of carriage return and line feed, a
    // lone carriage return, and the Unicode paragraph separator, which QTextDocument would take as
    // the start of a new block.
    const std::vector<MeetingSegment> segments {
        {QStringLiteral("A"), QStringLiteral("Speaker 1"), QStringLiteral("first line\nsecond line"), 0, 1,
            QStringLiteral("0:00"), QStringLiteral("0:01")},
        {QStringLiteral("B"), QStringLiteral("Speaker 2"), QStringLiteral("reply\r\nmore\rstill\u2029end"), 1, 2,
            QStringLiteral("0:01"), QStringLiteral("0:02")},
    };
    auto record = makeRecord(QStringLiteral("m"), [&segments](TranscriptionRecord& r) {
        r.setIsMeetingMode(true);
        r.setMeetingSegmentsData(segmentsJson(segments));
    });
    auto page = openPage(record);
    page->show();
    page->switchToVersion(0);
    settle(*page);
    auto* speakers = page->findChild<MeetingSpeakersView*>();
    ASSERT_TRUE(speakers);
    QTextEdit* conversation = speakers->conversation();
    const QTextDocument* doc = conversation->document();
    // Two cards with two blocks each. If the breaks opened new blocks there would be 8, as the
    // first text has one break and the second has three, counting the pair as one.
    EXPECT_EQ(doc->blockCount(), 4) << "a name-and-time block and a text block per card";
    // Line positions are in document coordinates, while cardRect answers in those of the viewport.
    // Subtracting the scroll offset brings the two together.
    const QPointF scroll(conversation->horizontalScrollBar()->value(), conversation->verticalScrollBar()->value());
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        ASSERT_TRUE(layout);
        // Goes through the lines as laid out, so lines made by wrapping are checked too, not just
        // those made by the breaks in the text.
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QRectF line
                = layout->lineAt(i).naturalTextRect().translated(layout->position()).translated(-scroll);
            bool inCard = false;
            for (int card = 0; card < 2; ++card)
                inCard = inCard || speakers->cardRect(card).contains(line);
            EXPECT_TRUE(inCard) << "line " << i << " of block " << block.blockNumber() << " ("
                                << block.text().toStdString() << ") is outside every card";
        }
    }
    EXPECT_TRUE(doc->toPlainText().contains(QStringLiteral("first line\nsecond line")));
    // The different breaks all come back as a plain line feed, and the pair comes back as one, not
    // as an empty line in between.
    EXPECT_TRUE(doc->toPlainText().contains(QStringLiteral("reply\nmore\nstill\nend")));
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    // Saves a picture of the page in both appearances for looking at. The test itself checks only
    // that the files could be written.
    for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        spin();
        EXPECT_TRUE(page->grab().save(folder + QStringLiteral("/record-detail-speaker-line-breaks-")
            + (Appearance::isDark(appearance) ? QStringLiteral("dark") : QStringLiteral("light")) + QStringLiteral(".png")));
    }
    // The appearance is shared by the application, so the forced one is taken back before the next
    // test.
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

// Copying from the speakers tab builds the text from the segments, not from the record's text;
// other tabs put names in place of the speaker labels. The test also covers the "copied" mark and
// the mail link.
TEST_F(RecordDetailViewTest, CopyTextUsesSpeakerBlocksAndStoredNames)
{
    auto record
        = makeRecord(QStringLiteral("[Speaker 1 00:00] Hello there [Speaker 2 00:02] Hi"), [](TranscriptionRecord& r) {
              r.setIsMeetingMode(true);
              r.setMeetingSegmentsData(segmentsJson(abaSegments()));
              r.setSpeakerNames({{"A", "Anna"}});
          });
    auto page = openPage(record);
    // The first two turns of A join into one block from 00:00 to 00:02, and the last stays
    // separate because B speaks in between. B has no stored name, so its label from the segments
    // is used.
    EXPECT_EQ(page->textForCopy(),
        QStringLiteral("[Anna 00:00 \u2013 00:02]\nHello there\n\n"
                       "[Speaker 2 00:02 \u2013 00:03]\nHi\n\n"
                       "[Anna 00:03 \u2013 00:04]\nBye"));
    // Stored names change elsewhere: the speakers tab keeps the page's names,
    // other tabs use the stored ones.
    record->setSpeakerNames({{"A", "Alice"}, {"B", "Bob"}});
    EXPECT_TRUE(page->textForCopy().startsWith("[Anna 00:00"));
    // The page has a name of its own for A and keeps it, but none for B, so the newly stored "Bob"
    // fills that gap.
    EXPECT_TRUE(page->textForCopy().contains("[Bob 00:02"));
    page->switchToVersion(1); // Plain
    // Labels are matched to names through the segments: "Speaker 1" belongs to A and "Speaker 2"
    // to B. The rest of each bracket is left alone.
    EXPECT_EQ(page->applySpeakerNames(QStringLiteral("[Speaker 1 x] [Speaker 2 y]")), "[Alice x] [Bob y]");

    page->copyText();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page->textForCopy());
    EXPECT_TRUE(page->isCopied());
    // The copies happen at 0 and 1000 ms, and the check at 1600 ms. The first copy's reset has run
    // by then and clears the mark, although the second copy is just 600 ms old.
    clock.advance(std::chrono::milliseconds(1000));
    page->copyText();
    clock.advance(std::chrono::milliseconds(600)); // the first reset clears it
    EXPECT_FALSE(page->isCopied());

    const QString mail = page->shareMailtoUrl();
    EXPECT_TRUE(mail.startsWith("mailto:?subject="));
    // The text has blanks and line breaks in it, which a link cannot carry as they are, so their
    // absence shows that they were encoded.
    EXPECT_FALSE(mail.contains(' '));
    EXPECT_FALSE(mail.contains('\n'));
}

// The page watches the store, not the button that deletes: removing another record leaves it
// alone, and removing its own makes it let go and leave.
TEST_F(RecordDetailViewTest, PageClosesWhenItsRecordIsDeletedAnywhere)
{
    auto record = makeRecord(QStringLiteral("to delete"),
        [](TranscriptionRecord& r) { r.setSyncedAt(QDateTime(QDate(2026, 11, 30), QTime(11, 0), Qt::UTC)); });
    auto other = makeRecord(QStringLiteral("stays"));
    auto page = openPage(record);
    QSignalSpy back(page.get(), &RecordDetailView::backRequested);
    QSignalSpy deleted(page.get(), &RecordDetailView::recordDeleted);

    context().remove(other);
    context().save();
    EXPECT_EQ(deleted.count(), 0);

    // Deletion elsewhere (the list, sync): the page drops the record and leaves.
    context().remove(record);
    context().save();
    // Checked before events run: the record is let go during the save itself, while the signals
    // come later. In between, the page has to manage without a record.
    EXPECT_FALSE(page->record()); // dropped at once
    spin();
    EXPECT_EQ(deleted.count(), 1);
    EXPECT_EQ(back.count(), 1);
    EXPECT_FALSE(page->record());
    // Calls that may still arrive before the owner has removed the page. They have to return
    // without a record to work on, and the text is then empty.
    page->refreshNow();
    page->copyText();
    page->saveText();
    page->initializeVersions();
    EXPECT_EQ(page->currentText(), QString());
}

// The page does not delete anything itself; it calls the handlers it was given. An error text
// keeps the page open and is shown, while an empty optional means success.
TEST_F(RecordDetailViewTest, DeletionGoesThroughTheSharedRoutine)
{
    auto record = makeRecord(QStringLiteral("text"));
    auto page = openPage(record);
    QSignalSpy back(page.get(), &RecordDetailView::backRequested);
    std::vector<std::shared_ptr<TranscriptionRecord>> recordCalls, audioCalls;
    // The handler captures this by reference, so clearing it later turns the same handler from
    // failing to succeeding.
    std::optional<QString> failure = QStringLiteral("Could not save");
    page->setDeleteHandlers(
        [&](const std::shared_ptr<TranscriptionRecord>& r) {
            recordCalls.push_back(r);
            if (failure)
                return failure;
            // The handler removes the record from the store, and it is this removal that makes the
            // page drop its record and ask to go back.
            context().remove(r);
            context().save();
            return std::optional<QString>();
        },
        [&](const std::shared_ptr<TranscriptionRecord>& r) {
            audioCalls.push_back(r);
            return std::optional<QString>();
        });
    page->deleteAudioOnly();
    ASSERT_EQ(audioCalls.size(), 1u);
    EXPECT_EQ(audioCalls[0], record);

    page->deleteRecord();
    EXPECT_EQ(page->actionError(), failure);
    EXPECT_TRUE(page->record());
    failure.reset();
    page->deleteRecord();
    // Two calls, one per attempt: after the failure the page still had its record and could try
    // again.
    EXPECT_EQ(recordCalls.size(), 2u);
    EXPECT_FALSE(page->record());
    spin();
    EXPECT_EQ(back.count(), 1);

    // The alert's Cancel changes nothing.
    auto kept = makeRecord(QStringLiteral("kept"));
    auto keptPage = openPage(kept);
    keptPage->setDeleteHandlers(
        [&](const auto& r) {
            recordCalls.push_back(r);
            return std::optional<QString>();
        },
        {});
    keptPage->show();
    keptPage->requestDeleteRecord();
    spin();
    auto* alert = keptPage->findChild<QMessageBox*>(QStringLiteral("deleteRecordAlert"));
    ASSERT_TRUE(alert);
    alert->button(QMessageBox::NoButton);
    for (QAbstractButton* b : alert->buttons())
        if (b->text() == t("common.cancel"))
            b->click();
    // Still the two calls from the first page, so opening the question and cancelling it did not
    // reach the handler.
    EXPECT_EQ(recordCalls.size(), 2u);
}

// The banner is held back once too many mismatches were counted within a period, and it goes for
// good for this record when the user picks a language.
TEST_F(RecordDetailViewTest, LanguageHintFollowsTheMismatchCapAndPrimaryLanguage)
{
    UserDefaults& defaults = UserDefaults::standard();
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
    auto record = makeRecord(QStringLiteral("Hola"), [](TranscriptionRecord& r) {
        r.setDetectedLanguageMismatch(true);
        r.setMismatchDetectedLanguage(QStringLiteral("es"));
    });
    auto page = openPage(record);
    // The rows sit on both sides of each limit. At 20 mismatches the banner is hidden 71 hours
    // into the period but shown after 73, when the period is over; with 19 it is still shown.
    // Without a start date there is no running period, so a count of 20 holds nothing back.
    struct Case {
        std::optional<int> hoursAgo;
        qint64 count;
        bool shows;
    } cases[] = {{71, 20, false}, {73, 20, true}, {71, 19, true}, {std::nullopt, 20, true}};
    for (const Case& c : cases) {
        if (c.hoursAgo)
            defaults.setValue(QStringLiteral("mismatchPeriodStartDate"), clock.wallNow().addSecs(-3600 * *c.hoursAgo));
        else
            defaults.remove(QStringLiteral("mismatchPeriodStartDate"));
        defaults.setValue(QStringLiteral("mismatchCountInPeriod"), c.count);
        EXPECT_EQ(page->showsLanguageMismatchBanner(), c.shows) << c.hoursAgo.value_or(-1) << " " << c.count;
    }
    // The counters live in shared defaults. Removing them also means that the banner's absence
    // below comes from the user's choice and not from the cap.
    defaults.remove(QStringLiteral("mismatchPeriodStartDate"));
    defaults.remove(QStringLiteral("mismatchCountInPeriod"));

    page->saveLanguagePicker(QStringLiteral("es"));
    EXPECT_EQ(UserSettings::shared().primaryLanguage(), "es");
    // The choice is written twice, to the user's settings and to the global key, and both are
    // checked. The record is marked as dismissed besides, so the hint does not hang on the
    // language setting alone.
    EXPECT_EQ(defaults.string(QStringLiteral("primaryLanguage")), std::optional<QString>("es"));
    EXPECT_TRUE(record->mismatchDismissed());
    EXPECT_FALSE(page->showsLanguageMismatchBanner());
    EXPECT_FALSE(page->mismatchStillRelevant());
    // Settings are shared by the process, so the language goes back to English for the tests that
    // follow.
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
}

// Names are compared without regard to letter case. The test covers which chips the row shows,
// what the search offers from the catalogue and when it offers to create a new tag.
TEST_F(RecordDetailViewTest, TagRowRules)
{
    TagManager::shared().setAllTags({std::make_shared<SimpleTag>("Work"), std::make_shared<SimpleTag>("Home")});
    auto record = makeRecord(QStringLiteral("t"), [](TranscriptionRecord& r) {
        r.setSourceApp(QStringLiteral("Notes"));
        // "notes" equals the source app's name apart from case, so the app gets no second chip of
        // its own. "Unknown" is in no catalogue and is not shown, though it stays on the record.
        r.setTagNames({"notes", "Unknown", "work"});
    });
    auto page = openPage(record);
    EXPECT_FALSE(page->showsSourceAppChip());
    EXPECT_EQ(page->visibleTagNames(), (QStringList {"notes", "work"}));

    // The search is trimmed and loses its leading "#" before it is used. "  wor " becomes "wor":
    // it matches Work, which is already on the record, so nothing can be picked, yet no tag is
    // called "wor", so one can be created. "#" leaves an empty search, which lists the remaining
    // tags and creates nothing.
    struct Case {
        QString search;
        QStringList pickable;
        bool canCreate;
    } cases[] = {
        // One tag per name: Work is on the record already (as work), in any
        // letter case and with or without its "#".
        {"", {"Home"}, false},
        {"  wor ", {}, true},
        {"WORK", {}, false},
        {"work", {}, false},
        {"#Work", {}, false},
        {"#ho", {"Home"}, true},
        {"HOME", {"Home"}, false},
        {"zzz", {}, true},
        {"#", {"Home"}, false},
    };
    for (const Case& c : cases) {
        page->setTagSearchText(c.search);
        QStringList names;
        for (const auto& tag : page->tagsToPickFromCatalog())
            names << tag->name();
        EXPECT_EQ(names, c.pickable) << c.search.toStdString();
        EXPECT_EQ(page->canCreateNewTagFromSearch(), c.canCreate) << c.search.toStdString();
    }
    page->setTagSearchText(QStringLiteral("Ho"));
    // Picking adds the tag after the existing ones, with the catalogue's spelling, and clears the
    // search so the next one starts empty.
    page->pickTag(QStringLiteral("Home"));
    EXPECT_EQ(record->tagNames().last(), "Home");
    EXPECT_TRUE(page->tagSearchText().isEmpty());
    page->removeTag(QStringLiteral("Home"));
    EXPECT_FALSE(record->tagNames().contains("Home"));
    TagManager::shared().setAllTags({});

    // This value of the source app gets no chip, though no tag repeats it; an ordinary app name
    // does, as the last check shows.
    auto external
        = makeRecord(QStringLiteral("t"), [](TranscriptionRecord& r) { r.setSourceApp(QStringLiteral("EXTERNAL")); });
    EXPECT_FALSE(openPage(external)->showsSourceAppChip());
    auto app
        = makeRecord(QStringLiteral("t"), [](TranscriptionRecord& r) { r.setSourceApp(QStringLiteral("Editor")); });
    EXPECT_TRUE(openPage(app)->showsSourceAppChip());
}

// The first part drives the sheet by itself, the second through the page. Its toggle decides
// whether the chosen language also becomes the primary one.
TEST_F(RecordDetailViewTest, RetranscribeSheetChoosesLanguageAndStoresItOnlyWhenAsked)
{
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
    std::vector<std::pair<QString, bool>> confirmed;
    int dismissed = 0;
    RetranscribeSheetContent sheet(
        QStringLiteral("auto"), QStringLiteral("en"), std::nullopt, [&] { ++dismissed; },
        [&](const QString& l, bool u) { confirmed.emplace_back(l, u); });
    EXPECT_EQ(sheet.selectedLanguage(), "auto");
    // The toggle is offered only for a choice that would change something: "auto" is no language
    // to store, and "en" is the primary language already. "de" is neither, and the toggle then
    // starts switched on.
    EXPECT_FALSE(sheet.shouldShowToggle());
    sheet.setSelectedLanguage(QStringLiteral("en"));
    EXPECT_FALSE(sheet.shouldShowToggle());
    sheet.setSelectedLanguage(QStringLiteral("de"));
    EXPECT_TRUE(sheet.shouldShowToggle());
    EXPECT_TRUE(sheet.updateSettings());
    sheet.setUpdateSettings(false);
    sheet.setSelectedLanguage(QStringLiteral("auto"));
    // isHidden is asked instead of isVisible because the sheet itself is not shown here; a child
    // of a hidden parent is never visible, whatever its own setting.
    EXPECT_TRUE(sheet.toggle()->isHidden());
    sheet.setSelectedLanguage(QStringLiteral("fr"));
    EXPECT_FALSE(sheet.toggle()->isHidden());
    EXPECT_FALSE(sheet.updateSettings()); // kept while hidden
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // The event is delivered directly and handled before the call returns, so neither a shown
    // window nor the keyboard focus is needed.
    QCoreApplication::sendEvent(&sheet, &enter);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0], (std::pair<QString, bool>("fr", false)));

    RetranscribeSheetContent second(
        QStringLiteral("de"), QStringLiteral("en"), std::nullopt, [&] { ++dismissed; },
        [&](const QString& l, bool u) { confirmed.emplace_back(l, u); });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&second, &escape);
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(confirmed.size(), 1u);

    // Through the page: storing writes per user and the global key; a
    // dictation without audio posts nothing.
    auto record = makeRecord(QStringLiteral("no audio"));
    auto page = openPage(record);
    int posts = 0;
    const auto token
        = NotificationCenter::shared().observe(PendingTranscriptionManager::retranscribeRequestNotification, nullptr,
            [&posts](const Notification&) { ++posts; });
    page->show();
    page->openRetranscribeSheet(QStringLiteral("auto"));
    spin();
    auto* pageSheet = page->findChild<RetranscribeSheetContent*>(QStringLiteral("retranscribeSheet"));
    ASSERT_TRUE(pageSheet);
    // "it" differs from the primary language, so the toggle shows and is on from the start.
    // Confirming therefore stores the language, even though no request is posted for want of
    // audio.
    pageSheet->setSelectedLanguage(QStringLiteral("it"));
    pageSheet->confirm();
    NotificationCenter::shared().removeObserver(token);
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(page->isDiarizing());
    EXPECT_EQ(UserSettings::shared().primaryLanguage(), "it");
    EXPECT_EQ(UserDefaults::standard().string(QStringLiteral("primaryLanguage")), std::optional<QString>("it"));
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
}

// Walks one dictation and one meeting through their states and checks which buttons exist, which
// can be pressed and what they say.
TEST_F(RecordDetailViewTest, ActionBarFollowsKindStatusAudioAndRequests)
{
    // Looked up by name each time rather than kept, since the page may replace its buttons when it
    // rebuilds the bar.
    auto findButton = [](RecordDetailView& page, const char* name) {
        return page.findChild<QAbstractButton*>(QString::fromLatin1(name));
    };
    const QString audio = newAudioId();
    writeAudio(audio, QByteArray(3200, '\1'));
    auto dictation
        = makeRecord(QStringLiteral("words"), [&audio](TranscriptionRecord& r) { r.setAudioRetainedId(audio); });
    auto page = openPage(dictation);
    page->setAIPromptSheetFactory([](const auto&, auto, QWidget*) { return nullptr; });
    settle(*page);
    ASSERT_TRUE(findButton(*page, "aiButton"));
    EXPECT_TRUE(findButton(*page, "aiButton")->isEnabled());
    EXPECT_FALSE(findButton(*page, "exportMenu"));
    ASSERT_TRUE(findButton(*page, "retranscribeButton"));
    EXPECT_TRUE(findButton(*page, "retranscribeButton")->isEnabled());

    page->confirmRetranscribe(QStringLiteral("en"), false); // running: "pending", busy, disabled
    settle(*page);
    // The title and the busy state belong to the design system's button, so the plain widget
    // pointer has to be cast; a button of another kind would stop the test at the next line.
    auto* again = qobject_cast<DSButton*>(findButton(*page, "retranscribeButton"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->title(), t("detail.pending"));
    EXPECT_TRUE(again->isLoading());
    EXPECT_FALSE(again->isEnabled());

    dictation->setStatus(QString::fromLatin1(TranscriptionRecord::StatusRecording));
    settle(*page);
    // While recording, the buttons stay in place but none of these can be pressed, and the row of
    // version tabs is left out altogether.
    for (const char* name : {"aiButton", "shareButton", "copyButton", "deleteButton", "retranscribeButton"})
        EXPECT_FALSE(findButton(*page, name)->isEnabled()) << name;
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("versionTabs")));

    auto meeting = makeRecord(QStringLiteral(""), [](TranscriptionRecord& r) { r.setIsMeetingMode(true); });
    auto meetingPage = openPage(meeting);
    settle(*meetingPage);
    EXPECT_FALSE(findButton(*meetingPage, "aiButton"));
    EXPECT_TRUE(findButton(*meetingPage, "exportMenu"));
    EXPECT_FALSE(findButton(*meetingPage, "retranscribeButton")); // no audio on disk
    EXPECT_TRUE(meetingPage->findChild<QWidget*>(QStringLiteral("versionTabs"))); // a meeting shows its tabs
    // No speaker segments: nothing to write, and the button says why.
    EXPECT_FALSE(findButton(*meetingPage, "exportMenu")->isEnabled());
    EXPECT_EQ(findButton(*meetingPage, "exportMenu")->toolTip(), t("detail.downloadNeedsSpeakers"));
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        QDir().mkpath(folder);
        // A fixed size keeps the two saved pictures alike in layout; they are for looking at, and
        // only their saving is checked.
        meetingPage->resize(720, 560);
        for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            settle(*meetingPage);
            EXPECT_TRUE(meetingPage->grab().save(folder + QStringLiteral("/record-detail-meeting-no-segments-")
                + (Appearance::isDark(appearance) ? QStringLiteral("dark") : QStringLiteral("light"))
                + QStringLiteral(".png")));
        }
        Appearance::shared().setApplicationAppearance(std::nullopt);
        settle(*meetingPage);
    }
    // A single segment is enough. The open page has to notice the new data, enable the export and
    // take back the explanation in the tool tip.
    meeting->setMeetingSegmentsData(segmentsJson({{QStringLiteral("A"), QStringLiteral("Speaker 1"),
        QStringLiteral("Hello."), 0, 1, QStringLiteral("0:00"), QStringLiteral("0:01")}}));
    settle(*meetingPage);
    EXPECT_TRUE(findButton(*meetingPage, "exportMenu")->isEnabled());
    EXPECT_TRUE(findButton(*meetingPage, "exportMenu")->toolTip().isEmpty());
}

// The edit row exists for a buffer that differs from the stored text. Undoing and saving both make
// the two equal again, the one by changing the buffer, the other by changing the record.
TEST_F(RecordDetailViewTest, EscapeUndoesAndSaveShortcutSavesOnlyWhileTheRowShows)
{
    auto record = makeRecord(QStringLiteral("stored"));
    auto page = openPage(record);
    page->show();
    settle(*page);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    page->setEditedText(QStringLiteral("edited"));
    settle(*page);
    // Sent to the page itself and not to an editor, so it is the page's own key handling that
    // restores the text.
    QCoreApplication::sendEvent(page.get(), &escape);
    EXPECT_EQ(page->editedText(), "stored");

    page->setEditedText(QStringLiteral("edited again"));
    settle(*page);
    auto* save = page->findChild<QAbstractButton*>(QStringLiteral("saveButton"));
    ASSERT_TRUE(save);
    save->click();
    EXPECT_EQ(record->text(), "edited again");
    settle(*page);
    // After the save the buffer and the record agree, so the row hides without any further step.
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("editRow"))->isVisible());
}

// A page whose record went while its edit row and conversation showed: their
// widgets are gone with the record, and Escape, the save shortcut and a
// rebuild touch nothing of them (under a memory checker, a read of a deleted
// widget fails here). Escape then goes back, as on a page with nothing to undo.
TEST_F(RecordDetailViewTest, KeysOnAPageWhoseRecordWentTouchNoWidgetOfIt)
{
    struct Case {
        const char* name;
        std::function<void(TranscriptionRecord&)> configure;
        // Brings up the part of the text section that goes with the record.
        std::function<QWidget*(RecordDetailView&)> show;
    };
    const std::vector<Case> cases {
        {"a dictation with an unsaved edit", {},
            [](RecordDetailView& page) -> QWidget* {
                page.setEditedText(QStringLiteral("edited"));
                settle(page);
                return page.findChild<QWidget*>(QStringLiteral("editRow"));
            }},
        {"a meeting on its speakers tab",
            [](TranscriptionRecord& r) {
                r.setIsMeetingMode(true);
                r.setMeetingSegmentsData(
                    MeetingSegment::encodeList({{"A", "Speaker 1", "Hi", 0, 1, "00:00", "00:01"}}));
            },
            [](RecordDetailView& page) -> QWidget* {
                // Steps through the tabs until the speakers tab is selected. The condition is
                // tested before each switch, so a page that opens on it is left there, and a page
                // without one ends the loop at its last tab.
                for (int i = 0; i < int(page.versions().size()) && !page.isSpeakersTab(); ++i)
                    page.switchToVersion(i);
                settle(page);
                return page.findChild<MeetingSpeakersView*>();
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeRecord(QStringLiteral("stored"), c.configure);
        auto page = openPage(record);
        page->show();
        settle(*page);
        // A QPointer becomes null when its widget is destroyed, which is how the test can later
        // ask whether the widget is gone without touching it.
        const QPointer<QWidget> part = c.show(*page);
        ASSERT_TRUE(part && part->isVisible());
        QSignalSpy back(page.get(), &RecordDetailView::backRequested);

        context().remove(record);
        context().save();
        spin();
        ASSERT_FALSE(part) << "the widget went with the record";
        // Losing the record has already made the page ask to go back. Clearing the spy leaves the
        // final count to Escape alone.
        back.clear();
        // A change of interface language builds the page's parts again.
        LocalizationManager::shared().setLocale(QStringLiteral("de"));
        settle(*page);
        // Back to English, which both gives later tests their language and makes the page build
        // its parts a second time without a record.
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        settle(*page);
        QKeyEvent save(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
        QCoreApplication::sendEvent(page.get(), &save);
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(page.get(), &escape);
        spin();
        EXPECT_EQ(back.count(), 1) << "Escape goes back";
    }
}

// Leaving is a request to the owner: the page emits backRequested and does not close itself. The
// test plays an owner that deletes the page on that signal.
TEST_F(RecordDetailViewTest, BackLeavesThroughTheOwnerAndAMissingRecordLeavesAtOnce)
{
    auto record = makeRecord(QStringLiteral("text"));
    // Released from its smart pointer because the handler below deletes the page; a pointer that
    // still owned it would delete it a second time.
    auto* page = openPage(record).release();
    page->show();
    settle(*page);
    QPointer<RecordDetailView> guard(page);
    int backs = 0;
    // The signal comes from inside the page's own handling of the click, so the page is deleted
    // later, from the event loop, and not under the code still running. With the page as context,
    // the connection ends together with it.
    QObject::connect(page, &RecordDetailView::backRequested, page, [page, &backs] {
        ++backs;
        page->deleteLater();
    });
    auto* back = page->findChild<QAbstractButton*>(QStringLiteral("backButton"));
    ASSERT_TRUE(back);
    back->click();
    spin();
    EXPECT_EQ(backs, 1);
    EXPECT_FALSE(guard);

    // A page opened for an id the store does not hold shows nothing and leaves.
    RecordDetailView missing(QUuid::createUuid(), context());
    // The spy can only be attached once the constructor is done, and it still catches the signal.
    // A page without a record therefore has to ask to leave from the event loop; asking inside the
    // constructor would reach no owner.
    QSignalSpy left(&missing, &RecordDetailView::backRequested);
    spin();
    EXPECT_EQ(left.count(), 1);
    EXPECT_FALSE(missing.record());

    // Without a back action the header offers none.
    auto other = makeRecord(QStringLiteral("text"));
    auto plain = openPage(other);
    plain->setShowsBackButton(false);
    settle(*plain);
    EXPECT_FALSE(plain->findChild<QAbstractButton*>(QStringLiteral("backButton")));
}

// The sheet hands its answer to a callback that may run at any later time, even after the record
// or the sheet is gone. The test keeps the callback and calls it at both moments.
TEST_F(RecordDetailViewTest, AISheetAnswerGoesToTheRecordFoundAgainById)
{
    auto record = makeRecord(QStringLiteral("some words"));
    auto page = openPage(record);
    int opened = 0;
    QPointer<QDialog> sheet;
    RecordDetailView::AIResultHandler deliver;
    // The factory stands where the real sheet would be made. It keeps the callback for later and
    // gives the dialog the parent it was handed, so the dialog does not outlive that parent.
    page->setAIPromptSheetFactory([&](const auto& shown, auto onResult, QWidget* parent) {
        ++opened;
        EXPECT_EQ(shown, record);
        deliver = std::move(onResult);
        sheet = new QDialog(parent);
        return sheet.data();
    });
    settle(*page);
    auto* ai = page->findChild<QAbstractButton*>(QStringLiteral("aiButton"));
    ASSERT_TRUE(ai);
    ai->click();
    ASSERT_TRUE(sheet);
    // A new QDialog is not modal, so it is the page that sets this before showing it.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // One sheet at a time.
    settle(*page);
    // The button is looked up again after the page has settled. The click must not reach the
    // factory while the first sheet is open, so the count stays at 1.
    page->findChild<QAbstractButton*>(QStringLiteral("aiButton"))->click();
    EXPECT_EQ(opened, 1);

    const size_t before = page->versions().size();
    deliver(CommandTestResult {QStringLiteral("Shorter."), QStringLiteral("m"), 2, 3}, QStringLiteral("p"),
        QStringLiteral("Custom"));
    ASSERT_EQ(page->versions().size(), before + 1);
    // The new version is selected at once, so the text is found through the selection instead of a
    // fixed position.
    EXPECT_EQ(page->versions()[size_t(page->selectedVersionIndex())].text, QStringLiteral("Shorter."));
    // Taken after the first answer was stored; comparing with it at the end shows that the late
    // answer did not write to the deleted record.
    const QByteArray stored = record->textVersionsData().value_or(QByteArray());

    // The record is deleted while the sheet is open: the sheet goes with it,
    // and an answer still on its way reaches nothing.
    context().remove(record);
    context().save();
    spin();
    EXPECT_FALSE(sheet);
    deliver(CommandTestResult {QStringLiteral("Late."), QStringLiteral("m"), 1, 1}, QStringLiteral("p"),
        QStringLiteral("Custom"));
    // The tabs the page had before the deletion are still counted here, so the late answer must
    // neither add one nor fail. The test's own shared pointer keeps the deleted record's object
    // readable for the last check.
    EXPECT_EQ(page->versions().size(), before + 1);
    EXPECT_EQ(record->textVersionsData().value_or(QByteArray()), stored);
}
