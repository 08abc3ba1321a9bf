// The record page of a meeting in every interface language, at the room it
// has in the main window at the smallest size the program opens it with:
// each text shows whole. The renderings go to build/tests/gallery/fit/.
#include "RecordDetailFixture.h"

#include "UI/MainWindow/MainWindowView.h"
#include "UI/TextFitCheck.h"

namespace {

using RecordDetailTextFitTest = RecordDetailFixture;

// Holds: on each tab of a meeting's record page (by speakers, summary, action
// items, plain text), with tags, two speakers and kept audio, in every
// interface language, each text shows whole at the page's size in the main
// window: none is cut by its box, a parent or the page's edge, and none is
// shortened with an ellipsis.
TEST_F(RecordDetailTextFitTest, EveryTextFitsInEveryLanguage)
{
    const TextFitCheck::Run run;
    const QString audio = newAudioId();
    writeAudio(audio, QByteArray(32000 * 23, '\0'));
    const auto record = meeting([&](TranscriptionRecord& r) {
        // The first three turns: two speakers.
        auto segments = conversation();
        segments.resize(3);
        r.setMeetingSegmentsData(MeetingSegment::encodeList(segments));
        r.setTagNames({QStringLiteral("work"), QStringLiteral("launch")});
        r.setAudioRetainedId(audio);
    });
    const char* const tabs[] = {"speakers", "summary", "action-items", "plain"};
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        auto page = openPage(record);
        page->resize(900 - MainWindowView::sidebarWidth, 600);
        page->show();
        for (int tab = 0; tab < int(std::size(tabs)); ++tab) {
            page->switchToVersion(tab);
            settle(*page);
            TextFitCheck::expectEveryTextFits(page.get(),
                QStringLiteral("%1 (%2)").arg(QLatin1String(tabs[tab]), locale.id),
                QStringLiteral("%1/record-detail-%2-%3").arg(run.folder(), QLatin1String(tabs[tab]), locale.id));
        }
    }
}

} // namespace
