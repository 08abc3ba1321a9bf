/*
 * Computes usage figures for one user from the stored transcription records, and the scales for
 * charting them. A day window and a mode become a predicate; localTotals sums over it, while the
 * daily series fetches rows and tallies them into points per local day. The series can be read in
 * one call with dailySeries, or split into dailySeriesQuery and dailySeriesFromRows, which must
 * then be given the same window. The points come out in day order, and nearestPoint depends on
 * that.
 */
#include "Features/Usage/UsageData.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <map>

namespace UsageData {

namespace {

const QString kUserId = QStringLiteral("userId");
const QString kCreatedAt = QStringLiteral("createdAt");
const QString kMeeting = QStringLiteral("isMeetingMode");
const QString kWords = QStringLiteral("wordCount");
const QString kDuration = QStringLiteral("durationMs");

// Records of the user created within the window (all of them without one).
Predicate windowPredicate(const QString& userId, const std::optional<DayWindow>& window)
{
    Predicate predicate = Predicate::equals(kUserId, userId);
    if (window) {
        // The span is half-open in local time: a bounded window from 3 to 5 May takes records from
        // the start of 3 May up to, but not including, the start of 6 May, so the last day counts
        // in full.
        predicate = predicate && Predicate::greaterOrEqual(kCreatedAt, window->first.startOfDay());
        if (window->boundedAbove)
            predicate = predicate && Predicate::lessThan(kCreatedAt, window->last.addDays(1).startOfDay());
    }
    return predicate;
}

// Narrows a predicate to the records of the mode's kind (both for the mode all).
Predicate modePredicate(Predicate predicate, UsageMode mode)
{
    if (mode == UsageMode::all)
        return predicate;
    return predicate && Predicate::equals(kMeeting, mode == UsageMode::meeting);
}

} // namespace

std::optional<QDate> oldestRecordDay(ModelContext& context, const QString& userId)
{
    FetchDescriptor descriptor;
    descriptor.predicate = Predicate::equals(kUserId, userId);
    descriptor.sortBy = {{kCreatedAt, true}};
    descriptor.fetchLimit = 1;
    const auto rows = context.fetchValues(TranscriptionRecord::schemaMetadata(), descriptor, {kCreatedAt});
    if (rows.empty() || !rows.front().value(0).toDateTime().isValid())
        return std::nullopt;
    return rows.front().value(0).toDateTime().toLocalTime().date();
}

// Both ends belong to the window, hence the offsets of 6 and 29 for 7 and 30 days: week on 10 June
// starts on 4 June. oldestDay matters for the period all alone.
DayWindow presetWindow(DatePeriod period, QDate today, std::optional<QDate> oldestDay)
{
    switch (period) {
    case DatePeriod::today:
        return {today, today};
    case DatePeriod::week:
        return {today.addDays(-6), today};
    case DatePeriod::month:
        return {today.addDays(-29), today};
    case DatePeriod::all:
        break;
    }
    if (!oldestDay)
        return {today.addDays(-29), today};
    // Spans at least seven days: with a first record from yesterday, the window still starts six
    // days back.
    return {std::min(*oldestDay, today.addDays(-6)), today};
}

DayWindow customWindow(QDate a, QDate b)
{
    return {std::min(a, b), std::max(a, b), true};
}

UsageStats localTotals(ModelContext& context, const QString& userId, UsageMode mode,
                       const std::optional<DayWindow>& window, QDate today)
{
    const EntitySchema& entity = TranscriptionRecord::schemaMetadata();
    const Predicate predicate = modePredicate(windowPredicate(userId, window), mode);
    // The sums come back in this order: index 0 is words, index 1 is duration.
    const QStringList fields{kWords, kDuration};
    const ModelContext::Sums total = context.sum(entity, predicate, fields);
    // Narrows the same predicate, so the week figures obey the window and the mode too: a custom
    // window that ended a month ago gives zeros here.
    const ModelContext::Sums week = context.sum(
        entity, predicate && Predicate::greaterOrEqual(kCreatedAt, today.addDays(-6).startOfDay()), fields);

    UsageStats stats;
    stats.totalSessions = total.count;
    stats.totalWords = total.sums[0];
    stats.totalDurationMs = total.sums[1];
    stats.thisWeekSessions = week.count;
    stats.thisWeekWords = week.sums[0];
    stats.thisWeekDurationMs = week.sums[1];
    // Without sessions the averages keep their defaults, and nothing is divided by zero.
    if (total.count > 0) {
        stats.averageWordsPerSession = double(stats.totalWords) / double(total.count);
        stats.averageDurationMs = double(stats.totalDurationMs) / double(total.count);
    }
    return stats;
}

namespace {

// tallyDays reads these by position, 0 to 3, so a change of order here must be made there too.
const QStringList& seriesFields()
{
    static const QStringList fields{kCreatedAt, kWords, kDuration, kMeeting};
    return fields;
}

FetchDescriptor seriesDescriptor(const QString& userId, UsageMode mode, const DayWindow& window)
{
    FetchDescriptor descriptor;
    descriptor.predicate = modePredicate(windowPredicate(userId, window), mode);
    descriptor.sortBy = {{kCreatedAt, true}};
    return descriptor;
}

// Tallies rows of seriesFields() (oldest first) into one point per day; values(row)
// gives a row's fields in that order.
template <class Rows, class Values>
std::vector<DailyPoint> tallyDays(const Rows& rows, Values values, const DayWindow& window, QDate today)
{
    struct Tally {
        qint64 words = 0;
        qint64 sessions = 0;
        qint64 durationMs = 0;
        qint64 meetingMs = 0;
    };
    std::map<QDate, Tally> tally;
    // Indexing creates a zero entry, so days without records still get a point; days after today
    // are not seeded.
    for (QDate day = window.first; day <= window.last && day <= today; day = day.addDays(1))
        tally[day];
    // The records come oldest first, so the local day is worked out once per day:
    // a record inside the current day's span [start, next) needs no time zone lookup.
    Tally* current = nullptr;
    qint64 dayStartMs = 0;
    qint64 nextDayStartMs = 0;
    for (const auto& row : rows) {
        const auto& fields = values(row);
        const QDateTime created = fields[0].toDateTime();
        if (!created.isValid())
            continue;
        const qint64 ms = created.toMSecsSinceEpoch();
        if (!current || ms < dayStartMs || ms >= nextDayStartMs) {
            const QDate date = created.toLocalTime().date();
            // A std::map does not move its entries, so the pointer stays valid as later days are
            // inserted. A record on a day not seeded above gets an entry of its own.
            current = &tally[date];
            // Both ends come from the calendar rather than from adding 24 hours, as a day with a
            // clock change can last 23 or 25.
            dayStartMs = date.startOfDay().toMSecsSinceEpoch();
            nextDayStartMs = date.addDays(1).startOfDay().toMSecsSinceEpoch();
        }
        const qint64 duration = fields[2].toLongLong();
        current->words += fields[1].toLongLong();
        current->sessions += 1;
        current->durationMs += duration;
        if (fields[3].toBool())
            current->meetingMs += duration;
    }

    std::vector<DailyPoint> points;
    points.reserve(tally.size());
    for (const auto& [day, counts] : tally)
        points.push_back({day, counts.words, counts.sessions, double(counts.durationMs) / 60000.0,
                          double(counts.meetingMs) / 60000.0, 0});
    return points;
}

} // namespace

std::vector<DailyPoint> dailySeries(ModelContext& context, const QString& userId, UsageMode mode,
                                    const DayWindow& window, QDate today)
{
    const auto rows = context.fetchValues(TranscriptionRecord::schemaMetadata(),
                                          seriesDescriptor(userId, mode, window), seriesFields());
    // The spelled-out return type keeps this a reference; a deduced one would copy the row.
    return tallyDays(rows, [](const QVariantList& row) -> const QVariantList& { return row; }, window, today);
}

ModelContext::RowsQuery dailySeriesQuery(const ModelContext& context, const QString& userId, UsageMode mode,
                                         const DayWindow& window)
{
    return context.rowsQuery(TranscriptionRecord::schemaMetadata(), seriesDescriptor(userId, mode, window),
                             seriesFields());
}

std::vector<DailyPoint> dailySeriesFromRows(const std::vector<ModelContext::Row>& rows, const DayWindow& window,
                                            QDate today)
{
    return tallyDays(
        rows, [](const ModelContext::Row& row) -> const std::vector<QVariant>& { return row.values; }, window, today);
}

double chartYMax(const std::vector<DailyPoint>& points, UsageMetric metric)
{
    double top = 0;
    for (const DailyPoint& point : points)
        top = std::max(top, point.value(metric));
    // Keeps the axis from collapsing when there are no points or just small values: a highest
    // value of 3 still gives 10.
    return std::max(top, 10.0);
}

std::vector<double> yAxisTicks(double top)
{
    if (!std::isfinite(top) || top <= 0)
        top = 1;
    // The power of ten at or below the ideal step. If maxAxisSteps is 5, a top of 23 has an ideal
    // step of 4.6 and a magnitude of 1; the multiples 1, 2 and 2.5 would need 23, 12 and 10 steps,
    // so 5 is chosen and the ticks run from 0 to 25.
    const double magnitude = std::pow(10.0, std::floor(std::log10(top / maxAxisSteps)));
    // Fits whenever none of the multiples below does, as the ideal step is less than ten
    // magnitudes.
    double step = 10 * magnitude;
    for (const double multiple : {1.0, 2.0, 2.5, 5.0}) {
        // A hair of tolerance: a top of exactly five steps takes five steps.
        if (std::ceil(top / (multiple * magnitude) - 1e-9) <= maxAxisSteps) {
            step = multiple * magnitude;
            break;
        }
    }
    const int steps = std::max(1, int(std::ceil(top / step - 1e-9)));
    std::vector<double> ticks;
    ticks.reserve(size_t(steps) + 1);
    for (int i = 0; i <= steps; ++i)
        ticks.push_back(i * step);
    return ticks;
}

// The limits are inclusive: 14 days give a stride of 2, 15 days one of 5.
int chartXStride(qint64 days)
{
    if (days <= 7)
        return 1;
    if (days <= 14)
        return 2;
    if (days <= 30)
        return 5;
    return 10;
}

std::optional<DailyPoint> nearestPoint(const std::vector<DailyPoint>& points, const QDateTime& at)
{
    if (points.empty())
        return std::nullopt;
    // The points are in day order: only the ones around at's own day can be
    // nearest, so a pointer move over years of days costs a search, not a walk.
    const QDate day = at.toLocalTime().date();
    const auto after = std::lower_bound(points.begin(), points.end(), day,
                                        [](const DailyPoint& point, QDate d) { return point.date < d; });
    std::optional<DailyPoint> best;
    qint64 bestDistance = 0;
    const auto consider = [&](std::vector<DailyPoint>::const_iterator it) {
        const qint64 distance = std::abs(it->date.startOfDay().secsTo(at));
        // Of two equally near the earlier: candidates come in day order.
        if (!best || distance < bestDistance) {
            best = *it;
            bestDistance = distance;
        }
    };
    if (after != points.begin())
        consider(after - 1);
    if (after != points.end()) {
        consider(after);
        // The following day has to be considered as well, since a point sits at the start of its
        // day: at 18:00 on 5 May, 5 May is 18 hours away and 6 May is 6.
        if (after + 1 != points.end())
            consider(after + 1);
    }
    return best;
}

} // namespace UsageData
