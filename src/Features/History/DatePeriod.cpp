/*
 * Maps each period to its stored value, its text key and its start time. The value `all` leaves
 * each switch by break and takes the return below it.
 */
#include "Features/History/DatePeriod.h"

#include "Localization/LocalizationManager.h"

#include <QTimeZone>

QList<DatePeriod> DatePeriods::allCases()
{
    return {DatePeriod::today, DatePeriod::week, DatePeriod::month, DatePeriod::all};
}

QString DatePeriods::rawValue(DatePeriod period)
{
    switch (period) {
    case DatePeriod::today: return QStringLiteral("today");
    case DatePeriod::week: return QStringLiteral("week");
    case DatePeriod::month: return QStringLiteral("month");
    case DatePeriod::all: break;
    }
    return QStringLiteral("all");
}

std::optional<DatePeriod> DatePeriods::fromRawValue(const QString& raw)
{
    // Searches through rawValue() itself, so reading and writing cannot drift apart.
    for (DatePeriod period : allCases()) {
        if (rawValue(period) == raw)
            return period;
    }
    return std::nullopt;
}

QString DatePeriods::titleKey(DatePeriod period)
{
    switch (period) {
    case DatePeriod::today: return QStringLiteral("history.today");
    case DatePeriod::week: return QStringLiteral("history.7days");
    case DatePeriod::month: return QStringLiteral("history.30days");
    case DatePeriod::all: break;
    }
    return QStringLiteral("history.all");
}

QString DatePeriods::title(DatePeriod period)
{
    return LocalizationManager::shared().t(titleKey(period));
}

// With now at 15 March 2026, 10:30, today starts on 15 March at 00:00, week on 8 March at 10:30
// and month on 13 February at 10:30. Where a clock change skips midnight, startOfDay gives the
// day's first valid moment.
std::optional<QDateTime> DatePeriods::startDate(DatePeriod period, const QDateTime& now)
{
    switch (period) {
    case DatePeriod::today: return now.date().startOfDay(now.timeZone());
    case DatePeriod::week: return now.addDays(-7);
    case DatePeriod::month: return now.addDays(-30);
    case DatePeriod::all: break;
    }
    return std::nullopt;
}
