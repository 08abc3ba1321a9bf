// The history store at 100,000 records: the history list's usual fetch (one user,
// newest first, a text search on title and text, 200 rows) and counts.
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace {

// Times searches and counts against one large generated history. store() fills a temporary store
// on its first call, and every benchmark then reads that same data through the container's main
// context without changing it. The search benchmarks share historyFetch() and fetchBenchmark() and
// differ only in the search text; the count benchmarks run their own loops. main calls store()
// before the benchmarks start, so filling it is not part of their times.
constexpr int kRecords = 100000;
const QString kUser = QStringLiteral("user-main");

// The store file lies in dir, so the folder must exist before the container opens it.
struct Store {
    QTemporaryDir dir;
    std::unique_ptr<ModelContainer> container;
};

Store& store()
{
    static Store* s = [] {
        auto* s = new Store;
        s->container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration{QString(), s->dir.filePath(QStringLiteral("bench.store")), true});
        static const char* const words[] = {
            "meeting", "report", "customer", "update", "deadline", "budget", "design", "review", "call", "team",
            "project", "sprint", "release", "feedback", "notes", "idea", "draft", "email", "plan", "schedule",
            "the", "and", "we", "need", "to", "discuss", "next", "week", "with", "about", "for", "our", "new",
            "issue", "fix", "test", "deploy", "server", "client", "music", "travel", "doctor", "shopping", "list",
            "встреча", "отчёт", "команда", "завтра", "проект", "задача"};
        // Taken from the array, so words can be added or removed without adjusting the range of
        // pickWord.
        constexpr int wordCount = int(sizeof(words) / sizeof(words[0]));
        // The fixed seed repeats the same data on each run with the same standard library. All the
        // choices below draw from this one generator, so adding or reordering a draw changes every
        // record after it.
        std::mt19937 random(42);
        std::uniform_int_distribution<int> pickWord(0, wordCount - 1);
        std::uniform_int_distribution<int> length(15, 45);
        // Gives 0 to 99, so a test such as < 30 holds for about 30 records in a hundred.
        std::uniform_int_distribution<int> percent(0, 99);
        const QDateTime start(QDate(2023, 1, 1), QTime(0, 0), Qt::UTC);

        ModelContext& context = s->container->mainContext();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kRecords; ++i) {
            QStringList text;
            const int n = length(random);
            for (int w = 0; w < n; ++w)
                text << QString::fromUtf8(words[pickWord(random)]);
            // About one record in a hundred mentions the word the benchmark looks for.
            if (percent(random) == 0)
                text.insert(n / 2, QStringLiteral("Kubernetes"));
            const QString body = text.join(QLatin1Char(' '));
            // About a tenth of the records belong to another user, so the user condition has rows
            // to leave out.
            auto record = TranscriptionRecord::make(percent(random) < 90 ? kUser : QStringLiteral("user-other"), body,
                                                    QStringLiteral("session-%1").arg(i), QStringLiteral("en"), 10000,
                                                    TranscriptionRecord::countWords(body), QStringLiteral("Editor"),
                                                    std::nullopt, QStringLiteral("completed"), std::nullopt,
                                                    QStringLiteral("macOS"));
            // Records are ten minutes apart plus at most 99 seconds, so the dates rise strictly
            // with i and the last one inserted is the newest. With i = 1 and a draw of 25 the time
            // is 00:10:25.
            record->setCreatedAt(start.addSecs(qint64(i) * 600 + percent(random)));
            // The title is the start of the text. The rare word goes in at n / 2, which is at
            // least 7, so it never reaches these three words and is found through the text alone.
            if (percent(random) < 30)
                record->setTitle(text.mid(0, 3).join(QLatin1Char(' ')));
            context.insert(record);
        }
        context.save();
        // The timer started before the loop, so the figure covers generating the records as well
        // as saving them.
        std::fprintf(stderr, "inserted %d records in one save: %lld ms\n", kRecords, qint64(timer.elapsed()));
        return s;
    }();
    return *s;
}

// The brackets around the title and text conditions matter: without them && would bind first, and
// a text match would bring in other users' records.
FetchDescriptor historyFetch(const QString& search)
{
    FetchDescriptor d;
    d.predicate = Predicate::equals(QStringLiteral("userId"), kUser)
        && (Predicate::contains(QStringLiteral("title"), search) || Predicate::contains(QStringLiteral("text"), search));
    d.sortBy = {{QStringLiteral("createdAt"), false}};
    d.fetchLimit = 200;
    return d;
}

void fetchBenchmark(benchmark::State& state, const QString& search)
{
    ModelContext& context = store().container->mainContext();
    const FetchDescriptor d = historyFetch(search);
    size_t rows = 0;
    for (auto _ : state) {
        auto records = context.fetch<TranscriptionRecord>(d);
        rows = records.size();
        benchmark::DoNotOptimize(records.data());
    }
    // The row count of the last iteration, shown beside the time. It cannot exceed 200, the limit
    // set in historyFetch(), however many records match.
    state.counters["rows"] = double(rows);
}

void BM_HistoryFetch_CommonWord(benchmark::State& state) { fetchBenchmark(state, QStringLiteral("budget")); }
// The records hold the word with a capital K, so rows come back only if the match ignores case.
void BM_HistoryFetch_RareWord(benchmark::State& state) { fetchBenchmark(state, QStringLiteral("kubernetes")); }
// No generated record contains this phrase, so the limit of 200 is never reached and cannot end
// the search early.
void BM_HistoryFetch_NoMatch(benchmark::State& state) { fetchBenchmark(state, QStringLiteral("zebra crossing")); }
// The stored word is in lower case, so a match needs case folding beyond ASCII.
void BM_HistoryFetch_Cyrillic(benchmark::State& state) { fetchBenchmark(state, QStringLiteral("ОТЧЁТ")); }

void BM_CountUserRecords(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    FetchDescriptor d;
    // Only the user condition is set, with no search text, order or limit; about 90,000 records
    // qualify.
    d.predicate = Predicate::equals(QStringLiteral("userId"), kUser);
    qint64 count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = context.fetchCount<TranscriptionRecord>(d));
    state.counters["count"] = double(count);
}

void BM_CountSearchResults(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    FetchDescriptor d = historyFetch(QStringLiteral("kubernetes"));
    // Lifts the limit of 200 so that it cannot cap the count. About 1 in 100 records has the word
    // and 9 in 10 belong to this user, so roughly 900 are expected.
    d.fetchLimit.reset();
    qint64 count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = context.fetchCount<TranscriptionRecord>(d));
    state.counters["count"] = double(count);
}

} // namespace

BENCHMARK(BM_HistoryFetch_CommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFetch_RareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFetch_NoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFetch_Cyrillic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountUserRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountSearchResults)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Checked before store(), so a mistyped option ends the program without first generating
    // 100,000 records.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    store();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
