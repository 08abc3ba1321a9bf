/*
 * Decides what a history card shows from a record's status, its audio, its language data and the
 * locale. Nothing is kept between calls; the results follow from the arguments. The status methods
 * each compare the status string on their own, so a new status needs a look at every one of them:
 * an unknown value gets no badge, counts as finished in body() and opens on a click.
 */
#include "Features/History/HistoryCardModel.h"

#include "Core/SupportedLanguages.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Features/History/HistoryFilter.h"

#include <QRegularExpression>

using Record = TranscriptionRecord;

HistoryCardModel::ProgressBadge HistoryCardModel::progressBadge(const QString& status)
{
    if (status == QLatin1String(Record::StatusRecording))
        return ProgressBadge::recording;
    if (status == QLatin1String(Record::StatusProcessing))
        return ProgressBadge::processing;
    if (status == QLatin1String(Record::StatusDiarizing))
        return ProgressBadge::diarizing;
    return ProgressBadge::none;
}

// Handles other statuses than progressBadge() does, so a card gets at most one of the two badges.
std::optional<HistoryCardModel::StatusBadge> HistoryCardModel::statusBadge(const QString& status, bool hasAudioOnDisk)
{
    if (status == QLatin1String(Record::StatusPendingTranscription)) {
        // The same condition as in showsPlaybackRow(): a waiting record with audio on disk is
        // labelled pending and can be played, while one without is labelled as processing.
        if (hasAudioOnDisk)
            return StatusBadge {QStringLiteral("history.pending"), QStringLiteral("brand"), std::nullopt};
        return StatusBadge {QStringLiteral("history.processing"), QStringLiteral("brand"),
            QStringLiteral("arrow.triangle.2.circlepath")};
    }
    if (status == QLatin1String(Record::StatusUnrecognized))
        return StatusBadge {
            QStringLiteral("history.notRecognized"), QStringLiteral("warning"), QStringLiteral("waveform.slash")};
    if (status == QLatin1String(Record::StatusTranscriptionFailed))
        return StatusBadge {
            QStringLiteral("history.failed"), QStringLiteral("error"), QStringLiteral("exclamationmark.triangle.fill")};
    return std::nullopt;
}

HistoryCardModel::Body HistoryCardModel::body(const QString& status, const QString& meetingPlainText)
{
    if (status == QLatin1String(Record::StatusRecording) || status == QLatin1String(Record::StatusProcessing))
        return Body::none;
    // Speaker separation may still be running while text already exists, so the text is previewed
    // as soon as there is some.
    if (status == QLatin1String(Record::StatusDiarizing))
        return meetingPlainText.isEmpty() ? Body::none : Body::preview;
    if (status == QLatin1String(Record::StatusUnrecognized))
        return Body::unrecognized;
    if (status == QLatin1String(Record::StatusPendingTranscription))
        return Body::pending;
    // Takes the completed status and also the failed one, which has no branch of its own here.
    return Body::finished;
}

QString HistoryCardModel::displayText(const TranscriptionRecord& record)
{
    return record.isMeetingMode() ? record.displayMeetingPlainTextForUI() : record.text();
}

bool HistoryCardModel::showsPlaybackRow(const QString& status, bool hasAudioOnDisk)
{
    return status == QLatin1String(Record::StatusPendingTranscription) && hasAudioOnDisk;
}

// Never true together with showsPlaybackRow(), which requires the pending status excluded here. A
// failed record that still has its pending audio id does get the row.
bool HistoryCardModel::showsRetranscriptionRow(const TranscriptionRecord& record)
{
    const QString status = record.status();
    return record.pendingAudioId().has_value() && status != QLatin1String(Record::StatusPendingTranscription)
        && status != QLatin1String(Record::StatusUnrecognized);
}

bool HistoryCardModel::opensOnClick(const QString& status)
{
    return status != QLatin1String(Record::StatusRecording) && status != QLatin1String(Record::StatusProcessing);
}

QStringList HistoryCardModel::visibleTags(const QStringList& tagNames)
{
    QStringList out;
    for (const QString& name : tagNames) {
        if (!HistoryFilter::isHiddenName(name))
            out << name;
    }
    return out;
}

QString HistoryCardModel::languageCode(const std::optional<QString>& languageDetected)
{
    // A missing language, an empty one and "auto" all end as an empty string; "EN" becomes "en".
    const QString lower = languageDetected.value_or(QString()).toLower();
    if (lower.isEmpty() || lower == QLatin1String("auto"))
        return QString();
    return lower;
}

// Limits markers to periods of 259200 seconds, three days: within one, a count of 19 still allows
// a marker and 20 does not. Only reads the two settings; starting a new period and counting are
// not done here.
bool HistoryCardModel::isWithinMismatchPeriodLimit(const UserDefaults& defaults, const QDateTime& now)
{
    const QVariant start = defaults.value(QStringLiteral("mismatchPeriodStartDate"));
    // Without a stored date there is no running period, so nothing limits the marker. A date
    // stored as another type, such as a string, counts as absent.
    if (!start.isValid() || start.typeId() != QMetaType::QDateTime)
        return true;
    const qint64 count = defaults.value(QStringLiteral("mismatchCountInPeriod")).toLongLong();
    // Once the period has run out the old count no longer matters, even if it is 20 or more. At
    // exactly three days it still applies.
    if (start.toDateTime().msecsTo(now) > 259200LL * 1000)
        return true;
    return count < 20;
}

bool HistoryCardModel::showsMismatchMarker(const TranscriptionRecord& record, const QString& primaryLanguage,
    const UserDefaults& defaults, const QDateTime& now)
{
    if (!record.detectedLanguageMismatch() || record.mismatchDismissed())
        return false;
    const auto detected = record.mismatchDetectedLanguage();
    // Compares with the primary language passed in, not with the one recorded as configured, so
    // the marker disappears once the primary language is the detected one. A record without a
    // detected language goes on to the limit.
    if (detected && *detected == primaryLanguage)
        return false;
    return isWithinMismatchPeriodLimit(defaults, now);
}

QString HistoryCardModel::mismatchTooltipText(const TranscriptionRecord& record)
{
    QString configured;
    if (const auto code = record.mismatchConfiguredLanguage()) {
        // The code itself is the fallback when no supported language matches it; without a
        // recorded code this part of the text stays blank.
        configured = *code;
        for (const auto& language : SupportedLanguages::all()) {
            if (language.code == *code) {
                configured = language.name;
                break;
            }
        }
    }
    return QStringLiteral("Language mismatch: configured ") + configured + QStringLiteral(", detected ")
        + record.mismatchDetectedLanguageName().value_or(QString());
}

QString HistoryCardModel::abbreviatedDateText(const QDate& date, const QLocale& locale)
{
    // The locale's long date without the weekday and with the month's short
    // name ("13. Dez. 2026", "Dec 13, 2026", "2026年12月13日").
    static const QRegularExpression weekday(QStringLiteral("dddd[,\\s]*|[,\\s]*dddd"));
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // The pattern takes the separators next to the weekday along with it, so no stray comma is
    // left: "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", and a weekday at the end loses the comma
    // before it.
    dateFormat.remove(weekday);
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return locale.toString(date, dateFormat.trimmed());
}

QString HistoryCardModel::creationTimeText(const QDateTime& createdAt, const QLocale& locale)
{
    // The short time: hours and minutes.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // Some locales include seconds in their short format; formats without ":ss" stay as they are.
    timeFormat.remove(QStringLiteral(":ss"));
    // Date and time are both taken from the local value. At UTC+1, 23:30 UTC is 00:30 on the next
    // day, so mixing the two would show the wrong date.
    const QDateTime local = createdAt.toLocalTime();
    // Scripts written without spaces between words set the time apart with a space.
    const QLocale::Script script = locale.script();
    const bool spaced = script == QLocale::HanScript || script == QLocale::SimplifiedHanScript
        || script == QLocale::TraditionalHanScript || script == QLocale::JapaneseScript
        || script == QLocale::KoreanScript;
    return abbreviatedDateText(local.date(), locale) + (spaced ? QStringLiteral(" ") : QStringLiteral(", "))
        + locale.toString(local.time(), timeFormat);
}

// Cuts off fractions of a second and has no hours: 999 gives "0s", 59999 gives "59s", 60000 gives
// "1m 0s" and 3725000 gives "62m 5s".
QString HistoryCardModel::formatDuration(qint64 milliseconds)
{
    const qint64 seconds = milliseconds / 1000;
    if (milliseconds > 59999)
        return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1s").arg(seconds);
}

std::optional<QString> HistoryCardModel::playbackId(const TranscriptionRecord& record)
{
    return record.effectiveAudioId();
}
