/*
 * Creates channel segments from raw times and connects them to the JSON templates shared with
 * MeetingSegment. The label and the formatted times are worked out once, in from(), and then
 * travel as ordinary stored texts; reading JSON takes them as they are. The list functions call
 * templates that come back to toJson() and fromJson() for each element.
 */
#include "Data/Models/ChannelSegment.h"

#include "Data/Models/MeetingSegment.h"
#include "Data/Models/SegmentJson.h"

#include <cmath>
#include <limits>

namespace {

// Member pointers tell the shared templates which two fields differ between the segment types.
const SegmentJsonKeys<ChannelSegment> jsonKeys{
    &ChannelSegment::channel, QLatin1String("channel"),
    &ChannelSegment::channelLabel, QLatin1String("channel_label")};

} // namespace

QString ChannelSegment::id() const
{
    // A start of 3 gives "microphone_3.0". Two segments with equal channel and start get the same
    // identifier.
    return channel + QLatin1Char('_') + segmentNumberText(start);
}

QString ChannelSegment::formatTimestamp(double seconds)
{
    // Values the service never sends (not finite, beyond 64 bits) show as zero or clamp.
    qint64 total = 0;
    if (std::isfinite(seconds)) {
        const double truncated = std::trunc(seconds);
        // Converting a double outside the 64-bit range is undefined behaviour, so the limits are
        // tested first. 9.2e18 lies a little below 2^63.
        if (truncated >= 9.2e18)
            total = std::numeric_limits<qint64>::max();
        else if (truncated <= -9.2e18)
            total = std::numeric_limits<qint64>::min();
        else
            total = qint64(truncated);
    }
    // 3725.9 is cut to 3725, which gives 1, 2 and 5 and prints as "1:02:05"; 75.8 prints as
    // "01:15".
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 secs = total % 60;
    if (total < 3600)
        return QString::asprintf("%02lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(secs));
    return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                             static_cast<long long>(secs));
}

ChannelSegment ChannelSegment::from(const QString& channel, const QString& text, double segmentStart, double segmentEnd)
{
    // The values follow the declaration order of the struct's members.
    return ChannelSegment{channel,
                          channel == QLatin1String("microphone") ? QStringLiteral("You") : QStringLiteral("Screen"),
                          text,
                          segmentStart,
                          segmentEnd,
                          formatTimestamp(segmentStart),
                          formatTimestamp(segmentEnd)};
}

std::optional<QByteArray> ChannelSegment::toJson() const
{
    return segmentToJson(*this, jsonKeys);
}

std::optional<ChannelSegment> ChannelSegment::fromJson(const QJsonObject& object)
{
    return segmentFromJson(object, jsonKeys);
}

std::optional<QByteArray> ChannelSegment::encodeList(const std::vector<ChannelSegment>& segments)
{
    return encodeSegmentList(segments);
}

std::optional<std::vector<ChannelSegment>> ChannelSegment::decodeList(const QByteArray& json)
{
    return decodeSegmentList<ChannelSegment>(json);
}
