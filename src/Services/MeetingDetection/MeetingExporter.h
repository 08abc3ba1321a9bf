#pragma once

#include "Data/Models/MeetingSegment.h"

#include <QMap>
#include <QString>

#include <vector>

// A meeting's speaker-attributed segments as SubRip or WebVTT subtitles or as a
// plain-text transcript: UTF-8 text with LF line ends, one cue or paragraph per
// segment in list order. A segment's speaker is its entry in speakerNames (used
// as it is, even when empty), else its label. Pure functions; any thread.
//
// Subtitle cues are kept readable by subtitle players: line breaks become LF,
// blank lines inside a cue are dropped (a blank line ends a cue), "-->" inside
// a cue is written as "->" in SubRip, and WebVTT cue text escapes "&", "<" and
// ">" as character references. Times that are negative or not finite are
// written as 0, very large ones as 10^12 s. The plain text copies everything
// unchanged.
class MeetingExporter {
public:
    static QString exportSRT(const std::vector<MeetingSegment>& segments, const QMap<QString, QString>& speakerNames);
    static QString exportVTT(const std::vector<MeetingSegment>& segments, const QMap<QString, QString>& speakerNames);
    static QString exportTXT(const std::vector<MeetingSegment>& segments, const QMap<QString, QString>& speakerNames);

private:
    static QString srtTimestamp(double seconds);
    static QString vttTimestamp(double seconds);
};
