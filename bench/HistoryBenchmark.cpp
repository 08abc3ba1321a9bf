// The main window's history at 100,000 records: opening the window, scrolling the
// list (the slowest frame counts), a keystroke in the page's search and in the
// global search, and the store's text search itself (indexed for three or more
// characters, a scan below). Targets: open ≤ 300 ms, no frame over 16 ms, a
// keystroke ≤ 100 ms (the page's search, read off the GUI thread: ≤ 50 ms, and so
// the turn in which its rows arrive), a text search of three or more characters ≤ 10 ms (finding;
// a word that 40 % of the records hold also reads and orders all they found).
// Times are wall times; the worst cases are also given in the main thread's own
// time (…_cpu_ms), which a busy machine does not inflate with waits.
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/History/HistoryFilter.h"
#include "Features/History/HistoryStore.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Tags/TagManager.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/MainWindowView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>

namespace {

constexpr int kRecords = 100000;
const QString kUser = QStringLiteral("user-main");

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<ModelContainer> container;
    CurrentAccount account;
    std::unique_ptr<HistoryStore> store;
    TagManager tags;
};

// Made once and deleted at the end of main, so that its folder goes too.
Fixture* g_fixture = nullptr;

Fixture& fixture()
{
    static Fixture* f = g_fixture = [] {
        auto* f = new Fixture;
        f->container = std::make_unique<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), f->dir.filePath(QStringLiteral("bench.store")), true});
        static const char* const words[] = {"meeting", "report", "customer", "update", "deadline", "budget", "design",
            "review", "call", "team", "project", "sprint", "release", "feedback", "notes", "idea", "draft", "email",
            "plan", "schedule", "the", "and", "we", "need", "to", "discuss", "next", "week", "with", "about", "for",
            "our", "new", "issue", "fix", "test", "deploy", "server", "client", "music", "travel", "doctor", "shopping",
            "list", "встреча", "отчёт", "команда", "завтра", "проект", "задача"};
        constexpr int wordCount = int(sizeof(words) / sizeof(words[0]));
        static const char* const apps[] = {"Mail", "Editor", "Slack", "Browser", "Terminal"};
        static const char* const tagNames[] = {"work", "home", "ideas", "urgent", "later"};
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pickWord(0, wordCount - 1);
        std::uniform_int_distribution<int> length(15, 45);
        std::uniform_int_distribution<int> percent(0, 99);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ModelContext& context = f->container->mainContext();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kRecords; ++i) {
            QStringList text;
            const int n = length(random);
            for (int w = 0; w < n; ++w)
                text << QString::fromUtf8(words[pickWord(random)]);
            if (percent(random) == 0)
                text.insert(n / 2, QStringLiteral("Kubernetes"));
            const QString body = text.join(QLatin1Char(' '));
            auto record = TranscriptionRecord::make(percent(random) < 90 ? kUser : QStringLiteral("user-other"), body,
                QStringLiteral("s%1").arg(i), QStringLiteral("en"), 12000, TranscriptionRecord::countWords(body),
                QString::fromLatin1(apps[i % 5]), std::nullopt, QStringLiteral("completed"), std::nullopt,
                std::nullopt);
            record->setCreatedAt(now.addSecs(-qint64(i) * 300 - percent(random)));
            record->setIsMeetingMode(percent(random) < 10);
            if (percent(random) < 40)
                record->setTagNames({QString::fromLatin1(tagNames[i % 5])});
            context.insert(record);
        }
        context.save();
        std::fprintf(stderr, "inserted %d records: %lld ms\n", kRecords, qint64(timer.elapsed()));
        // Opened again, as at the next launch.
        f->container.reset();
        timer.restart();
        f->container = std::make_unique<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), f->dir.filePath(QStringLiteral("bench.store")), true});
        std::fprintf(stderr, "opened the store: %lld ms\n", qint64(timer.elapsed()));
        f->account.setUser(AuthUser {kUser, std::nullopt, std::nullopt, false});
        f->store = std::make_unique<HistoryStore>(f->container->mainContext(), f->account);
        f->tags.setAllTags({});
        return f;
    }();
    return *f;
}

qint64 threadCpuNs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void drain()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Opening: the window with its sidebar counts, the first page and the cards in view.
void BM_OpenMainWindow(benchmark::State& state)
{
    Fixture& f = fixture();
    qint64 worstNs = 0;
    qint64 worstCpuNs = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        const qint64 cpuStart = threadCpuNs();
        timer.start();
        f.store->dropCaches(); // cold caches: counts, tags and apps are read again
        MainWindowView window(*f.store, f.tags, {});
        window.resize(1200, 800);
        window.show();
        drain();
        benchmark::DoNotOptimize(window.historyView()->recordCount());
        worstNs = std::max(worstNs, timer.nsecsElapsed());
        worstCpuNs = std::max(worstCpuNs, threadCpuNs() - cpuStart);
    }
    state.counters["worst_open_ms"] = double(worstNs) / 1e6;
    state.counters["worst_open_cpu_ms"] = double(worstCpuNs) / 1e6;
}

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// One frame of scrolling, as the event loop runs it: a wheel step moves the list
// (cards coming into reach are built and measured, the others placed), then one
// turn of the loop handles what that posted: the layout requests, the update that
// paints the viewport, the deletion of cards that left. Wall time per frame; the
// slowest frame counts.
void scrollFrames(benchmark::State& state, int step)
{
    Fixture& f = fixture();
    MainWindowView window(*f.store, f.tags, {});
    window.resize(1200, 800);
    window.show();
    drain();
    HistoryRecordsList* list = window.historyView()->recordsList();
    QScrollBar* bar = list->verticalScrollBar();
    PaintCounter painted;
    list->viewport()->installEventFilter(&painted);
    std::vector<qint64> frames;
    std::vector<qint64> cpu;
    frames.reserve(size_t(state.max_iterations));
    QElapsedTimer frame;
    for (auto _ : state) {
        const qint64 cpuStart = threadCpuNs();
        frame.start();
        bar->setValue(bar->value() + step);
        if (bar->value() >= bar->maximum())
            bar->setValue(0);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        frames.push_back(frame.nsecsElapsed());
        cpu.push_back(threadCpuNs() - cpuStart);
    }
    std::vector<qint64> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    state.counters["worst_frame_ms"] = double(sorted.back()) / 1e6;
    state.counters["p99_frame_ms"] = double(sorted[sorted.size() * 99 / 100]) / 1e6;
    state.counters["median_frame_ms"] = double(sorted[sorted.size() / 2]) / 1e6;
    state.counters["frames"] = double(frames.size());
    // The main thread's own time in its slowest frame: the work, without the waits
    // of a busy machine.
    state.counters["worst_frame_cpu_ms"] = double(*std::max_element(cpu.begin(), cpu.end())) / 1e6;
    // Every frame must have painted: otherwise the times would leave the paint out.
    state.counters["paints"] = double(painted.paints);
    // HB_TRACE=1 lists every frame (wall and thread time) on stderr.
    if (qEnvironmentVariableIsSet("HB_TRACE")) {
        for (size_t i = 0; i < frames.size(); ++i)
            std::fprintf(stderr, "frame %zu %.2f cpu %.2f\n", i, double(frames[i]) / 1e6, double(cpu[i]) / 1e6);
    }
}

void BM_ScrollFrame(benchmark::State& state)
{
    scrollFrames(state, 120); // a wheel step
}

// Dragging the scroll bar: each frame lands two screens further, where nothing is built.
void BM_ScrollDragFrame(benchmark::State& state)
{
    scrollFrames(state, 1600);
}

// Types each text in turn (one keystroke a step) and reports the worst step,
// wall and thread time; type sets the text and reads what it found, the list or
// overlay is painted in the turn of the event loop that follows, which also deletes
// the cards the new list no longer shows (as the application's loop does; left
// alone they would pile up and slow every later paint).
// settle, when given, runs untimed after each keystroke (work the keystroke left
// to other turns of the loop, measured by the caller).
void timeKeystrokes(benchmark::State& state, const QStringList& typed, const std::function<void(const QString&)>& type,
    const std::function<void()>& settle = {})
{
    int i = 0;
    qint64 worstNs = 0;
    qint64 worstCpuNs = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        const qint64 cpuStart = threadCpuNs();
        timer.start();
        type(typed[i++ % typed.size()]);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        worstNs = std::max(worstNs, timer.nsecsElapsed());
        // HB_TRACE=1 lists every keystroke's wall time on stderr.
        if (qEnvironmentVariableIsSet("HB_TRACE")) {
            std::fprintf(stderr, "keystroke \"%s\" %.2f\n", qPrintable(typed[(i - 1) % typed.size()]),
                double(timer.nsecsElapsed()) / 1e6);
        }
        worstCpuNs = std::max(worstCpuNs, threadCpuNs() - cpuStart);
        if (settle) {
            state.PauseTiming();
            settle();
            state.ResumeTiming();
        }
    }
    state.counters["worst_keystroke_ms"] = double(worstNs) / 1e6;
    state.counters["worst_keystroke_cpu_ms"] = double(worstCpuNs) / 1e6;
}

// A keystroke in the page's search field: the keystroke asks for the rows (read
// off the GUI thread) and the turn after it paints; then the answer arrives and
// the list is rebuilt in a turn of its own. Both are GUI-thread stalls: the worst
// keystroke turn and the worst arrival turn are reported apart (the budget holds
// for each), with the time until the rows showed.
void BM_KeystrokeHistorySearch(benchmark::State& state)
{
    Fixture& f = fixture();
    MainWindowView window(*f.store, f.tags, {});
    window.resize(1200, 800);
    window.show();
    drain();
    HistoryView* history = window.historyView();
    qint64 worstArrivalNs = 0;
    qint64 worstShownNs = 0;
    QElapsedTimer shown;
    QElapsedTimer turn;
    timeKeystrokes(state,
        {QStringLiteral("b"), QStringLiteral("bu"), QStringLiteral("bud"), QStringLiteral("budg"),
            QStringLiteral("budge"), QStringLiteral("budget"), QStringLiteral("zzzq"), QStringLiteral("О"),
            QStringLiteral("От"), QStringLiteral("Отч")},
        [&](const QString& text) {
            shown.start();
            history->setSearchText(text);
            benchmark::DoNotOptimize(history->recordCount());
        },
        [&] {
            // Until the rows are on screen (bounded), each turn of the loop timed.
            while (history->isSearchPending() && shown.elapsed() < 5000) {
                turn.start();
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                worstArrivalNs = std::max(worstArrivalNs, turn.nsecsElapsed());
            }
            worstShownNs = std::max(worstShownNs, shown.nsecsElapsed());
        });
    state.counters["worst_arrival_turn_ms"] = double(worstArrivalNs) / 1e6;
    state.counters["worst_rows_shown_ms"] = double(worstShownNs) / 1e6;
}

// A keystroke in the global search: tags, the 20 newest matches and their rows.
void BM_KeystrokeGlobalSearch(benchmark::State& state)
{
    Fixture& f = fixture();
    MainWindowView window(*f.store, f.tags, {});
    window.resize(1200, 800);
    window.show();
    drain();
    window.showGlobalSearch();
    QLineEdit* field = window.globalSearch()->field();
    timeKeystrokes(state,
        {QStringLiteral("k"), QStringLiteral("ku"), QStringLiteral("kub"), QStringLiteral("kube"),
            QStringLiteral("kuber"), QStringLiteral("nothing here"), QStringLiteral("отч")},
        [&window, field](const QString& text) {
            field->setText(text);
            benchmark::DoNotOptimize(window.globalSearch()->search().results().size());
        });
}

// Opening, split: the store reads a page needs (counts, tags, apps, the list rows),
// each step's mean time as a counter.
void BM_OpenStoreReads(benchmark::State& state)
{
    Fixture& f = fixture();
    HistoryFilterState filter;
    const QDateTime now = QDateTime::currentDateTime();
    double steps[4] = {};
    QElapsedTimer timer;
    for (auto _ : state) {
        f.store->dropCaches();
        timer.start();
        benchmark::DoNotOptimize(f.store->counts().all);
        const qint64 counts = timer.nsecsElapsed();
        benchmark::DoNotOptimize(f.store->tagCounts().size());
        const qint64 tags = timer.nsecsElapsed();
        benchmark::DoNotOptimize(f.store->uniqueApps().size());
        const qint64 apps = timer.nsecsElapsed();
        benchmark::DoNotOptimize(f.store->list(filter, now).value_or(std::vector<HistoryStore::ListRow> {}).size());
        const qint64 list = timer.nsecsElapsed();
        steps[0] += double(counts) / 1e6;
        steps[1] += double(tags - counts) / 1e6;
        steps[2] += double(apps - tags) / 1e6;
        steps[3] += double(list - apps) / 1e6;
    }
    const double n = double(state.iterations());
    state.counters["counts_ms"] = steps[0] / n;
    state.counters["tags_ms"] = steps[1] / n;
    state.counters["apps_ms"] = steps[2] / n;
    state.counters["list_ms"] = steps[3] / n;
}

// The store's text search over the account's records, all matches counted.
void searchBenchmark(benchmark::State& state, const QString& needle, bool scan)
{
    Fixture& f = fixture();
    FetchDescriptor d;
    d.predicate = HistoryFilter::ownerPredicate(kUser)
        && (scan ? Predicate::containsByScan(QStringLiteral("text"), needle)
                 : Predicate::contains(QStringLiteral("text"), needle));
    d.sortBy = {{QStringLiteral("createdAt"), false}};
    size_t rows = 0;
    for (auto _ : state) {
        auto found = f.container->mainContext().fetchRows(TranscriptionRecord::schemaMetadata(), d);
        rows = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["rows"] = double(rows);
}

void BM_TextSearch_AbsentWord(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("zebra crossing"), false);
}
void BM_TextSearch_AbsentWord_Scan(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("zebra crossing"), true);
}
void BM_TextSearch_RareWord(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("KUBERNETES"), false);
}
void BM_TextSearch_ThreeLetters(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("xyz"), false);
}
void BM_TextSearch_Cyrillic(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("ОТЧЁТ КОМ"), false);
}
// Words that many records hold (about 40 % of them): the time goes to reading and
// ordering the 40,000 rows found more than to finding them.
void BM_TextSearch_CommonWord(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("budget"), false);
}
void BM_TextSearch_CommonCyrillic(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("ОТЧ"), false);
}
void BM_TextSearch_TwoLettersCommonCyrillic(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("От"), false);
}
void BM_TextSearch_TwoLetters(benchmark::State& s)
{
    searchBenchmark(s, QStringLiteral("qz"), false);
}

} // namespace

BENCHMARK(BM_OpenMainWindow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenStoreReads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ScrollDragFrame)->Unit(benchmark::kMillisecond)->Iterations(150);
BENCHMARK(BM_KeystrokeHistorySearch)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KeystrokeGlobalSearch)->Unit(benchmark::kMillisecond)->Iterations(14);
BENCHMARK(BM_TextSearch_AbsentWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_AbsentWord_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_RareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_ThreeLetters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_Cyrillic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_TwoLetters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_CommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_CommonCyrillic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch_TwoLettersCommonCyrillic)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv(
        "QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    FontRegistry::registerInterFonts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_fixture;
    return 0;
}
