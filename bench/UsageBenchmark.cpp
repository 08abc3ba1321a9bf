// The usage page at 100,000 records of one user over about two years: the local
// totals (all time, with the this-week figures) plus the all-time daily series,
// the work of one load in the dictation mode. Budget: 100 ms together.
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Usage/UsageData.h"

#include <QCoreApplication>
#include <QElapsedTimer>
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
        context.save();
        return s;
    }();
    return *s;
}

void BM_UsageTotalsAndAllTimeSeries(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    for (auto _ : state) {
        const UsageStats stats = UsageData::localTotals(context, kUser, false, std::nullopt, kToday);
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
        benchmark::DoNotOptimize(UsageData::localTotals(context, kUser, false, std::nullopt, kToday));
}

void BM_UsageAllTimeSeries(benchmark::State& state)
{
    ModelContext& context = store().container->mainContext();
    for (auto _ : state) {
        const auto window = UsageData::presetWindow(DatePeriod::all, kToday, UsageData::oldestRecordDay(context, kUser));
        benchmark::DoNotOptimize(UsageData::dailySeries(context, kUser, UsageMode::all, window, kToday));
    }
}

} // namespace

BENCHMARK(BM_UsageTotalsAndAllTimeSeries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageTotals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAllTimeSeries)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_store;
    return 0;
}
