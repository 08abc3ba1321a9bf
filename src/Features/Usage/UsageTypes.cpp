/*
 * Maps periods, modes and metrics to fixed identifiers, titles and icon names, and gives a daily
 * point's value and label. In each switch one case breaks to the return below it, so a value
 * outside the enum still gets a result, and without a default the compiler can warn about an
 * enumerator left out.
 */
#include "Features/Usage/UsageTypes.h"

#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"

#include <QLocale>

// UsageModel sends this text to the metrics service as the period, so it must stay one the service
// knows.
QString rawValue(DatePeriod period)
{
    return DatePeriods::rawValue(period);
}

QString titleKey(DatePeriod period)
{
    return DatePeriods::titleKey(period);
}

QString rawValue(UsageMode mode)
{
    switch (mode) {
    case UsageMode::regular:
        return QStringLiteral("regular");
    case UsageMode::meeting:
        return QStringLiteral("meeting");
    case UsageMode::all:
        break;
    }
    return QStringLiteral("all");
}

QString title(UsageMode mode)
{
    switch (mode) {
    case UsageMode::regular:
        return QStringLiteral("Regular");
    case UsageMode::meeting:
        return QStringLiteral("Meeting");
    case UsageMode::all:
        break;
    }
    return QStringLiteral("All");
}

QString icon(UsageMode mode)
{
    switch (mode) {
    case UsageMode::regular:
        return QStringLiteral("mic");
    case UsageMode::meeting:
        return QStringLiteral("person.2");
    case UsageMode::all:
        break;
    }
    return QStringLiteral("square.stack.3d.up");
}

QString rawValue(UsageMetric metric)
{
    switch (metric) {
    case UsageMetric::meetings:
        return QStringLiteral("meetings");
    case UsageMetric::ai:
        return QStringLiteral("ai");
    case UsageMetric::words:
        break;
    }
    return QStringLiteral("words");
}

QString title(UsageMetric metric)
{
    switch (metric) {
    case UsageMetric::meetings:
        return QStringLiteral("Meeting");
    case UsageMetric::ai:
        return QStringLiteral("AI");
    case UsageMetric::words:
        break;
    }
    // Looked up at each call, so this title follows the interface language, while the two above
    // are returned as written.
    return LocalizationManager::shared().t(QStringLiteral("billing.words"));
}

QString icon(UsageMetric metric)
{
    switch (metric) {
    case UsageMetric::meetings:
        return QStringLiteral("person.2");
    case UsageMetric::ai:
        return QStringLiteral("sparkles");
    case UsageMetric::words:
        break;
    }
    return QStringLiteral("text.word.spacing");
}

double DailyPoint::value(UsageMetric metric) const
{
    switch (metric) {
    case UsageMetric::meetings:
        return meetingMinutes;
    case UsageMetric::ai:
        return double(aiRequests);
    case UsageMetric::words:
        break;
    }
    // Counts become doubles like the minutes, so one chart scale serves every metric.
    return double(words);
}

QString DailyPoint::fullLabel() const
{
    // The month's name comes from the interface locale but the order is fixed and the year left
    // out: 5 March reads "Mar 5" in English.
    return interfaceLocale().toString(date, QStringLiteral("MMM d"));
}
