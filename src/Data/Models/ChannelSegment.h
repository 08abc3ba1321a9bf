#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// One stretch of a meeting by audio channel: the microphone ("microphone", shown as
// "You") or the computer's audio output ("system", shown as "Screen"). JSON keys:
// "channel", "channel_label", "text", "start", "end", "start_formatted",
// "end_formatted" (all required).
struct ChannelSegment {
    QString channel;
    QString channelLabel;
    QString text;
    double start = 0;
    double end = 0;
    QString startFormatted;
    QString endFormatted;

    // The channel, "_" and the start ("microphone_12.5").
    QString id() const;

    bool operator==(const ChannelSegment&) const = default;

    // A segment of the service's per-channel result: labelled "You" for exactly
    // "microphone" and "Screen" for any other channel, with formatted times.
    static ChannelSegment from(const QString& channel, const QString& text, double segmentStart, double segmentEnd);

    std::optional<QByteArray> toJson() const;
    static std::optional<ChannelSegment> fromJson(const QJsonObject& object);

    static std::optional<QByteArray> encodeList(const std::vector<ChannelSegment>& segments);
    static std::optional<std::vector<ChannelSegment>> decodeList(const QByteArray& json);

private:
    // Seconds as "mm:ss", or "h:mm:ss" from one hour on.
    static QString formatTimestamp(double seconds);
};
