// Opening a two-hour meeting (3,000 diarized segments) on its speakers tab:
// the page is built, laid out and drawn once. The budget is 300 ms; the
// program fails when one opening takes longer.
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "UI/RecordDetail/RecordDetailView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace {

// Builds one meeting in a store of its own and times how long a page takes to open on it.
// meeting() makes the store and the record on its first call and hands back the same ones
// afterwards; openOnce() opens a page on that record by its id. main redirects the environment
// first, does one untimed opening, then times three and takes the exit code from the slowest. The
// registered benchmark repeats openOnce() for its report only and has no say in the exit code. No
// call to meeting() may follow the delete in main.
constexpr int kSegments = 3000;
constexpr qint64 kBudgetMs = 300;

// Members are destroyed in reverse order, so the record and the container are let go before dir
// removes the folder that holds the store file.
struct Meeting {
    QTemporaryDir dir;
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<TranscriptionRecord> record;
};

// For example, 3723 gives 01:02:03: 3723 / 3600 is 1, 62 % 60 is 2 and 3723 % 60 is 3.
QString clock(int seconds)
{
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Made once and deleted at the end of main, so that its folder goes too.
Meeting* g_meeting = nullptr;

Meeting& meeting()
{
    static Meeting* m = g_meeting = [] {
        auto* m = new Meeting;
        m->container = std::make_unique<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), m->dir.filePath(QStringLiteral("bench.store")), true});
        static const char* const words[] = {"we", "should", "ship", "the", "release", "on", "friday", "after", "review",
            "notes", "budget", "design", "customer", "feedback", "and", "plan", "next", "sprint", "with", "team"};
        std::mt19937 random(7);
        // The upper bound is inclusive, so 19 must stay the last index of the 20 words above.
        std::uniform_int_distribution<int> pickWord(0, 19);
        std::uniform_int_distribution<int> pickSpeaker(0, 5);
        std::uniform_int_distribution<int> pickLength(8, 30);
        std::vector<MeetingSegment> segments;
        segments.reserve(kSegments);
        QStringList all;
        for (int i = 0; i < kSegments; ++i) {
            QStringList text;
            for (int w = pickLength(random); w > 0; --w)
                text << QString::fromLatin1(words[pickWord(random)]);
            const int speaker = pickSpeaker(random);
            // Multiplying before dividing spreads the starts evenly: 0, 2, 4, 7, 9 and so on up to
            // 7197. Starts are 2 or 3 seconds apart, so segments of 2 seconds never overlap.
            const int start = i * 7200 / kSegments;
            segments.push_back({QStringLiteral("spk_%1").arg(speaker), QStringLiteral("Speaker %1").arg(speaker + 1),
                text.join(QLatin1Char(' ')), double(start), double(start + 2), clock(start), clock(start + 2)});
            all << segments.back().text;
        }
        m->record = TranscriptionRecord::make(QStringLiteral("user"), all.join(QLatin1Char(' ')), QStringLiteral("s"),
            QStringLiteral("en"), 7'200'000, 0, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt,
            std::nullopt);
        m->record->setIsMeetingMode(true);
        m->record->setMeetingSegmentsData(MeetingSegment::encodeList(segments));
        // The page is given only an id and this context, so the record must be inserted here
        // before the first opening.
        m->container->mainContext().insert(m->record);
        m->container->mainContext().save();
        return m;
    }();
    return *m;
}

// One opening: build the page, lay it out and draw it.
void openOnce()
{
    // The page is a local, so its destruction also falls inside the time main measures around
    // openOnce().
    RecordDetailView page(meeting().record->id(), meeting().container->mainContext());
    page.resize(1000, 800);
    page.show();
    QCoreApplication::processEvents();
    const QPixmap shot = page.grab();
    benchmark::DoNotOptimize(shot.cacheKey());
}

void BM_OpenMeetingOnSpeakersTab(benchmark::State& state)
{
    for (auto _ : state)
        openOnce();
}

} // namespace

BENCHMARK(BM_OpenMeetingOnSpeakersTab)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Qt picks its platform plugin when QApplication is constructed, so this must come before it.
    // A platform already set by the caller is kept.
    qputenv(
        "QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    meeting();
    openOnce(); // warm up fonts and caches
    qint64 worst = 0;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        openOnce();
        worst = std::max(worst, timer.elapsed());
    }
    std::printf("speakers tab of %d segments: worst of 3 openings %lld ms (budget %lld ms)\n", kSegments,
        static_cast<long long>(worst), static_cast<long long>(kBudgetMs));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_meeting;
    return worst <= kBudgetMs ? 0 : 1;
}
