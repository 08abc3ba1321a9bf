/*
 * Turns a list of meeting segments into subtitle or transcript text. Each export method walks the
 * segments in order, collects strings in a list and joins them at the end, so separators appear
 * between entries only. The subtitle formats share the time splitting and the cue clean-up of the
 * helpers below and differ in separator, numbering and escaping. The plain-text export uses
 * neither helper and takes the segment's preformatted start time.
 */
#include "Services/MeetingDetection/MeetingExporter.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

QString speakerOf(const MeetingSegment& segment, const QMap<QString, QString>& speakerNames)
{
    const auto named = speakerNames.constFind(segment.speakerId);
    return named != speakerNames.cend() ? *named : segment.speakerLabel;
}

struct TimeParts {
    int64_t hours, minutes, seconds, milliseconds;
};

// Milliseconds are truncated, never rounded: 3599.999 s prints 998 ms.
TimeParts timeParts(double t)
{
    // This test comes before the integer cast, because converting a NaN or infinite double to
    // int64_t is undefined.
    if (!std::isfinite(t) || t < 0)
        t = 0;
    // The cap keeps the cast below within the range of int64_t.
    t = std::min(t, 1e12);
    const auto whole = static_cast<int64_t>(t);
    const auto milliseconds = static_cast<int64_t>((t - double(whole)) * 1000.0);
    // For 3725 s this gives hours 1, minutes (3725 - 3600) / 60 = 2 and seconds 3725 - 62 * 60 =
    // 5.
    const int64_t hours = whole / 3600;
    const int64_t minutes = (whole - hours * 3600) / 60;
    const int64_t seconds = whole - (whole / 60) * 60;
    return {hours, minutes, seconds, milliseconds};
}

QString formatTime(double t, char separator)
{
    const TimeParts p = timeParts(t);
    // The widths are minimums: 360000 s prints as 100:00:00 with three hour digits.
    return QString::asprintf("%02lld:%02lld:%02lld%c%03lld", (long long)p.hours, (long long)p.minutes,
        (long long)p.seconds, separator, (long long)p.milliseconds);
}

// One cue's text with no blank line in it and LF line ends.
QString cueText(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    // Lines holding only whitespace are dropped too; the lines that stay keep their own
    // indentation.
    lines.erase(
        std::remove_if(lines.begin(), lines.end(), [](const QString& line) { return line.trimmed().isEmpty(); }),
        lines.end());
    return lines.join(QLatin1Char('\n'));
}

QString srtCue(const QString& text)
{
    QString cue = cueText(text);
    // Repeated until none is left: "--->" would otherwise leave "-->".
    while (cue.contains(QStringLiteral("-->")))
        cue.replace(QStringLiteral("-->"), QStringLiteral("->"));
    return cue;
}

QString vttCue(const QString& text)
{
    QString cue = cueText(text);
    // The ampersand goes first; otherwise the "&" of a fresh "&lt;" would be escaped again to
    // "&amp;lt;".
    cue.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    cue.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    cue.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return cue;
}

} // namespace

QString MeetingExporter::srtTimestamp(double seconds)
{
    return formatTime(seconds, ',');
}

QString MeetingExporter::vttTimestamp(double seconds)
{
    return formatTime(seconds, '.');
}

QString MeetingExporter::exportSRT(
    const std::vector<MeetingSegment>& segments, const QMap<QString, QString>& speakerNames)
{
    QStringList lines;
    lines.reserve(qsizetype(segments.size()) * 4);
    int number = 1;
    for (const MeetingSegment& segment : segments) {
        lines << QString::number(number++);
        lines << srtTimestamp(segment.start) + QStringLiteral(" --> ") + srtTimestamp(segment.end);
        // The speaker name passes through the clean-up together with the text, so a line break or
        // an arrow in a name cannot break the cue either.
        lines << srtCue(speakerOf(segment, speakerNames) + QStringLiteral(": ") + segment.text);
        // The empty entry becomes the blank line between cues; after the last cue it leaves a
        // single LF.
        lines << QString();
    }
    return lines.join(QLatin1Char('\n'));
}

QString MeetingExporter::exportVTT(
    const std::vector<MeetingSegment>& segments, const QMap<QString, QString>& speakerNames)
{
    // With no segments the result is the header line and one LF.
    QStringList lines {QStringLiteral("WEBVTT"), QString()};
    lines.reserve(qsizetype(segments.size()) * 3 + 2);
    for (const MeetingSegment& segment : segments) {
        lines << vttTimestamp(segment.start) + QStringLiteral(" --> ") + vttTimestamp(segment.end);
        lines << vttCue(speakerOf(segment, speakerNames) + QStringLiteral(": ") + segment.text);
        lines << QString();
    }
    return lines.join(QLatin1Char('\n'));
}

QString MeetingExporter::exportTXT(
    const std::vector<MeetingSegment>& segments, const QMap<QString, QString>& speakerNames)
{
    QStringList paragraphs;
    paragraphs.reserve(qsizetype(segments.size()));
    for (const MeetingSegment& segment : segments) {
        paragraphs << QStringLiteral("[") + speakerOf(segment, speakerNames) + QStringLiteral(" - ")
                + segment.startFormatted + QStringLiteral("] ") + segment.text;
    }
    return paragraphs.join(QStringLiteral("\n\n"));
}
