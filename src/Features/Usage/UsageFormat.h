#pragma once

#include "Features/Usage/UsageTypes.h"

#include <QString>

// Texts of the usage figures. Every number is written with a point as decimal
// separator whatever the locale.
namespace UsageFormat {

// Below 1000 the plain integer, else thousands with one decimal and "k" (1.2k).
QString formatNumber(qint64 count);
// "59s", "59m", "1h 30m": whole seconds below a minute, whole minutes below an hour.
QString formatDuration(qint64 milliseconds);
// One decimal: 12.35 gives "12.3".
QString formatOneDecimal(double value);
// An average duration truncated to whole milliseconds; not finite or out of range gives 0.
qint64 wholeMilliseconds(double milliseconds);
// Second line of the chart's annotation for a day, in the interface language:
// "1234 words", "12 min meeting".
QString annotationText(const DailyPoint& point, UsageMetric metric);

} // namespace UsageFormat
