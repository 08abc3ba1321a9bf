#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// One stretch of a meeting spoken by one speaker, as the speech service separates
// speakers. JSON keys: "speaker_id", "speaker_label", "text", "start", "end",
// "start_formatted", "end_formatted" (all required).
struct MeetingSegment {
    QString speakerId;
    QString speakerLabel;
    QString text;
    double start = 0;
    double end = 0;
    QString startFormatted;
    QString endFormatted;

    // The speaker identifier, "_" and the start ("spk_12.5", "spk_3.0").
    QString id() const;

    bool operator==(const MeetingSegment&) const = default;

    // Fails (nullopt) when start or end cannot be written as JSON.
    std::optional<QByteArray> toJson() const;
    // Fails when any of the seven members is missing or of the wrong type.
    static std::optional<MeetingSegment> fromJson(const QJsonObject& object);

    static std::optional<QByteArray> encodeList(const std::vector<MeetingSegment>& segments);
    // The whole array or nothing: one bad element fails the list.
    static std::optional<std::vector<MeetingSegment>> decodeList(const QByteArray& json);
};

// A start time as it appears in a segment's identifier: the shortest decimal form that
// reads back as the same number, always with a fractional part or an exponent.
QString segmentNumberText(double value);
