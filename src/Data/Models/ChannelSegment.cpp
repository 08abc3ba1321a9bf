#include "Data/Models/ChannelSegment.h"

#include "Data/Models/JsonObjectWriter.h"
#include "Data/Models/MeetingSegment.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

QString ChannelSegment::id() const
{
    return channel + QLatin1Char('_') + segmentNumberText(start);
}

QString ChannelSegment::formatTimestamp(double seconds)
{
    // Values the service never sends (not finite, beyond 64 bits) show as zero or clamp.
    qint64 total = 0;
    if (std::isfinite(seconds)) {
        const double truncated = std::trunc(seconds);
        if (truncated >= 9.2e18)
            total = std::numeric_limits<qint64>::max();
        else if (truncated <= -9.2e18)
            total = std::numeric_limits<qint64>::min();
        else
            total = qint64(truncated);
    }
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
    JsonObjectWriter writer;
    writer.addString(QStringLiteral("channel"), channel);
    writer.addString(QStringLiteral("channel_label"), channelLabel);
    writer.addString(QStringLiteral("text"), text);
    if (!writer.addNumber(QStringLiteral("start"), start) || !writer.addNumber(QStringLiteral("end"), end))
        return std::nullopt;
    writer.addString(QStringLiteral("start_formatted"), startFormatted);
    writer.addString(QStringLiteral("end_formatted"), endFormatted);
    return writer.toJson();
}

std::optional<ChannelSegment> ChannelSegment::fromJson(const QJsonObject& o)
{
    const QJsonValue channel = o.value(QLatin1String("channel"));
    const QJsonValue channelLabel = o.value(QLatin1String("channel_label"));
    const QJsonValue text = o.value(QLatin1String("text"));
    const QJsonValue start = o.value(QLatin1String("start"));
    const QJsonValue end = o.value(QLatin1String("end"));
    const QJsonValue startFormatted = o.value(QLatin1String("start_formatted"));
    const QJsonValue endFormatted = o.value(QLatin1String("end_formatted"));
    if (!channel.isString() || !channelLabel.isString() || !text.isString() || !start.isDouble() || !end.isDouble()
        || !startFormatted.isString() || !endFormatted.isString())
        return std::nullopt;
    return ChannelSegment{channel.toString(), channelLabel.toString(), text.toString(), start.toDouble(),
                          end.toDouble(), startFormatted.toString(), endFormatted.toString()};
}

std::optional<QByteArray> ChannelSegment::encodeList(const std::vector<ChannelSegment>& segments)
{
    QByteArray out = "[";
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto element = segments[i].toJson();
        if (!element)
            return std::nullopt;
        if (i > 0)
            out += ',';
        out += *element;
    }
    out += ']';
    return out;
}

std::optional<std::vector<ChannelSegment>> ChannelSegment::decodeList(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    std::vector<ChannelSegment> segments;
    for (const QJsonValue& element : doc.array()) {
        if (!element.isObject())
            return std::nullopt;
        auto segment = fromJson(element.toObject());
        if (!segment)
            return std::nullopt;
        segments.push_back(std::move(*segment));
    }
    return segments;
}
