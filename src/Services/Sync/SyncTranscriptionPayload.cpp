/*
 * Turns a history record into the JSON text that sync exchanges and reads such text back. A push
 * fills the payload with from(), either in one call or with the costly segment decoding split off
 * into readSegments(), and then calls encode(). In the other direction decode() parses the bytes
 * and pulls each field through a Reader, whose type errors are thrown as Invalid and end in
 * decode() as nullopt. Dates travel as strings that SyncIsoFormatter writes and parses. No state
 * is shared between calls, but the segments have to be read before encoding, or they are missing
 * from the result.
 */
#include "Services/Sync/SyncTranscriptionPayload.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Services/Sync/SyncManagerProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>
#include <cstdio>

// Converts to UTC before taking the fields apart: 10:15:30.123 at two hours east of UTC becomes
// 08:15:30.123Z, and the day moves too when the shift crosses midnight.
QString SyncIsoFormatter::string(const QDateTime& time)
{
    // Written out by hand: a format string is parsed anew on every call, and
    // a push formats two times per record.
    const QDateTime utc = time.toUTC();
    // An invalid time yields a bare "Z", which date() refuses, so it comes back as no date instead
    // of a wrong one.
    if (!utc.isValid())
        return QStringLiteral("Z");
    const QDate day = utc.date();
    const QTime clock = utc.time();
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", day.year(), day.month(), day.day(),
        clock.hour(), clock.minute(), clock.second(), clock.msec());
    return QString::fromLatin1(text);
}

std::optional<QDateTime> SyncIsoFormatter::date(const QString& text)
{
    // The pattern fixes the position of every digit, which the cuts by index below rely on. It is
    // static so that it is built once.
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // Date and time are read apart and joined in UTC: read as one local time
    // first, an hour that the local zone skips would not exist.
    const QDate day = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    // In 2025-01-31T08:15:30.123Z the date fills the first 10 characters, T stands at index 10,
    // and the 12 characters from index 11 are 08:15:30.123.
    const QTime clock = QTime::fromString(text.mid(11, 12), QStringLiteral("HH:mm:ss.zzz"));
    // The pattern checks digits, not the calendar: 2025-02-30 or an hour of 25 passes it and is
    // turned away here.
    if (!day.isValid() || !clock.isValid())
        return std::nullopt;
    return QDateTime(day, clock, Qt::UTC);
}

// Runs both steps on the calling thread, so the result equals that of the split form followed by
// readSegments().
SyncTranscriptionPayload SyncTranscriptionPayload::from(const TranscriptionRecord& record)
{
    StoredSegments segments;
    SyncTranscriptionPayload payload = from(record, segments);
    payload.readSegments(segments);
    return payload;
}

// Works from the stored bytes alone and writes just the two segment members; the record is not
// touched, which is what allows the step to run apart from it. A list the record did not store
// stays absent.
void SyncTranscriptionPayload::readSegments(const StoredSegments& segments)
{
    meetingSegments = segments.meeting ? MeetingSegment::decodeList(*segments.meeting) : std::nullopt;
    channelSegments = segments.channel ? ChannelSegment::decodeList(*segments.channel) : std::nullopt;
}

// Copies everything but the segments, whose raw bytes go to the caller. Until readSegments() has
// run on them, meetingSegments and channelSegments are empty optionals and encode() would leave
// both keys out without reporting anything.
SyncTranscriptionPayload SyncTranscriptionPayload::from(const TranscriptionRecord& record, StoredSegments& segments)
{
    SyncTranscriptionPayload payload;
    // The same spelling that itemIdentifier() gives for deletions, so both name one item.
    payload.id = SyncManagerProtocol::itemIdentifier(record.id());
    payload.text = record.text();
    payload.sessionId = record.sessionId();
    payload.languageDetected = record.languageDetected();
    payload.createdAt = SyncIsoFormatter::string(record.createdAt());
    payload.durationMs = record.durationMs();
    payload.wordCount = record.wordCount();
    payload.sourceApp = record.sourceApp();
    payload.isFavorite = record.isFavorite();
    payload.title = record.title();
    payload.userId = record.userId();
    // A record without a device is sent as "macOS", so a payload built here has this key in every
    // case.
    payload.sourceDevice = record.sourceDevice().value_or(QStringLiteral("macOS"));
    // An empty list is sent as a missing key, not as []. Speaker names, summary and action items
    // below follow the same rule.
    if (const QStringList tags = record.tagNames(); !tags.isEmpty())
        payload.tagNames = tags;
    if (const auto updated = record.updatedAt())
        payload.updatedAt = SyncIsoFormatter::string(*updated);
    // Written as true or left out; a payload built from a record does not carry false. Likewise a
    // speaker count of 0 is left out, while 1 is sent.
    if (record.isMeetingMode())
        payload.isMeetingMode = true;
    if (record.speakerCount() >= 1)
        payload.speakerCount = record.speakerCount();
    payload.rawText = record.rawText();
    segments.meeting = record.meetingSegmentsData();
    if (const auto names = record.speakerNames(); !names.isEmpty())
        payload.speakerNames = names;
    segments.channel = record.channelSegmentsData();
    payload.meetingSwitchTimestamp = record.meetingSwitchTimestamp();
    if (!record.meetingSummary().isEmpty())
        payload.meetingSummary = record.meetingSummary();
    if (!record.meetingActionItems().isEmpty())
        payload.meetingActionItems = record.meetingActionItems();
    return payload;
}

namespace {

// Goes through the segment type's own encoder and parses its bytes again, so the payload nests
// real JSON objects in the form the models define, not a string holding JSON. A failed encoding is
// passed on as nullopt.
template <typename Segment> std::optional<QJsonArray> segmentArray(const std::vector<Segment>& segments)
{
    const auto bytes = Segment::encodeList(segments);
    if (!bytes)
        return std::nullopt;
    return QJsonDocument::fromJson(*bytes).array();
}

} // namespace

// Inserts a key for each optional that holds a value. QJsonObject keeps its keys sorted, so the
// order of the inserts does not show in the output.
std::optional<QByteArray> SyncTranscriptionPayload::encode() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("text"), text);
    if (sessionId)
        o.insert(QStringLiteral("sessionId"), *sessionId);
    if (languageDetected)
        o.insert(QStringLiteral("languageDetected"), *languageDetected);
    o.insert(QStringLiteral("createdAt"), createdAt);
    o.insert(QStringLiteral("durationMs"), durationMs);
    o.insert(QStringLiteral("wordCount"), wordCount);
    if (sourceApp)
        o.insert(QStringLiteral("sourceApp"), *sourceApp);
    o.insert(QStringLiteral("isFavorite"), isFavorite);
    if (title)
        o.insert(QStringLiteral("title"), *title);
    if (userId)
        o.insert(QStringLiteral("userId"), *userId);
    if (sourceDevice)
        o.insert(QStringLiteral("sourceDevice"), *sourceDevice);
    if (tagNames)
        o.insert(QStringLiteral("tagNames"), QJsonArray::fromStringList(*tagNames));
    if (updatedAt)
        o.insert(QStringLiteral("updatedAt"), *updatedAt);
    if (isMeetingMode)
        o.insert(QStringLiteral("isMeetingMode"), *isMeetingMode);
    if (speakerCount)
        o.insert(QStringLiteral("speakerCount"), *speakerCount);
    if (rawText)
        o.insert(QStringLiteral("rawText"), *rawText);
    // Segments that cannot be encoded fail the whole payload, since dropping them would send a
    // record that looks complete without them.
    if (meetingSegments) {
        const auto array = segmentArray(*meetingSegments);
        if (!array)
            return std::nullopt;
        o.insert(QStringLiteral("meetingSegments"), *array);
    }
    if (speakerNames) {
        QJsonObject names;
        for (auto it = speakerNames->cbegin(); it != speakerNames->cend(); ++it)
            names.insert(it.key(), it.value());
        o.insert(QStringLiteral("speakerNames"), names);
    }
    if (channelSegments) {
        const auto array = segmentArray(*channelSegments);
        if (!array)
            return std::nullopt;
        o.insert(QStringLiteral("channelSegments"), *array);
    }
    if (meetingSwitchTimestamp) {
        // Qt writes NaN and the infinities as null, which would break the rule that the encoder
        // writes no null.
        if (!std::isfinite(*meetingSwitchTimestamp))
            return std::nullopt;
        o.insert(QStringLiteral("meetingSwitchTimestamp"), *meetingSwitchTimestamp);
    }
    if (meetingSummary)
        o.insert(QStringLiteral("meetingSummary"), *meetingSummary);
    if (meetingActionItems)
        o.insert(QStringLiteral("meetingActionItems"), *meetingActionItems);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

namespace {

// Thrown by the helpers below at the first value that does not fit and caught in decode(), so the
// field reads there need no checks of their own.
struct Invalid { };

// Optional members: missing and null are absent; any other type is invalid.
class Reader {
public:
    // Keeps its own QJsonObject, so it may be built from a temporary, as decode() does.
    explicit Reader(const QJsonObject& object)
        : m_object(object)
    {
    }

    // A missing key comes back as Undefined, which is distinct from Null. The optional getters
    // accept both as absent; the required ones test for their type alone and so refuse both.
    QJsonValue present(const char* key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        return value;
    }
    bool isAbsent(const QJsonValue& v) const { return v.isUndefined() || v.isNull(); }

    QString requiredString(const char* key) const
    {
        const QJsonValue v = present(key);
        if (!v.isString())
            throw Invalid {};
        return v.toString();
    }
    std::optional<QString> string(const char* key) const
    {
        const QJsonValue v = present(key);
        if (isAbsent(v))
            return std::nullopt;
        if (!v.isString())
            throw Invalid {};
        return v.toString();
    }
    // Accepts a JSON number only if it is whole and fits qint64. toInteger() reports a misfit by
    // returning its default, so one call cannot tell a misfit from a real value.
    static qint64 wholeNumber(const QJsonValue& v)
    {
        if (!v.isDouble())
            throw Invalid {};
        const qint64 first = v.toInteger(0);
        // Asking with two defaults settles it: 3.5 gives 0 and then 1 and is refused, a real 0
        // gives 0 both times and passes, and 7 already differs from 0 at the first call.
        if (first == 0 && v.toInteger(1) == 1)
            throw Invalid {};
        return first;
    }
    qint64 requiredInteger(const char* key) const { return wholeNumber(present(key)); }
    std::optional<qint64> integer(const char* key) const
    {
        const QJsonValue v = present(key);
        if (isAbsent(v))
            return std::nullopt;
        return wholeNumber(v);
    }
    bool requiredBool(const char* key) const
    {
        const QJsonValue v = present(key);
        if (!v.isBool())
            throw Invalid {};
        return v.toBool();
    }
    std::optional<bool> boolean(const char* key) const
    {
        const QJsonValue v = present(key);
        if (isAbsent(v))
            return std::nullopt;
        if (!v.isBool())
            throw Invalid {};
        return v.toBool();
    }
    std::optional<double> number(const char* key) const
    {
        const QJsonValue v = present(key);
        if (isAbsent(v))
            return std::nullopt;
        if (!v.isDouble())
            throw Invalid {};
        return v.toDouble();
    }
    std::optional<QJsonArray> array(const char* key) const
    {
        const QJsonValue v = present(key);
        if (isAbsent(v))
            return std::nullopt;
        if (!v.isArray())
            throw Invalid {};
        return v.toArray();
    }
    std::optional<QJsonObject> object(const char* key) const
    {
        const QJsonValue v = present(key);
        if (isAbsent(v))
            return std::nullopt;
        if (!v.isObject())
            throw Invalid {};
        return v.toObject();
    }

private:
    QJsonObject m_object;
};

// An absent array stays absent and [] becomes an empty vector. One element that is no object, or
// that the segment type cannot read, fails the whole document, so no shortened list is returned.
template <typename Segment> std::optional<std::vector<Segment>> segmentsFrom(const std::optional<QJsonArray>& array)
{
    if (!array)
        return std::nullopt;
    std::vector<Segment> segments;
    for (const QJsonValue& value : *array) {
        if (!value.isObject())
            throw Invalid {};
        const auto segment = Segment::fromJson(value.toObject());
        if (!segment)
            throw Invalid {};
        segments.push_back(*segment);
    }
    return segments;
}

} // namespace

// Returns a payload just when every field fits. The one being filled is local to the try block, so
// a throw halfway discards it with the fields already read.
std::optional<SyncTranscriptionPayload> SyncTranscriptionPayload::decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const Reader r(document.object());
    try {
        SyncTranscriptionPayload p;
        p.id = r.requiredString("id");
        p.text = r.requiredString("text");
        p.sessionId = r.string("sessionId");
        p.languageDetected = r.string("languageDetected");
        // Checked to be a string, no more; whether it holds a date shows when it is passed to
        // SyncIsoFormatter::date(). The same goes for updatedAt.
        p.createdAt = r.requiredString("createdAt");
        p.durationMs = r.requiredInteger("durationMs");
        p.wordCount = r.requiredInteger("wordCount");
        p.sourceApp = r.string("sourceApp");
        p.isFavorite = r.requiredBool("isFavorite");
        p.title = r.string("title");
        p.userId = r.string("userId");
        p.sourceDevice = r.string("sourceDevice");
        // An empty array gives an engaged, empty list here, although from() leaves the key out for
        // a record without tags.
        if (const auto tags = r.array("tagNames")) {
            QStringList names;
            for (const QJsonValue& value : *tags) {
                if (!value.isString())
                    throw Invalid {};
                names << value.toString();
            }
            p.tagNames = names;
        }
        p.updatedAt = r.string("updatedAt");
        p.isMeetingMode = r.boolean("isMeetingMode");
        p.speakerCount = r.integer("speakerCount");
        p.rawText = r.string("rawText");
        p.meetingSegments = segmentsFrom<MeetingSegment>(r.array("meetingSegments"));
        if (const auto names = r.object("speakerNames")) {
            QMap<QString, QString> map;
            for (auto it = names->begin(); it != names->end(); ++it) {
                if (!it.value().isString())
                    throw Invalid {};
                map.insert(it.key(), it.value().toString());
            }
            p.speakerNames = map;
        }
        p.channelSegments = segmentsFrom<ChannelSegment>(r.array("channelSegments"));
        p.meetingSwitchTimestamp = r.number("meetingSwitchTimestamp");
        p.meetingSummary = r.string("meetingSummary");
        p.meetingActionItems = r.string("meetingActionItems");
        return p;
    } catch (const Invalid&) {
        return std::nullopt;
    }
}
