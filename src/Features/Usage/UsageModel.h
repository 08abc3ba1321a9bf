#pragma once

#include "Features/Usage/UsageData.h"
#include "Features/Usage/UsageTypes.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QObject>

#include <atomic>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ModelContext;
class MetricsServiceProtocol;
class UsageSeriesReader;

// The state of the usage page and its loads: the totals (from the service for the
// mode all, from the local records otherwise) and the daily points (always local).
//
// Loads may overlap; each totals load takes a generation and only the newest one
// writes `stats`, `error` and `isLoading`, so an older answer, perhaps for another
// account or filter, never ends on screen. Everything runs on the main thread,
// except the daily points' read when reads in background are on (see below).
class UsageModel : public QObject {
    Q_OBJECT

public:
    using MetricsProvider = std::function<std::shared_ptr<MetricsServiceProtocol>()>;
    using UserIdProvider = std::function<QString()>;

    // metrics may return null (no client yet: the load fails with "Not authenticated").
    UsageModel(ModelContext& context, MetricsProvider metrics, UserIdProvider userId, QObject* parent = nullptr);
    ~UsageModel() override;

    const std::optional<UsageStats>& stats() const { return m_stats; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& error() const { return m_error; }
    DatePeriod selectedPeriod() const { return m_period; }
    UsageMode selectedMode() const { return m_mode; }
    UsageMetric selectedMetric() const { return m_metric; }
    bool useCustomDates() const { return m_useCustomDates; }
    QDate startDate() const { return m_startDate; }
    QDate endDate() const { return m_endDate; }
    const std::vector<DailyPoint>& dailyData() const { return m_dailyData; }
    const std::optional<QDateTime>& selectedDate() const { return m_selectedDate; }
    const std::optional<DailyPoint>& selectedDay() const { return m_selectedDay; }
    bool isSingleDay() const { return m_dailyData.size() < 2; }
    // Counts the daily loads that changed dailyData(): what draws the points
    // builds again only when it moves.
    quint64 dailyDataRevision() const { return m_dailyRevision; }
    // The earliest day the chart draws for a custom range: the oldest record's
    // day, or the default range's start when that is earlier (or there is no record).
    QDate earliestCustomDay();

    // The days the chart covers for the current filters (computed at the last daily load).
    const UsageData::DayWindow& chartWindow() const { return m_window; }
    qint64 chartDaysBack() const { return m_window.dayCount(); }
    int chartXStride() const { return UsageData::chartXStride(chartDaysBack()); }
    double chartYMax() const { return UsageData::chartYMax(m_dailyData, m_metric); }

    // Filter changes run the reloads the page attaches to them.
    void selectPeriod(DatePeriod period);
    void selectMode(UsageMode mode);
    void selectMetric(UsageMetric metric);
    // The range's days, stored at once as the pickers edit them, before any
    // apply; while a range is applied the period label follows, and the
    // totals and points change only at the next apply or reload.
    void setStartDate(QDate date);
    void setEndDate(QDate date);
    // Applies the stored range (either order; any days, past or future) and
    // reloads; clearing turns the range off. The chart's points of a range
    // start no earlier than earliestCustomDay(); the totals cover it all.
    void applyCustomRange();
    // Stores both days, then applies them.
    void applyCustomRange(QDate start, QDate end);
    void clearCustomRange();
    // The day under the pointer: announced by selectionChanged() alone.
    void setSelectedDate(const std::optional<QDateTime>& date);

    // The page came on screen: the totals, then the daily points.
    QCoro::Task<void> appear();
    // Starts a totals load without waiting for it.
    void startLoad();
    // The one entry that (re)loads the totals; never throws.
    QCoro::Task<void> loadStats();
    void loadDailyData();
    // With reads in background on, a daily load of a saved store reads and tallies
    // its rows on a worker thread: the points on display (and chartWindow()) stay
    // until the new ones arrive, and a load asked for meanwhile makes the older one's
    // answer go unused. A context with unsaved changes, or a store that is no file,
    // is read on the main thread as before. Off by default: loads then end before
    // they return.
    void setReadsInBackground(bool on) { m_readsInBackground = on; }
    // Whether a daily load in background has not answered yet.
    bool isLoadingDailyData() const { return m_dailyPending; }
    // The worker of those loads, made at the first one; for tests.
    UsageSeriesReader* seriesReader() const { return m_seriesReader.get(); }
    // The signed-in account changed: hide the totals and reload everything.
    void accountChanged();

    QDate today() const;

signals:
    // Anything but the selection changed.
    void changed();
    void selectionChanged();

private:
    QCoro::Task<void> loadServerStats(quint64 generation);
    void loadLocalStats();
    void setUseCustomDates(bool on);
    void reloadAll();
    void showDailyData(std::vector<DailyPoint> points, const UsageData::DayWindow& window);

    ModelContext& m_context;
    MetricsProvider m_metrics;
    UserIdProvider m_userId;

    std::optional<UsageStats> m_stats;
    bool m_isLoading = true;
    std::optional<QString> m_error;
    DatePeriod m_period = DatePeriod::all;
    UsageMode m_mode = UsageMode::all;
    UsageMetric m_metric = UsageMetric::words;
    bool m_useCustomDates = false;
    QDate m_startDate;
    QDate m_endDate;
    std::vector<DailyPoint> m_dailyData;
    std::optional<QDateTime> m_selectedDate;
    std::optional<DailyPoint> m_selectedDay;
    UsageData::DayWindow m_window;
    quint64 m_dailyRevision = 0;

    quint64 m_generation = 0;
    bool m_readsInBackground = false;
    bool m_dailyPending = false;
    std::shared_ptr<std::atomic<quint64>> m_dailyLatest = std::make_shared<std::atomic<quint64>>(0);
    std::unique_ptr<UsageSeriesReader> m_seriesReader;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
