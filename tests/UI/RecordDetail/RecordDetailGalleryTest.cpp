// The record page in its main states, light and dark, rendered for a person
// to look at: build/tests/gallery/record-detail-*.png.
#include "RecordDetailFixture.h"

#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/RecordDetail/RetranscribeSheetContent.h"

#include <QAbstractButton>
#include <QDialog>

namespace {

// The least a catalogue entry needs: a name, and the answer that it is no automatic tag.
class GalleryTag : public TagItem {
public:
    explicit GalleryTag(QString name)
        : m_name(std::move(name))
    {
    }
    QString name() const override { return m_name; }
    bool isAutoTag() const override { return false; }

private:
    QString m_name;
};

} // namespace

class RecordDetailGalleryTest : public RecordDetailFixture {
protected:
    void SetUp() override
    {
        RecordDetailFixture::SetUp();
        FontRegistry::registerInterFonts();
        // With animations on, a picture could catch a transition halfway, as render waits for a
        // few event rounds and not for a duration.
        DSAnimatedValue::setAnimationsEnabled(false);
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    void TearDown() override
    {
        // The appearance, the animation switch and the tag catalogue are shared by the whole
        // process, so they are put back for the tests that follow. The base runs last because it
        // destroys the store.
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        TagManager::shared().setAllTags({});
        RecordDetailFixture::TearDown();
    }

    void render(QWidget& widget, const QString& name, bool dark)
    {
        // The widget has to be shown and its events handled before the grab, so that the picture
        // has the final layout. A name such as "tag-picker" gives
        // record-detail-tag-picker-dark.png or its -light twin. A failed save is reported without
        // ending the test, so the remaining pictures are still made.
        widget.show();
        spin();
        const QString path = folder + QStringLiteral("/record-detail-") + name + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }
    void renderPage(RecordDetailView& page, const QString& name, bool dark)
    {
        page.resize(860, 640);
        page.refreshNow();
        render(page, name, dark);
    }

    std::shared_ptr<TranscriptionRecord> dictation()
    {
        const QString audio = newAudioId();
        // Zero bytes at 32000 for each second of the 42'000 ms set below, 1,344,000 in all, so
        // that the audio and the record's duration agree.
        writeAudio(audio, QByteArray(32000 * 42, '\0'));
        return makeRecord(
            QStringLiteral("Remind me to send the quarterly numbers to Dana before the review on Thursday, and "
                           "ask whether the budget slides need the new forecast."),
            [&](TranscriptionRecord& r) {
                r.setSourceApp(QStringLiteral("Text Editor"));
                r.setTagNames({"work", "follow-up"});
                r.setRawText(QStringLiteral("remind me to send the quarterly numbers to dana before the review"));
                r.setAudioRetainedId(audio);
                r.setDurationMs(42'000);
                r.setIsFavorite(true);
                r.setDetectedLanguageMismatch(true);
                r.setMismatchDetectedLanguage(QStringLiteral("de"));
            });
    }
    QString folder;
};

TEST_F(RecordDetailGalleryTest, DictationMeetingTabsBannersSheetsAndPopovers)
{
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
    TagManager::shared().setAllTags({std::make_shared<GalleryTag>("Design"), std::make_shared<GalleryTag>("Ideas"),
        std::make_shared<GalleryTag>("Personal"), std::make_shared<GalleryTag>("Travel")});
    for (bool dark : {false, true}) {
        // Set before the pages and popups of this pass are made, since a popup may take its
        // colours when it opens. Each pass makes new records, so edits of the light pass do not
        // show in the dark one.
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);

        auto dictationRecord = dictation();
        auto page = openPage(dictationRecord);
        page->setAIPromptSheetFactory([](const auto&, auto, QWidget*) { return nullptr; });
        page->addAIVersion(CommandTestResult {QStringLiteral("Send Q3 numbers to Dana before Thursday's review."),
                               QStringLiteral("fast-model"), 80, 20},
            QStringLiteral("Make it shorter"), QStringLiteral("Shorten"));
        // Index 0 is the record's own text and 1 the AI version just added. The page is put on 0
        // explicitly, so the picture does not depend on which tab adding a version selects.
        page->switchToVersion(0);
        renderPage(*page, QStringLiteral("dictation"), dark);
        page->switchToVersion(1);
        renderPage(*page, QStringLiteral("dictation-ai-version"), dark);
        page->switchToVersion(0);
        // The edit comes after the other two page pictures, because it changes what the page shows
        // from here on.
        page->setEditedText(page->editedText() + QStringLiteral(" Also book a room."));
        renderPage(*page, QStringLiteral("dictation-editing"), dark);

        page->openTagPicker();
        // None of the four catalogue names contains "Pro", so the picture shows a search without a
        // match.
        page->setTagSearchText(QStringLiteral("Pro"));
        spin();
        // A popover that is not found skips its picture; it does not fail the test.
        if (auto* popover = page->findChild<TagPickerPopover*>()) {
            popover->sync();
            render(*popover, QStringLiteral("tag-picker"), dark);
            popover->close();
        }
        page->openRetranscribeSheet(QStringLiteral("de"));
        spin();
        if (auto* sheet = page->findChild<RetranscribeSheetContent*>()) {
            sheet->adjustSize();
            render(*sheet, QStringLiteral("retranscribe-sheet"), dark);
            sheet->cancel();
        }
        LanguagePickerSheet picker(QStringLiteral("de"), {});
        picker.adjustSize();
        render(picker, QStringLiteral("language-picker-sheet"), dark);
        page.reset();

        // Re-transcribed: the first transcript on its own tab, the new text the record's.
        auto retranscribed = dictation();
        // The versions are saved before setText, because the first one copies the old text from
        // the record. In the other order both tabs would hold the new sentence.
        retranscribed->saveVersions({{QStringLiteral("Original"), retranscribed->text(), {}, {}, {}},
            {QStringLiteral("Re-transcribed"), QStringLiteral("Send the Q3 numbers to Dana before the review."), {},
                {}, {}}});
        retranscribed->setText(QStringLiteral("Send the Q3 numbers to Dana before the review."));
        auto retranscribedPage = openPage(retranscribed);
        retranscribedPage->switchToVersion(0);
        renderPage(*retranscribedPage, QStringLiteral("dictation-retranscribed-original"), dark);
        retranscribedPage.reset();

        auto meetingRecord = meeting();
        auto meetingPage = openPage(meetingRecord);
        // The names follow the tab order, index 0 to 3, so this list and the loop's bound have to
        // change together with the tabs.
        const char* tabs[] = {"meeting-speakers", "meeting-summary", "meeting-action-items", "meeting-plain"};
        for (int i = 0; i < 4; ++i) {
            meetingPage->switchToVersion(i);
            renderPage(*meetingPage, QString::fromLatin1(tabs[i]), dark);
        }
        meetingPage.reset();

        for (const char* status :
            {"recording", "processing", "diarizing", "pending_transcription", "unrecognized", "transcription_failed"}) {
            auto record = makeRecord(QStringLiteral("Short note about the status banner."),
                [status](TranscriptionRecord& r) { r.setStatus(QString::fromLatin1(status)); });
            auto statusPage = openPage(record);
            // Sized and refreshed here and not through renderPage, which would set the height back
            // to 640. The status goes into the file name as it is, for example
            // record-detail-status-pending_transcription-light.png.
            statusPage->resize(860, 360);
            statusPage->refreshNow();
            render(*statusPage, QStringLiteral("status-") + QString::fromLatin1(status), dark);
        }
    }
}
