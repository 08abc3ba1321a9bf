#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The period of the history filter and of the usage page: today, the last 7 days,
// the last 30 days or all time. Raw values are stored data ("today", "week",
// "month", "all"). Dates are computed in the time zone of the `now` passed in, so
// that "7 days ago" keeps the clock time across a daylight-saving change.
enum class DatePeriod { today, week, month, all };

namespace DatePeriods {

QList<DatePeriod> allCases();
QString rawValue(DatePeriod period);
// Exact, case-sensitive match of the four raw values; anything else is nullopt.
std::optional<DatePeriod> fromRawValue(const QString& raw);
QString titleKey(DatePeriod period);
// The interface text of the title key, looked up on every call.
QString title(DatePeriod period);
// today: local midnight of now's day; week and month: the same clock time 7 or 30
// calendar days earlier; all: nullopt.
std::optional<QDateTime> startDate(DatePeriod period, const QDateTime& now);

} // namespace DatePeriods

inline size_t qHash(DatePeriod period, size_t seed = 0)
{
    return qHash(DatePeriods::rawValue(period), seed);
}
