#include "Data/Models/MeetingSegment.h"

#include "Data/Models/JsonObjectWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <cmath>

QString segmentNumberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    const double magnitude = std::fabs(value);
    // Plain decimal notation between 1e-4 and 2^53, exponent notation outside.
    if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0)) {
        QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
        if (!text.contains(QLatin1Char('.')))
            text += QStringLiteral(".0");
        return text;
    }
    return QString::number(value, 'e', QLocale::FloatingPointShortest);
}

QString MeetingSegment::id() const
{
    return speakerId + QLatin1Char('_') + segmentNumberText(start);
}

std::optional<QByteArray> MeetingSegment::toJson() const
{
    JsonObjectWriter writer;
    writer.addString(QStringLiteral("speaker_id"), speakerId);
    writer.addString(QStringLiteral("speaker_label"), speakerLabel);
    writer.addString(QStringLiteral("text"), text);
    if (!writer.addNumber(QStringLiteral("start"), start) || !writer.addNumber(QStringLiteral("end"), end))
        return std::nullopt;
    writer.addString(QStringLiteral("start_formatted"), startFormatted);
    writer.addString(QStringLiteral("end_formatted"), endFormatted);
    return writer.toJson();
}

std::optional<MeetingSegment> MeetingSegment::fromJson(const QJsonObject& o)
{
    const QJsonValue speakerId = o.value(QLatin1String("speaker_id"));
    const QJsonValue speakerLabel = o.value(QLatin1String("speaker_label"));
    const QJsonValue text = o.value(QLatin1String("text"));
    const QJsonValue start = o.value(QLatin1String("start"));
    const QJsonValue end = o.value(QLatin1String("end"));
    const QJsonValue startFormatted = o.value(QLatin1String("start_formatted"));
    const QJsonValue endFormatted = o.value(QLatin1String("end_formatted"));
    if (!speakerId.isString() || !speakerLabel.isString() || !text.isString() || !start.isDouble() || !end.isDouble()
        || !startFormatted.isString() || !endFormatted.isString())
        return std::nullopt;
    return MeetingSegment{speakerId.toString(), speakerLabel.toString(), text.toString(), start.toDouble(),
                          end.toDouble(), startFormatted.toString(), endFormatted.toString()};
}

std::optional<QByteArray> MeetingSegment::encodeList(const std::vector<MeetingSegment>& segments)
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

std::optional<std::vector<MeetingSegment>> MeetingSegment::decodeList(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    std::vector<MeetingSegment> segments;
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
