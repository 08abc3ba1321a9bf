#pragma once

// The JSON form meeting segments share: an owner (the speaker or the channel)
// and its label under their own keys, then "text", "start", "end",
// "start_formatted" and "end_formatted", all required, in that order. Lists of
// segments are JSON arrays that decode whole or not at all.

#include "Data/Models/JsonObjectWriter.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>

#include <optional>
#include <vector>

// Which members hold a segment's owner and label, and their JSON keys.
template <typename Segment> struct SegmentJsonKeys {
    QString Segment::*owner;
    QLatin1String ownerKey;
    QString Segment::*label;
    QLatin1String labelKey;
};

// Fails (nullopt) when start or end cannot be written as JSON.
template <typename Segment>
std::optional<QByteArray> segmentToJson(const Segment& segment, const SegmentJsonKeys<Segment>& keys)
{
    JsonObjectWriter writer;
    writer.addString(keys.ownerKey, segment.*keys.owner);
    writer.addString(keys.labelKey, segment.*keys.label);
    writer.addString(QStringLiteral("text"), segment.text);
    if (!writer.addNumber(QStringLiteral("start"), segment.start)
        || !writer.addNumber(QStringLiteral("end"), segment.end))
        return std::nullopt;
    writer.addString(QStringLiteral("start_formatted"), segment.startFormatted);
    writer.addString(QStringLiteral("end_formatted"), segment.endFormatted);
    return writer.toJson();
}

// Fails when any of the seven members is missing or of the wrong type.
template <typename Segment>
std::optional<Segment> segmentFromJson(const QJsonObject& o, const SegmentJsonKeys<Segment>& keys)
{
    const QJsonValue owner = o.value(keys.ownerKey);
    const QJsonValue label = o.value(keys.labelKey);
    const QJsonValue text = o.value(QLatin1String("text"));
    const QJsonValue start = o.value(QLatin1String("start"));
    const QJsonValue end = o.value(QLatin1String("end"));
    const QJsonValue startFormatted = o.value(QLatin1String("start_formatted"));
    const QJsonValue endFormatted = o.value(QLatin1String("end_formatted"));
    if (!owner.isString() || !label.isString() || !text.isString() || !start.isDouble() || !end.isDouble()
        || !startFormatted.isString() || !endFormatted.isString())
        return std::nullopt;
    Segment segment;
    segment.*keys.owner = owner.toString();
    segment.*keys.label = label.toString();
    segment.text = text.toString();
    segment.start = start.toDouble();
    segment.end = end.toDouble();
    segment.startFormatted = startFormatted.toString();
    segment.endFormatted = endFormatted.toString();
    return segment;
}

// A compact JSON array of the segments' own JSON; fails when any element does.
template <typename Segment> std::optional<QByteArray> encodeSegmentList(const std::vector<Segment>& segments)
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

// The whole array or nothing: one element that is not a valid segment fails the list.
template <typename Segment> std::optional<std::vector<Segment>> decodeSegmentList(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    std::vector<Segment> segments;
    for (const QJsonValue& element : doc.array()) {
        if (!element.isObject())
            return std::nullopt;
        auto segment = Segment::fromJson(element.toObject());
        if (!segment)
            return std::nullopt;
        segments.push_back(std::move(*segment));
    }
    return segments;
}
