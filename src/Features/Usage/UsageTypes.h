#pragma once

#include "Features/History/DatePeriod.h"
#include "Services/Metrics/UserStats.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <array>

inline constexpr std::array<DatePeriod, 4> kAllDatePeriods{DatePeriod::today, DatePeriod::week, DatePeriod::month,
                                                           DatePeriod::all};
QString rawValue(DatePeriod period);
// Localisation key of the period's title.
QString titleKey(DatePeriod period);

// Which records the usage totals count.
enum class UsageMode { all, regular, meeting };
inline constexpr std::array<UsageMode, 3> kAllUsageModes{UsageMode::all, UsageMode::regular, UsageMode::meeting};
QString rawValue(UsageMode mode);
QString title(UsageMode mode);
QString icon(UsageMode mode);

// The value the daily chart plots.
enum class UsageMetric { words, meetings, ai };
inline constexpr std::array<UsageMetric, 3> kAllUsageMetrics{UsageMetric::words, UsageMetric::meetings,
                                                             UsageMetric::ai};
QString rawValue(UsageMetric metric);
// The words title is the text of "billing.words"; the others are literals.
QString title(UsageMetric metric);
QString icon(UsageMetric metric);

// The totals on display: the same fields as the service's UserStats.
struct UsageStats : UserStats {
    UsageStats() = default;
    explicit UsageStats(const UserStats& stats)
        : UserStats(stats)
    {
    }
};

// One local calendar day of activity.
struct DailyPoint {
    QDate date;
    qint64 words = 0;
    qint64 sessions = 0;
    double durationMinutes = 0;
    double meetingMinutes = 0;
    qint64 aiRequests = 0;

    QDate id() const { return date; }
    double value(UsageMetric metric) const;
    // "MMM d" in the interface language's locale.
    QString fullLabel() const;

    friend bool operator==(const DailyPoint&, const DailyPoint&) = default;
};
