#include "Features/Usage/UsageFormat.h"

#include "Localization/CountedText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace UsageFormat {

namespace {

// printf's "%.Nf" in the C locale: correctly rounded, an exact half to the even
// neighbour, a point as decimal separator. QString::asprintf rounds halves away
// from zero and snprintf follows the process's numeric locale, so neither fits.
QString fixed(double value, int precision)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc())
        return QString();
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

// Whole minutes, an exact half to the even neighbour; 0 for what is not a
// finite number in range.
qint64 wholeMinutes(double minutes)
{
    if (!std::isfinite(minutes) || std::fabs(minutes) >= 9.0e18)
        return 0;
    return qint64(std::nearbyint(minutes));
}

} // namespace

QString formatNumber(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    return fixed(double(count) / 1000.0, 1) + QLatin1Char('k');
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
    return fixed(value, 1);
}

qint64 wholeMilliseconds(double milliseconds)
{
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(milliseconds) || milliseconds >= limit || milliseconds < -limit)
        return 0;
    return qint64(std::trunc(milliseconds));
}

QString annotationText(const DailyPoint& point, UsageMetric metric)
{
    switch (metric) {
    case UsageMetric::meetings:
        return countedText(QStringLiteral("usage.meetingMinutes"), wholeMinutes(point.meetingMinutes));
    case UsageMetric::ai:
        return countedText(QStringLiteral("usage.aiCount"), point.aiRequests);
    case UsageMetric::words:
        break;
    }
    return countedText(QStringLiteral("usage.wordCount"), point.words);
}

} // namespace UsageFormat
