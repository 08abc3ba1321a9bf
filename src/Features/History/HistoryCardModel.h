#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

class TranscriptionRecord;
class UserDefaults;

// What a history card shows for its record, apart from the drawing: which rows
// and badges appear in which state, and the small texts. Read anew on every redraw.
namespace HistoryCardModel {

enum class ProgressBadge { none, recording, processing, diarizing };
ProgressBadge progressBadge(const QString& status);

// The status badge: text key, variant name ("brand", "warning", "error") and symbol.
struct StatusBadge {
    QString textKey;
    QString variant;
    std::optional<QString> icon;
};
std::optional<StatusBadge> statusBadge(const QString& status, bool hasAudioOnDisk);

enum class Body { none, preview, unrecognized, pending, finished };
Body body(const QString& status, const QString& meetingPlainText);

// The text a finished card previews (and copy puts on the clipboard).
QString displayText(const TranscriptionRecord& record);

bool showsPlaybackRow(const QString& status, bool hasAudioOnDisk);
bool showsRetranscriptionRow(const TranscriptionRecord& record);
// A click opens the record unless it is still recording or processing.
bool opensOnClick(const QString& status);

// The record's tags without hidden names, in stored order, repeats kept.
QStringList visibleTags(const QStringList& tagNames);
// The detected language in lower case; empty for none and for "auto".
QString languageCode(const std::optional<QString>& languageDetected);
// Mismatch markers are shown until 20 were counted within one three-day period.
bool isWithinMismatchPeriodLimit(const UserDefaults& defaults, const QDateTime& now);
bool showsMismatchMarker(const TranscriptionRecord& record, const QString& primaryLanguage,
    const UserDefaults& defaults, const QDateTime& now);
QString mismatchTooltipText(const TranscriptionRecord& record);
// When a record was made, as the card writes it: the locale's abbreviated date
// (its own order and month names) and its short time, in local time.
QString creationTimeText(const QDateTime& createdAt, const QLocale& locale);
// The date alone as the card writes it ("Dec 17, 2026", "17. Dez. 2026").
QString abbreviatedDateText(const QDate& date, const QLocale& locale);
// 999 → "0s", 60000 → "1m 0s", 3600000 → "60m 0s".
QString formatDuration(qint64 milliseconds);

// The audio id listen and the playing look use: the pending id, else the retained one.
std::optional<QString> playbackId(const TranscriptionRecord& record);

} // namespace HistoryCardModel
