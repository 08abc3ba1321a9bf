#include "Features/Usage/UsageFormat.h"

#include <cmath>
#include <limits>

namespace UsageFormat {

QString formatNumber(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    return QString::asprintf("%.1fk", double(count) / 1000.0);
}

QString formatDuration(qint64 milliseconds)
{
    const qint64 seconds = milliseconds / 1000;
    if (milliseconds <= 59'999)
        return QString::number(seconds) + QLatin1Char('s');
    if (milliseconds <= 3'599'999)
        return QString::number(seconds / 60) + QLatin1Char('m');
    return QString::number(seconds / 3600) + QStringLiteral("h ") + QString::number(seconds % 3600 / 60)
        + QLatin1Char('m');
}

QString formatOneDecimal(double value)
{
    return QString::asprintf("%.1f", value);
}

qint64 wholeMilliseconds(double milliseconds)
{
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(milliseconds) || milliseconds >= limit || milliseconds < -limit)
        return 0;
    return qint64(std::trunc(milliseconds));
}

QString annotationText(const DailyPoint& point, UsageMetric metric, const QString& wordsText)
{
    switch (metric) {
    case UsageMetric::meetings:
        // printf rounds an exact half to the even neighbour.
        return QString::asprintf("%.0f min meeting", point.meetingMinutes);
    case UsageMetric::ai:
        return QString::number(point.aiRequests) + QStringLiteral(" AI");
    case UsageMetric::words:
        break;
    }
    return QString::number(point.words) + QLatin1Char(' ') + wordsText.toLower();
}

} // namespace UsageFormat
