#pragma once

#include "Data/Persistence/ModelContext.h"
#include "Features/Usage/UsageTypes.h"

#include <QDate>
#include <QString>

#include <optional>
#include <vector>

// The usage figures counted from the local history records. Days are local calendar
// days; a day runs from QDate::startOfDay() to the start of the next day. Fetch
// failures throw PersistenceError.
namespace UsageData {

// The days a chart or a local total covers, both ends included.
struct DayWindow {
    QDate first;
    QDate last;
    // Records created at or after the start of the day after `last` are left out only
    // for a custom range; a preset window keeps whatever lies after today.
    bool boundedAbove = false;

    qint64 dayCount() const { return first.daysTo(last) + 1; }
};

// The oldest record's day of the user, or none when the user has no record.
std::optional<QDate> oldestRecordDay(ModelContext& context, const QString& userId);

// The window of a preset period ending today: one, seven or thirty days; "all"
// starts at the oldest record's day, and covers at least seven days (thirty without
// records).
DayWindow presetWindow(DatePeriod period, QDate today, std::optional<QDate> oldestDay);
// A custom range from the earlier to the later of the two days, both included.
DayWindow customWindow(QDate a, QDate b);

// Totals of the user's records of the mode's kind (both kinds for the mode all)
// within the window, or of all their records of that kind when window is none
// (the records dailySeries() draws); the this-week figures count the records
// among them of the seven days ending today.
UsageStats localTotals(ModelContext& context, const QString& userId, UsageMode mode,
                       const std::optional<DayWindow>& window, QDate today);

// One point per day of the window up to today (days after today are not filled in),
// plus a point for each other day that holds a matching record; oldest first.
std::vector<DailyPoint> dailySeries(ModelContext& context, const QString& userId, UsageMode mode,
                                    const DayWindow& window, QDate today);
// The read of dailySeries() made ready for another connection to the store (see
// ModelContext::rowsQuery), and the points of the rows it found there.
ModelContext::RowsQuery dailySeriesQuery(const ModelContext& context, const QString& userId, UsageMode mode,
                                         const DayWindow& window);
std::vector<DailyPoint> dailySeriesFromRows(const std::vector<ModelContext::Row>& rows, const DayWindow& window,
                                            QDate today);

// The top of the chart's scale: the largest value, at least 10.
double chartYMax(const std::vector<DailyPoint>& points, UsageMetric metric);
// The marks of the y axis for the scale's top: 0, then one round step after
// another (1, 2, 2.5 or 5 times a power of ten) up to the first mark at or above
// the top, the smallest such step that covers it in at most maxAxisSteps steps.
// The last mark is where the drawn scale ends.
inline constexpr int maxAxisSteps = 5;
std::vector<double> yAxisTicks(double top);
// Days between two labels of the x axis for a window of `days` days.
int chartXStride(qint64 days);
// The point whose day start lies nearest to `at`; of two equally near the earlier.
std::optional<DailyPoint> nearestPoint(const std::vector<DailyPoint>& points, const QDateTime& at);

} // namespace UsageData
