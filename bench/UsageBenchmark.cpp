// The usage page at 100,000 records of one user over about two years: the local
// totals (all time, with the this-week figures) plus the all-time daily series,
// the work of one load in the dictation mode. Budget: 100 ms together.
//
// The page itself (offscreen): a ten-year custom range applied and drawn (budget
// 100 ms of GUI-thread work; the page reads the daily points in background, the
// figures without it are for comparison), a range from 1900 (bounded like any
// other), and a pointer move over the chart of ten years with its repaint (budget
// 8 ms, the worst move counts).
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Usage/UsageData.h"
#include "Features/Usage/UsageModel.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/Usage/UsageChart.h"
#include "UI/Usage/UsageView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QThread>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace {

constexpr int kRecords = 100000;
const QString kUser = QStringLiteral("user-main");
const QDate kToday(2024, 12, 31);

struct Store {
    QTemporaryDir dir;
    std::unique_ptr<ModelContainer> container;
};

// Made once and deleted at the end of main, so that its folder goes too.
Store* g_store = nullptr;

Store& store()
{
    static Store* s = g_store = [] {
        auto* s = new Store;
        s->container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration{QString(), s->dir.filePath(QStringLiteral("bench.store")), true});
        std::mt19937 random(42);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> words(1, 400);
        const QDateTime start(QDate(2023, 1, 1), QTime(0, 0), Qt::UTC);
        ModelContext& context = s->container->mainContext();
        for (int i = 0; i < kRecords; ++i) {
            auto record = TranscriptionRecord::make(kUser, QStringLiteral("text"), QStringLiteral("session-%1").arg(i),
                                                    QStringLiteral("en"), 1000 + percent(random) * 1000, words(random),
                                                    QStringLiteral("Editor"), std::nullopt,
                                                    QStringLiteral("completed"), std::nullopt, QStringLiteral("macOS"));
            record->setCreatedAt(start.addSecs(qint64(i) * 600 + percent(random)));
            record->setIsMeetingMode(percent(random) < 10);
            context.insert(record);
        }
        // One record ten years back, so that a ten-year range has a point on every day.
        auto early = TranscriptionRecord::make(kUser, QStringLiteral("text"), QStringLiteral("session-early"),
                                               QStringLiteral("en"), 1000, 10, QStringLiteral("Editor"), std::nullopt,
                                               QStringLiteral("completed"), std::nullopt, QStringLiteral("macOS"));
        early->setCreatedAt(QDateTime(QDate(2015, 1, 1), QTime(12, 0), Qt::UTC));
        context.insert(early);
        context.save();
        return s;
    }();
    return *s;
}

void BM_UsageTotalsAndAllTimeSeries(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    for (auto _ : state) {
        const UsageStats stats = UsageData::localTotals(context, kUser, UsageMode::regular, std::nullopt, kToday);
        const auto window = UsageData::presetWindow(DatePeriod::all, kToday, UsageData::oldestRecordDay(context, kUser));
        const auto points = UsageData::dailySeries(context, kUser, UsageMode::regular, window, kToday);
        benchmark::DoNotOptimize(stats);
        benchmark::DoNotOptimize(points);
    }
}

void BM_UsageTotals(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    for (auto _ : state)
        benchmark::DoNotOptimize(UsageData::localTotals(context, kUser, UsageMode::regular, std::nullopt, kToday));
}

void BM_UsageAllTimeSeries(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    for (auto _ : state) {
        const auto window = UsageData::presetWindow(DatePeriod::all, kToday, UsageData::oldestRecordDay(context, kUser));
        benchmark::DoNotOptimize(UsageData::dailySeries(context, kUser, UsageMode::all, window, kToday));
    }
}

std::unique_ptr<UsageView> shownPage(bool background = false)
{
    auto view = std::make_unique<UsageView>(store().container->mainContext(), [] { return nullptr; },
                                            [] { return kUser; });
    view->model().setReadsInBackground(background);
    view->resize(620, 700);
    view->model().selectMode(UsageMode::regular);
    view->show();
    QCoreApplication::processEvents();
    return view;
}

// Applies a custom range and lets the page draw it, the daily points read on the
// GUI thread (background 0) or on the worker (background 1). Counted per round,
// worst of the rounds:
//   gui_ms   the GUI thread's own work: asking for the range (and whatever it reads
//            there) with its repaint, plus handling the new points with the repaint
//            that draws them; the idle polls in between are not counted;
//   shown_ms the wall time from asking until the chart has drawn the new points.
void applyRange(benchmark::State& state, QDate from)
{
    const bool background = state.range(0) != 0;
    auto view = shownPage(background);
    qint64 worstGuiNs = 0;
    qint64 worstShownNs = 0;
    QElapsedTimer shown;
    QElapsedTimer busy;
    bool flip = false;
    bool timedOut = false;
    for (auto _ : state) {
        // Alternate the end day so that every round builds a new series.
        flip = !flip;
        const quint64 revision = view->model().dailyDataRevision();
        shown.start();
        busy.start();
        view->model().applyCustomRange(from, flip ? QDate(2024, 12, 31) : QDate(2024, 12, 30));
        QCoreApplication::processEvents();
        view->repaint();
        qint64 guiNs = busy.nsecsElapsed();
        while (view->model().dailyDataRevision() == revision) {
            if (shown.elapsed() > 10000) {
                timedOut = true;
                break;
            }
            QThread::usleep(100);
            busy.start();
            QCoreApplication::processEvents();
            if (view->model().dailyDataRevision() != revision) {
                view->repaint();
                guiNs += busy.nsecsElapsed();
            }
        }
        worstShownNs = std::max(worstShownNs, shown.nsecsElapsed());
        worstGuiNs = std::max(worstGuiNs, guiNs);
    }
    if (timedOut)
        state.SkipWithError("the new points never arrived");
    state.counters["gui_ms"] = double(worstGuiNs) / 1e6;
    state.counters["shown_ms"] = double(worstShownNs) / 1e6;
    state.counters["days"] = double(view->model().dailyData().size());
    if (UsageChart* chart = view->findChild<UsageChart*>()) {
        state.counters["drawn_points"] = double(chart->drawnPointCount());
        state.counters["axis_labels"] = double(chart->axisLabelCount());
    }
}

void BM_UsageTenYearRangeBuild(benchmark::State& state)
{
    applyRange(state, QDate(2015, 1, 1));
}

void BM_UsageRangeFrom1900Build(benchmark::State& state)
{
    applyRange(state, QDate(1900, 1, 1));
}

// Pointer moves across the chart of a ten-year range, each with its repaint.
void BM_UsagePointerMove(benchmark::State& state)
{
    auto view = shownPage();
    view->model().applyCustomRange(QDate(2015, 1, 1), QDate(2024, 12, 31));
    QCoreApplication::processEvents();
    UsageChart* chart = view->findChild<UsageChart*>();
    if (!chart) {
        state.SkipWithError("no chart on the page");
        return;
    }
    QWidget* target = chart->viewport();
    const int width = target->width();
    const int y = target->height() / 2;
    qint64 worstNs = 0;
    qint64 totalNs = 0;
    int moves = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        const QPointF at(20 + (moves * 7) % std::max(1, width - 40), y);
        timer.start();
        QMouseEvent move(QEvent::MouseMove, at, target->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &move);
        target->repaint();
        QCoreApplication::processEvents();
        const qint64 ns = timer.nsecsElapsed();
        worstNs = std::max(worstNs, ns);
        totalNs += ns;
        ++moves;
    }
    state.counters["worst_move_ms"] = double(worstNs) / 1e6;
    state.counters["mean_move_ms"] = double(totalNs) / 1e6 / std::max(1, moves);
}

} // namespace

BENCHMARK(BM_UsageTenYearRangeBuild)->ArgName("background")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_UsageRangeFrom1900Build)->ArgName("background")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UsagePointerMove)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_UsageTotalsAndAllTimeSeries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageTotals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAllTimeSeries)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv(
        "QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    FontRegistry::registerInterFonts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_store;
    return 0;
}
