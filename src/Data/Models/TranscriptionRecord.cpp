/*
 * Describes how a history record is stored and carries out its changes of state. The schema feeds
 * every constructor, and all later reads and writes go through the field accessors. Structured
 * data such as segments, speaker names, tags and text versions lives in byte fields that are
 * decoded on each read and encoded whole on each write. User edits pass through one stamping
 * helper that puts the record back in line for upload, while completion steps move the audio
 * identifier from pending to retained. Two static routines find records left busy, finish or
 * remove them, and save the context.
 */
#include "Data/Models/TranscriptionRecord.h"

#include "Async/Clock.h"
#include "Data/Persistence/ModelContext.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>

namespace {

// One process-wide slot, returned by reference so that the setter and the lookup share it. As a
// function-local static it is constructed on first use, whatever the order in which other globals
// are initialised. An empty function means that the default file check applies.
std::function<bool(const QString&)>& audioFilesExistCheck()
{
    static std::function<bool(const QString&)> check;
    return check;
}

// Only U+0020 separates words, so "a  b" gives two pieces, while a tab or line break stays inside
// a piece: "a\nb c" also gives two. The word count and the fallback title both rest on this rule.
QStringList words(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

const EntitySchema& TranscriptionRecord::schemaMetadata()
{
    // Built once and shared by all records. The entries stand in the same order as enum Field,
    // whose values the accessors use to reach a field, so a new field must be added at the same
    // position in both. Fields marked true after their type have no default function and are read
    // as optionals. The others supply a default, computed at each call, which is why ids and
    // creation times are not frozen at the first use.
    static const EntitySchema schema {
        QStringLiteral("TranscriptionRecord"),
        {
            {QStringLiteral("id"), FieldType::Uuid, false, [] { return QVariant::fromValue(QUuid::createUuid()); },
                QString(), false},
            {QStringLiteral("userId"), FieldType::Text, false, [] { return QVariant(QString()); }, QString(), true},
            {QStringLiteral("text"), FieldType::Text, false, [] { return QVariant(QString()); }, QString(), false,
                true},
            {QStringLiteral("sessionId"), FieldType::Text, false, [] { return QVariant(QString()); }, QString(), false},
            {QStringLiteral("languageDetected"), FieldType::Text, true, nullptr, QStringLiteral("language"), false},
            {QStringLiteral("createdAt"), FieldType::DateTime, false,
                [] { return QVariant(Clock::shared().wallNow().toUTC()); }, QString(), false},
            {QStringLiteral("durationMs"), FieldType::Integer, false, [] { return QVariant(qint64(0)); }, QString(),
                false},
            {QStringLiteral("wordCount"), FieldType::Integer, false, [] { return QVariant(qint64(0)); }, QString(),
                false},
            {QStringLiteral("sourceApp"), FieldType::Text, true, nullptr, QStringLiteral("applicationName"), false},
            {QStringLiteral("isFavorite"), FieldType::Boolean, false, [] { return QVariant(false); }, QString(), false},
            {QStringLiteral("metricsServerId"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("metricsReported"), FieldType::Boolean, false, [] { return QVariant(false); }, QString(),
                false},
            {QStringLiteral("status"), FieldType::Text, false, [] { return QVariant(QStringLiteral("completed")); },
                QString(), false},
            {QStringLiteral("diarizationTaskId"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("clientRecordingId"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("pendingAudioId"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("retryCount"), FieldType::Integer, false, [] { return QVariant(qint64(0)); }, QString(),
                false},
            {QStringLiteral("lastRetryAt"), FieldType::DateTime, true, nullptr, QString(), false},
            {QStringLiteral("emptyResultCount"), FieldType::Integer, false, [] { return QVariant(qint64(0)); },
                QString(), false},
            {QStringLiteral("audioRetainedId"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("isMeetingMode"), FieldType::Boolean, false, [] { return QVariant(false); }, QString(),
                false},
            {QStringLiteral("wasLimitCapped"), FieldType::Boolean, false, [] { return QVariant(false); }, QString(),
                false},
            {QStringLiteral("speakerCount"), FieldType::Integer, false, [] { return QVariant(qint64(0)); }, QString(),
                false},
            {QStringLiteral("rawText"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("meetingSegmentsData"), FieldType::Bytes, true, nullptr, QString(), false},
            {QStringLiteral("speakerNamesData"), FieldType::Bytes, true, nullptr, QString(), false},
            {QStringLiteral("channelSegmentsData"), FieldType::Bytes, true, nullptr, QString(), false},
            {QStringLiteral("meetingSwitchTimestamp"), FieldType::Double, true, nullptr, QString(), false},
            {QStringLiteral("liveMeetingLabeledText"), FieldType::Text, false, [] { return QVariant(QString()); },
                QString(), false},
            {QStringLiteral("liveMeetingPlainText"), FieldType::Text, false, [] { return QVariant(QString()); },
                QString(), false},
            {QStringLiteral("meetingSummary"), FieldType::Text, false, [] { return QVariant(QString()); }, QString(),
                false},
            {QStringLiteral("meetingActionItems"), FieldType::Text, false, [] { return QVariant(QString()); },
                QString(), false},
            {QStringLiteral("title"), FieldType::Text, true, nullptr, QString(), false, true},
            {QStringLiteral("textVersionsData"), FieldType::Bytes, true, nullptr, QString(), false},
            {QStringLiteral("tagNamesData"), FieldType::Bytes, true, nullptr, QString(), false},
            {QStringLiteral("syncedAt"), FieldType::DateTime, true, nullptr, QString(), false},
            {QStringLiteral("sourceDevice"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("updatedAt"), FieldType::DateTime, true, nullptr, QString(), false},
            {QStringLiteral("detectedLanguageMismatch"), FieldType::Boolean, false, [] { return QVariant(false); },
                QString(), false},
            {QStringLiteral("mismatchConfiguredLanguage"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("mismatchDetectedLanguage"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("mismatchDetectedLanguageName"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("mismatchDismissed"), FieldType::Boolean, false, [] { return QVariant(false); }, QString(),
                false},
        },
        {{QStringLiteral("userId"), QStringLiteral("createdAt")}, {QStringLiteral("createdAt")},
            {QStringLiteral("status")},
            // Sync finds records by id, a batch of pulled items at a time.
            {QStringLiteral("id")},
            // The history window's lists read these alone per account: covering indexes
            // spare them the rows.
            {QStringLiteral("userId"), QStringLiteral("isMeetingMode"), QStringLiteral("createdAt")},
            {QStringLiteral("userId"), QStringLiteral("sourceApp")},
            {QStringLiteral("userId"), QStringLiteral("tagNamesData")},
            // The records waiting for upload, counted and listed in upload order
            // from the index alone: reaching a row's later columns walks past a
            // long text's overflow pages, hundreds of megabytes for a meeting
            // history.
            {QStringLiteral("userId"), QStringLiteral("status"), QStringLiteral("syncedAt"),
                QStringLiteral("createdAt")}},
        [] { return std::make_shared<TranscriptionRecord>(BackingData {}); },
    };
    return schema;
}

TranscriptionRecord::TranscriptionRecord(BackingData)
    : PersistentModel(schemaMetadata())
{
}

// Fields that are not assigned here keep their schema defaults, such as a retry count of 0 and no
// sync time. The word count is taken from the caller, not computed from the text.
TranscriptionRecord::TranscriptionRecord(const QString& userId, const QString& text, const QString& sessionId,
                                         const std::optional<QString>& languageDetected, qint64 durationMs,
                                         qint64 wordCount, const std::optional<QString>& sourceApp,
                                         const std::optional<QString>& metricsServerId, const QString& status,
                                         const std::optional<QString>& pendingAudioId,
                                         const std::optional<QString>& sourceDevice)
    : PersistentModel(schemaMetadata())
{
    setId(QUuid::createUuid());
    setUserId(userId);
    setText(text);
    setSessionId(sessionId);
    setLanguageDetected(languageDetected);
    setCreatedAt(Clock::shared().wallNow());
    setDurationMs(durationMs);
    setWordCount(wordCount);
    setSourceApp(sourceApp);
    setIsFavorite(false);
    setMetricsServerId(metricsServerId);
    // A record that arrives with a server id for its metrics counts as already reported; without
    // one the flag starts false.
    setMetricsReported(metricsServerId.has_value());
    setStatus(status);
    setPendingAudioId(pendingAudioId);
    setSourceDevice(sourceDevice);
}

std::shared_ptr<TranscriptionRecord> TranscriptionRecord::make(
    const QString& userId, const QString& text, const QString& sessionId, const std::optional<QString>& languageDetected,
    qint64 durationMs, qint64 wordCount, const std::optional<QString>& sourceApp,
    const std::optional<QString>& metricsServerId, const QString& status, const std::optional<QString>& pendingAudioId,
    const std::optional<QString>& sourceDevice)
{
    return std::make_shared<TranscriptionRecord>(userId, text, sessionId, languageDetected, durationMs, wordCount,
                                                 sourceApp, metricsServerId, status, pendingAudioId, sourceDevice);
}

// Text, session id, duration and word count start empty or zero and are filled in later. The zero
// duration matters if the run is cut short: endBusyRecord then recounts the words from whatever
// text was gathered.
std::shared_ptr<TranscriptionRecord> TranscriptionRecord::recordingInProgress(const QString& userId,
                                                                              const std::optional<QString>& sourceApp,
                                                                              bool isMeetingMode)
{
    auto record = make(userId, QString(), QString(), std::nullopt, 0, 0, sourceApp, std::nullopt,
                       QString::fromLatin1(StatusRecording), std::nullopt, QStringLiteral("macOS"));
    record->setIsMeetingMode(isMeetingMode);
    return record;
}

qint64 TranscriptionRecord::countWords(const QString& text)
{
    return words(text).size();
}

// These are the same three statuses that cleanupStaleRecordings() queries for. A new status for
// work in progress must go into both places, or records left in it would not be cleaned up.
bool TranscriptionRecord::isBusy() const
{
    const QString s = status();
    return s == QLatin1String(StatusRecording) || s == QLatin1String(StatusProcessing)
        || s == QLatin1String(StatusDiarizing);
}

// Yields nullopt both when nothing is stored and when decoding fails. A stored empty list may come
// back as an empty vector, so callers check for emptiness as well.
std::optional<std::vector<MeetingSegment>> TranscriptionRecord::meetingSegments() const
{
    const auto data = meetingSegmentsData();
    return data ? MeetingSegment::decodeList(*data) : std::nullopt;
}

std::optional<std::vector<ChannelSegment>> TranscriptionRecord::channelSegments() const
{
    const auto data = channelSegmentsData();
    return data ? ChannelSegment::decodeList(*data) : std::nullopt;
}

// Joins neighbouring texts with the same key by a space and starts a new paragraph when the key
// changes. The pairs (A, "x"), (A, "y"), (B, "z"), (A, "w") become "x y", "z" and "w", separated
// by blank lines. The second run of A stays apart, so the order of the conversation is kept. The
// keys themselves do not appear in the result.
QString TranscriptionRecord::mergeConsecutiveTexts(const std::vector<std::pair<QString, QString>>& pairs)
{
    // Needed before front() is read below, which is undefined on an empty vector.
    if (pairs.empty())
        return QString();
    QStringList paragraphs;
    QString currentKey = pairs.front().first;
    QStringList group;
    for (const auto& [key, text] : pairs) {
        if (key != currentKey) {
            paragraphs << group.join(QLatin1Char(' '));
            group.clear();
            currentKey = key;
        }
        group << text;
    }
    // The loop closes a group only when the key changes, so the last group is still open here and
    // would be lost without this line.
    paragraphs << group.join(QLatin1Char(' '));
    return paragraphs.join(QStringLiteral("\n\n"));
}

// Prefers the speaker segments and falls back to the channel segments only when the former are
// absent, undecodable or empty. With neither, nullopt tells the caller to use another text.
std::optional<QString> TranscriptionRecord::meetingPlainText() const
{
    const auto segments = meetingSegments();
    // Speaker segments are merged in their stored order; unlike the channel segments below, they
    // are not sorted first.
    if (segments && !segments->empty()) {
        std::vector<std::pair<QString, QString>> pairs;
        for (const auto& s : *segments)
            pairs.emplace_back(s.speakerId, s.text);
        return mergeConsecutiveTexts(pairs);
    }
    auto channels = channelSegments();
    if (!channels || channels->empty())
        return std::nullopt;
    // Segments of different channels are interleaved by start time before merging, so that turns
    // alternate as they were spoken. The stable sort keeps the stored order for equal starts. Only
    // the decoded copy is reordered, not the stored data.
    std::stable_sort(channels->begin(), channels->end(),
                     [](const ChannelSegment& a, const ChannelSegment& b) { return a.start < b.start; });
    std::vector<std::pair<QString, QString>> pairs;
    for (const auto& s : *channels)
        pairs.emplace_back(s.channelLabel, s.text);
    return mergeConsecutiveTexts(pairs);
}

// Tries the sources from most to least specific: live text while recording, then the text built
// from segments, then the plain text field.
QString TranscriptionRecord::displayMeetingPlainTextForUI() const
{
    if (status() == QLatin1String(StatusRecording)) {
        const QString live = liveMeetingPlainText();
        // Live text of nothing but whitespace counts as none, so the view falls through to the
        // other sources. When it is shown, it is returned untrimmed.
        if (!live.trimmed().isEmpty())
            return live;
    }
    if (const auto plain = meetingPlainText())
        return *plain;
    return text();
}

// A non-empty title wins; otherwise the first six words of the text serve as one. Nothing is
// written back, so the fallback follows later changes of the text.
QString TranscriptionRecord::displayTitle() const
{
    const auto t = title();
    if (t && !t->isEmpty())
        return *t;
    const QStringList all = words(text());
    const QString joined = all.mid(0, 6).join(QLatin1Char(' '));
    if (joined.isEmpty())
        return QStringLiteral("Untitled");
    // The dots appear only when words were left out: six words are shown as they are, seven give
    // the first six and "...".
    return all.size() >= 7 ? joined + QStringLiteral("...") : joined;
}

// Decoding is all or nothing: missing data, invalid JSON, a root that is not an object or a single
// value that is not a string all give an empty map. For example {"1":"A","2":5} yields no names,
// not just the first.
QMap<QString, QString> TranscriptionRecord::speakerNames() const
{
    QMap<QString, QString> names;
    const auto data = speakerNamesData();
    if (!data)
        return names;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return names;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return {};
        names.insert(it.key(), it.value().toString());
    }
    return names;
}

// Replaces the whole stored map, so a caller changing one name must pass the others along too.
void TranscriptionRecord::setSpeakerNames(const QMap<QString, QString>& names)
{
    QJsonObject object;
    for (auto it = names.begin(); it != names.end(); ++it)
        object.insert(it.key(), it.value());
    setSpeakerNamesData(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // A rename must reach the user's other devices like every other edit.
    stampEdited(true);
}

// Absent or malformed data reads as no tags, and one element that is not a string discards the
// whole list. Names come back in stored order, with duplicates kept.
QStringList TranscriptionRecord::tagNames() const
{
    const auto data = tagNamesData();
    if (!data)
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return {};
    QStringList names;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isString())
            return {};
        names << v.toString();
    }
    return names;
}

// Stores the list as given and does not stamp the record as edited. Code that changes tags for the
// user must stamp separately, as addTag() and removeTag() do.
void TranscriptionRecord::setTagNames(const QStringList& names)
{
    setTagNamesData(QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact));
}

void TranscriptionRecord::addTag(const QString& name)
{
    QStringList names = tagNames();
    // A name already present returns before the stamp, so repeating the call neither changes the
    // edit time nor queues another upload.
    if (names.contains(name, Qt::CaseSensitive))
        return;
    names << name;
    setTagNames(names);
    stampEdited(true);
}

void TranscriptionRecord::removeTag(const QString& name)
{
    QStringList names = tagNames();
    // Removes every exact occurrence; the comparison is case-sensitive.
    names.removeAll(name);
    setTagNames(names);
    stampEdited(true);
}

void TranscriptionRecord::toggleFavorite()
{
    setIsFavorite(!isFavorite());
    stampEdited(true);
}

// Shared last step of the user's edits. Clearing the sync time is what marks the record as waiting
// for upload; passing false would record the edit time and leave the sync state alone.
void TranscriptionRecord::stampEdited(bool clearSyncedAt)
{
    setUpdatedAt(Clock::shared().wallNow());
    if (clearSyncedAt)
        setSyncedAt(std::nullopt);
}

// Missing and undecodable data both become an empty list, so the caller cannot tell the two apart.
std::vector<PersistedTextVersion> TranscriptionRecord::persistedVersions() const
{
    const auto data = textVersionsData();
    if (!data)
        return {};
    return PersistedTextVersion::decodeList(*data).value_or(std::vector<PersistedTextVersion>{});
}

void TranscriptionRecord::saveVersions(const std::vector<PersistedTextVersion>& versions)
{
    setTextVersionsData(PersistedTextVersion::encodeList(versions));
}

// Moves the identifier, not the file. Without a pending id it returns early, which keeps an
// existing retained id from being overwritten with nothing and makes a second call harmless. When
// there is one, it replaces the earlier retained id.
void TranscriptionRecord::migratePendingAudioToRetainedIfNeeded()
{
    const auto pending = pendingAudioId();
    if (!pending)
        return;
    setAudioRetainedId(pending);
    setPendingAudioId(std::nullopt);
}

// Text and word count are set together so that the count always matches the new text. The audio
// identifier moves to retained, so the recording can still be found through effectiveAudioId()
// after completion.
void TranscriptionRecord::markCompleted(const QString& newText, const QString& newSessionId)
{
    migratePendingAudioToRetainedIfNeeded();
    setText(newText);
    setSessionId(newSessionId);
    setWordCount(countWords(newText));
    setStatus(QString::fromLatin1(StatusCompleted));
}

// Takes over a diarization result and completes the record. Segments and speaker count are
// replaced in any case, whereas text, summary and action items change only when a non-empty value
// arrives, so a partial result does not erase what the record already holds.
void TranscriptionRecord::applyDiarization(const std::vector<MeetingSegment>& segments,
                                           const std::optional<QString>& plainText, qint64 count,
                                           const std::optional<QString>& summary,
                                           const std::optional<QString>& actionItems)
{
    setMeetingSegmentsData(MeetingSegment::encodeList(segments));
    setSpeakerCount(count);
    if (plainText && !plainText->isEmpty()) {
        setText(*plainText);
        setWordCount(countWords(*plainText));
    }
    if (summary && !summary->isEmpty())
        setMeetingSummary(*summary);
    if (actionItems && !actionItems->isEmpty())
        setMeetingActionItems(*actionItems);
    setStatus(QString::fromLatin1(StatusCompleted));
    // The task is finished, so its identifier is dropped along with the status change.
    setDiarizationTaskId(std::nullopt);
    migratePendingAudioToRetainedIfNeeded();
}

void TranscriptionRecord::markRetryAttempt()
{
    setRetryCount(retryCount() + 1);
    setLastRetryAt(Clock::shared().wallNow());
}

bool TranscriptionRecord::incrementEmptyResultCount()
{
    setEmptyResultCount(emptyResultCount() + 1);
    return emptyResultCount() > 0;
}

// Sets the id and the flag together, the same pairing the constructor establishes.
void TranscriptionRecord::markMetricsReported(const QString& metricsId)
{
    setMetricsServerId(metricsId);
    setMetricsReported(true);
}

void TranscriptionRecord::setAudioFilesExistCheck(std::function<bool(const QString&)> check)
{
    audioFilesExistCheck() = std::move(check);
}

// Rejecting separators and the dot names keeps the path inside the audio directory: "a/b" is
// refused before any path is built. A directory of the right name does not count as audio, but an
// empty file does.
bool TranscriptionRecord::defaultAudioFilesExist(const QString& recordingId)
{
    // The identifier becomes a file name only when it is one plain name component.
    if (recordingId.isEmpty() || recordingId == QLatin1String(".") || recordingId == QLatin1String("..")
        || recordingId.contains(QLatin1Char('/')) || recordingId.contains(QChar(0)))
        return false;
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Murmelo/pending-audio");
    return QFileInfo(QDir(directory).filePath(recordingId + QStringLiteral(".pcm"))).isFile();
}

// An identifier counts only if its audio is found now. With pending "a" whose file is gone and
// retained "b" whose file exists, the result is "b". With neither on disk it is nullopt, even
// though both fields are set.
std::optional<QString> TranscriptionRecord::effectiveAudioId() const
{
    const auto& check = audioFilesExistCheck();
    // The installed check replaces the default entirely; the two are not combined.
    const auto exists = [&](const QString& id) { return check ? check(id) : defaultAudioFilesExist(id); };
    if (const auto pending = pendingAudioId(); pending && exists(*pending))
        return pending;
    if (const auto retained = audioRetainedId(); retained && exists(*retained))
        return retained;
    return std::nullopt;
}

bool TranscriptionRecord::hasAudioOnDisk() const
{
    return effectiveAudioId().has_value();
}

// Meant for a moment when no recording is running: the query takes every record in a busy status
// and cannot tell a live one from a leftover.
void TranscriptionRecord::cleanupStaleRecordings(ModelContext& context)
{
    std::vector<std::shared_ptr<TranscriptionRecord>> stale;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::isIn(QStringLiteral("status"),
                                               {QString::fromLatin1(StatusRecording), QString::fromLatin1(StatusProcessing),
                                                QString::fromLatin1(StatusDiarizing)});
        stale = context.fetch<TranscriptionRecord>(descriptor);
    } catch (const std::exception&) {
        // If the query fails, nothing has been changed yet, so giving up leaves the records for a
        // later call.
        return;
    }
    if (stale.empty())
        return;
    for (const auto& record : stale)
        endBusyRecord(context, record);
    try {
        context.save();
    } catch (const std::exception&) {
        // The changes stay in the context and go with its next successful save.
    }
}

// Changes the context without saving; both callers save afterwards.
bool TranscriptionRecord::endBusyRecord(ModelContext& context, const std::shared_ptr<TranscriptionRecord>& record)
{
    // A diarizing record is kept even without text, while one that was recording or processing
    // with only whitespace is removed.
    if (!record->text().trimmed().isEmpty() || record->status() == QLatin1String(StatusDiarizing)) {
        record->setStatus(QString::fromLatin1(StatusCompleted));
        record->setDiarizationTaskId(std::nullopt);
        // Live text serves only a recording in progress, so it is cleared once the record is
        // complete.
        record->setLiveMeetingLabeledText(QString());
        record->setLiveMeetingPlainText(QString());
        record->migratePendingAudioToRetainedIfNeeded();
        // A duration of zero is what recordingInProgress() starts with, so the stored word count
        // may still be its initial 0. A record with a duration keeps the count it has.
        if (record->durationMs() == 0)
            record->setWordCount(countWords(record->text()));
        return false;
    }
    context.remove(record);
    return true;
}

// Narrower than the general cleanup: it touches one record and only in the "recording" status, so
// one that has moved on to processing or diarizing is left to that work.
std::optional<bool> TranscriptionRecord::endAbandonedRecording(ModelContext& context, const QUuid& recordId)
{
    std::shared_ptr<TranscriptionRecord> record;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(recordId));
        const auto records = context.fetch<TranscriptionRecord>(descriptor);
        // The emptiness test must come first, since front() is undefined on an empty result.
        if (records.empty() || records.front()->status() != QLatin1String(StatusRecording))
            return std::nullopt;
        record = records.front();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The outcome is taken before saving and returned even if the save fails, so true means
    // removed from the context, not necessarily from the store.
    const bool removed = endBusyRecord(context, record);
    try {
        context.save();
    } catch (const std::exception&) {
        // The changes stay in the context and go with its next successful save.
    }
    return removed;
}
