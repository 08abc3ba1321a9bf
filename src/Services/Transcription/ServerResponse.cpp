/*
 * Decodes one JSON message from the service into a ServerResponse, or into nullopt when its shape
 * is wrong. decode() checks the envelope, a string "type" and an optional "data" object, and
 * decodeData() fills the fields with help from decoders for nested parts. They all read through
 * Reader, which remembers the first failure so that a long run of reads needs one check at the
 * end. Decoding is all or nothing: a known member of the wrong type rejects the whole message,
 * while absent, null and unknown members are accepted unless the member is required.
 */
#include "Services/Transcription/ServerResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cfloat>
#include <cmath>

namespace {

// Reads typed members of one JSON object. The first wrongly typed or missing
// required member marks the reader failed; later reads then do nothing.
class Reader {
public:
    explicit Reader(const QJsonObject& object)
        : m_object(object)
    {
    }

    bool ok() const { return m_ok; }
    // Failure is final, as nothing raises m_ok again.
    void fail() { m_ok = false; }

    // Present and not null.
    std::optional<QJsonValue> value(const char* key) const
    {
        // Missing and null are treated alike, so {"text":null} reads the same as an object without
        // "text".
        const auto it = m_object.constFind(QLatin1String(key));
        if (it == m_object.constEnd() || it->isNull() || it->isUndefined())
            return std::nullopt;
        return *it;
    }

    // An absent member leaves out untouched and is no failure. The overloads below follow the same
    // pattern, with the type of out choosing the check.
    void read(const char* key, std::optional<QString>& out)
    {
        if (!m_ok)
            return;
        if (auto v = value(key)) {
            if (!v->isString())
                return fail();
            out = v->toString();
        }
    }
    void read(const char* key, std::optional<bool>& out)
    {
        if (!m_ok)
            return;
        if (auto v = value(key)) {
            if (!v->isBool())
                return fail();
            out = v->toBool();
        }
    }
    void read(const char* key, std::optional<double>& out)
    {
        if (!m_ok)
            return;
        if (auto v = value(key)) {
            // isDouble() is true for any JSON number, so 3 and 3.0 are both accepted here; the
            // string "3" is not.
            if (!v->isDouble() || !std::isfinite(v->toDouble()))
                return fail();
            out = v->toDouble();
        }
    }
    void read(const char* key, std::optional<float>& out)
    {
        if (!m_ok)
            return;
        if (auto v = value(key)) {
            const double d = v->toDouble();
            if (!v->isDouble() || !std::isfinite(d) || std::fabs(d) > double(FLT_MAX))
                return fail();
            out = float(d);
        }
    }
    // Whole numbers only, within 64 bits.
    void read(const char* key, std::optional<qint64>& out)
    {
        if (!m_ok)
            return;
        if (auto v = value(key)) {
            if (!v->isDouble())
                return fail();
            const double d = v->toDouble();
            // Accepts 3 and 3.0 but not 3.5 or 1e19. The limit lies just below 2^63, about
            // 9.223e18, so the cast to qint64 stays defined.
            if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18)
                return fail();
            // toInteger() keeps integers that a double cannot hold: 9007199254740993 survives
            // here, while d has already become 9007199254740992. The cast value is only its
            // fallback.
            out = v->toInteger(qint64(d));
        }
    }

    // Required members of nested objects.
    QString requireString(const char* key)
    {
        std::optional<QString> out;
        read(key, out);
        if (m_ok && !out)
            fail();
        return out.value_or(QString());
    }
    double requireDouble(const char* key)
    {
        std::optional<double> out;
        read(key, out);
        if (m_ok && !out)
            fail();
        return out.value_or(0.0);
    }

    // An object member: nullopt when absent; fails when present but not an object.
    std::optional<QJsonObject> object(const char* key)
    {
        if (!m_ok)
            return std::nullopt;
        if (auto v = value(key)) {
            if (!v->isObject()) {
                fail();
                return std::nullopt;
            }
            return v->toObject();
        }
        return std::nullopt;
    }
    // Same contract as object(): a wrongly typed member gives nullopt and marks the reader failed.
    std::optional<QJsonArray> array(const char* key)
    {
        if (!m_ok)
            return std::nullopt;
        if (auto v = value(key)) {
            if (!v->isArray()) {
                fail();
                return std::nullopt;
            }
            return v->toArray();
        }
        return std::nullopt;
    }

private:
    // A reference, not a copy: the JSON object must outlive the reader. That is why the decoders
    // keep toObject() results in named locals.
    const QJsonObject& m_object;
    bool m_ok = true;
};

// All seven members are required. One bad segment makes decodeData() reject the message instead of
// returning a shortened transcript.
std::optional<MeetingSegment> decodeMeetingSegment(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    Reader r(object);
    MeetingSegment s;
    s.speakerId = r.requireString("speaker_id");
    s.speakerLabel = r.requireString("speaker_label");
    s.text = r.requireString("text");
    s.start = r.requireDouble("start");
    s.end = r.requireDouble("end");
    s.startFormatted = r.requireString("start_formatted");
    s.endFormatted = r.requireString("end_formatted");
    if (!r.ok())
        return std::nullopt;
    return s;
}

std::optional<ChannelsPayload::ChannelData> decodeChannelData(const QJsonObject& object)
{
    Reader r(object);
    ChannelsPayload::ChannelData data;
    const auto segments = r.array("segments");
    // An empty array is fine and gives a channel without segments; a missing one is not.
    if (!r.ok() || !segments)
        return std::nullopt; // "segments" is required
    for (const QJsonValue& element : *segments) {
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject segmentObject = element.toObject();
        // A reader for each element, so the names are looked up in the segment and not in the
        // channel object.
        Reader sr(segmentObject);
        ChannelsPayload::SegmentData segment;
        segment.text = sr.requireString("text");
        segment.start = sr.requireDouble("start");
        segment.end = sr.requireDouble("end");
        if (!sr.ok())
            return std::nullopt;
        data.segments.push_back(std::move(segment));
    }
    r.read("total_duration_ms", data.totalDurationMs);
    r.read("word_count", data.wordCount);
    if (!r.ok())
        return std::nullopt;
    return data;
}

// Every direct member is optional, so one structure serves all message types and fields that a
// message does not carry stay empty. Required members occur only inside the nested parts.
std::optional<ResponseData> decodeData(const QJsonObject& object)
{
    Reader r(object);
    ResponseData d;
    r.read("session_id", d.sessionId);
    r.read("stt_provider", d.sttProvider);
    r.read("text", d.text);
    r.read("confidence", d.confidence);
    r.read("language", d.language);
    r.read("language_detected", d.languageDetected);
    r.read("word_count", d.wordCount);
    r.read("duration_ms", d.durationMs);
    r.read("metrics_id", d.metricsId);
    r.read("transcription_id", d.transcriptionId);
    r.read("code", d.code);
    r.read("message", d.message);
    r.read("speaker", d.speaker);
    r.read("source_channel", d.sourceChannel);
    r.read("channel", d.channel);
    r.read("segment_start", d.segmentStart);
    r.read("segment_end", d.segmentEnd);
    r.read("timestamp", d.timestamp);
    r.read("switch_timestamp", d.switchTimestamp);
    r.read("speaker_count", d.speakerCount);
    // A "segments" of the wrong type skips this block but has marked r as failed, so the final
    // check still rejects the message.
    if (const auto segments = r.array("segments")) {
        std::vector<MeetingSegment> list;
        list.reserve(size_t(segments->size()));
        for (const QJsonValue& element : *segments) {
            auto segment = decodeMeetingSegment(element);
            if (!segment)
                return std::nullopt;
            list.push_back(std::move(*segment));
        }
        // Set even for an empty array, so consumers can tell "segments": [] from a message without
        // segments.
        d.segments = std::move(list);
    }
    r.read("mic_only_fallback", d.micOnlyFallback);
    if (const auto channels = r.object("channels")) {
        // A second reader with its own failure flag: a failure in cr does not reach r, so it has
        // to be checked separately below.
        Reader cr(*channels);
        ChannelsPayload payload;
        if (const auto mic = cr.object("microphone")) {
            // decodeChannelData() returns nullopt only for bad data here, since an absent channel
            // never enters this block.
            payload.microphone = decodeChannelData(*mic);
            if (!payload.microphone)
                return std::nullopt;
        }
        if (const auto sys = cr.object("system")) {
            payload.system = decodeChannelData(*sys);
            if (!payload.system)
                return std::nullopt;
        }
        // Catches a "microphone" or "system" that is not an object; both blocks above are skipped
        // in that case. A "channels" object with neither channel passes and gives an empty
        // payload.
        if (!cr.ok())
            return std::nullopt;
        d.channelsPayload = std::move(payload);
    }
    r.read("cleanup_applied", d.cleanupApplied);
    r.read("command_applied", d.commandApplied);
    r.read("processed_text", d.processedText);
    r.read("original_text", d.originalText);
    r.read("plain_text", d.plainText);
    r.read("labeled_text", d.labeledText);
    r.read("total_words", d.totalWords);
    r.read("command_text", d.commandText);
    r.read("command_type", d.commandType);
    r.read("preset_name", d.presetName);
    r.read("status", d.status);
    r.read("diarization_task_id", d.diarizationTaskId);
    r.read("diarization_status", d.diarizationStatus);
    r.read("task_id", d.taskId);
    r.read("error", d.error);
    r.read("summary", d.summary);
    r.read("action_items", d.actionItems);
    // Optional as a whole, but once present all four members must be there with the right type.
    if (const auto mismatch = r.object("language_mismatch")) {
        Reader mr(*mismatch);
        LanguageMismatchPayload payload;
        payload.configuredLanguage = mr.requireString("configured_language");
        payload.detectedLanguage = mr.requireString("detected_language");
        payload.detectedLanguageName = mr.requireString("detected_language_name");
        payload.confidence = mr.requireDouble("confidence");
        if (!mr.ok())
            return std::nullopt;
        d.languageMismatch = std::move(payload);
    }
    r.read("detected_language", d.detectedLanguage);
    r.read("remaining_ms", d.remainingMs);
    r.read("max_duration_ms", d.maxDurationMs);
    r.read("warning_level", d.warningLevel);
    r.read("max_session_duration_ms", d.maxSessionDurationMs);
    // The one check for all direct reads above. After the first failure they did nothing, so d may
    // be half filled and must not be returned.
    if (!r.ok())
        return std::nullopt;
    return d;
}

} // namespace

// Unknown type names are not rejected here; the text is passed on as it came. {"type":"pong"}
// decodes to a response without data.
std::optional<ServerResponse> ServerResponse::decode(const QByteArray& utf8)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto type = object.constFind(QLatin1String("type"));
    if (type == object.constEnd() || !type->isString())
        return std::nullopt;

    ServerResponse response;
    response.type = type->toString();
    const auto data = object.constFind(QLatin1String("data"));
    // A null "data" counts as absent, while any other non-object, such as a list, rejects the
    // message.
    if (data != object.constEnd() && !data->isNull()) {
        if (!data->isObject())
            return std::nullopt;
        // The temporary object lives until the end of this statement, which covers the readers in
        // decodeData() that refer to it.
        response.data = decodeData(data->toObject());
        if (!response.data)
            return std::nullopt;
    }
    return response;
}

// Lets callers read fields without testing data first; a message without it shows every field as
// empty.
const ResponseData& ServerResponse::dataOrEmpty() const
{
    // One shared, constant instance. When data is present the reference points into this response
    // instead, so it must not be kept longer than the response.
    static const ResponseData empty;
    return data ? *data : empty;
}
