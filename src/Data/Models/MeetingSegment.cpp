/*
 * Connects speaker segments to the shared JSON templates and defines the number format used in the
 * identifiers of both segment types. The format matters because a changed spelling would change
 * the identifiers.
 */
#include "Data/Models/MeetingSegment.h"

#include "Data/Models/SegmentJson.h"

#include <QLocale>

#include <cmath>

namespace {

const SegmentJsonKeys<MeetingSegment> jsonKeys{
    &MeetingSegment::speakerId, QLatin1String("speaker_id"),
    &MeetingSegment::speakerLabel, QLatin1String("speaker_label")};

} // namespace

QString segmentNumberText(double value)
{
    // Only segments in memory get here with such values, since toJson() refuses them.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The sign is dropped just for choosing the notation; the output uses the original value.
    const double magnitude = std::fabs(value);
    // Plain decimal notation between 1e-4 and 2^53, exponent notation outside.
    if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0)) {
        QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
        // The shortest form of a whole number has no point: 3 becomes "3" and then "3.0", while
        // 12.5 stays as it is.
        if (!text.contains(QLatin1Char('.')))
            text += QStringLiteral(".0");
        return text;
    }
    // For example, 0.00005 becomes "5e-05".
    return QString::number(value, 'e', QLocale::FloatingPointShortest);
}

QString MeetingSegment::id() const
{
    return speakerId + QLatin1Char('_') + segmentNumberText(start);
}

std::optional<QByteArray> MeetingSegment::toJson() const
{
    return segmentToJson(*this, jsonKeys);
}

std::optional<MeetingSegment> MeetingSegment::fromJson(const QJsonObject& object)
{
    return segmentFromJson(object, jsonKeys);
}

std::optional<QByteArray> MeetingSegment::encodeList(const std::vector<MeetingSegment>& segments)
{
    return encodeSegmentList(segments);
}

std::optional<std::vector<MeetingSegment>> MeetingSegment::decodeList(const QByteArray& json)
{
    return decodeSegmentList<MeetingSegment>(json);
}
