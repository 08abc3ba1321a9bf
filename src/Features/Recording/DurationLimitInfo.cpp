/*
 * Builds the limit details from a loosely typed map, where a missing or unusable value leaves its
 * field at zero.
 */
#include "Features/Recording/DurationLimitInfo.h"

#include <cmath>
#include <optional>

namespace {

std::optional<qint64> integerValue(const QVariantMap& details, const char* key)
{
    const auto it = details.constFind(QLatin1String(key));
    if (it == details.constEnd())
        return std::nullopt;
    const QVariant& value = *it;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        // JSON numbers may arrive as doubles; only whole values count as integers.
        const double number = value.toDouble();
        // The bound stays below the qint64 maximum of about 9.22e18, so the cast cannot overflow.
        // 90.0 gives 90, while 1.5, NaN and infinity give nullopt.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18)
            return static_cast<qint64>(number);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

DurationLimitInfo DurationLimitInfo::from(const QVariantMap& details, bool isMeeting)
{
    DurationLimitInfo info;
    info.elapsedMs = integerValue(details, "elapsed_ms").value_or(0);
    // A minutes entry that is not a whole number counts as missing, so the milliseconds are tried
    // next: 5,400,000 gives 90, and 119,999 gives 1.
    if (const auto minutes = integerValue(details, "max_duration_min"))
        info.maxDurationMin = *minutes;
    else if (const auto ms = integerValue(details, "max_duration_ms"))
        info.maxDurationMin = *ms / 60'000; // C++ division truncates toward zero
    info.isMeeting = isMeeting;
    return info;
}
