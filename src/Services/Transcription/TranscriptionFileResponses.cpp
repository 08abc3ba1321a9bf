/*
 * Turns the JSON bodies of the transcription endpoints into typed structs. Each decode() gives
 * decodeObject a lambda that fills one struct field by field from a JsonFieldReader over the
 * parsed body. A JsonReadError thrown anywhere on that path becomes nullopt, so a caller gets
 * either a completely read struct or nothing. The two diarization answers share readSegments for
 * their segment lists.
 */
#include "Services/Transcription/TranscriptionFileResponses.h"

#include "Services/Network/JsonFieldReader.h"

namespace {

// Has no error handling of its own: a JsonReadError from one bad segment passes through to
// decodeObject and discards the whole body, not just that segment. An empty array gives an empty
// vector.
std::vector<DiarizeSegment> readSegments(const QJsonArray& array)
{
    std::vector<DiarizeSegment> out;
    out.reserve(size_t(array.size()));
    for (const QJsonValue& element : array) {
        const JsonFieldReader r(element);
        // The braces fill DiarizeSegment by position, so this order must match the member order in
        // the header. Swapping two of the strings would still compile and silently mix up the
        // fields.
        out.push_back({r.string(QStringLiteral("speaker_id")), r.string(QStringLiteral("speaker_label")),
            r.string(QStringLiteral("text")), r.number(QStringLiteral("start")), r.number(QStringLiteral("end")),
            r.string(QStringLiteral("start_formatted")), r.string(QStringLiteral("end_formatted"))});
    }
    return out;
}

// The body read by read from its JSON object; nullopt for anything the strict
// reading refuses.
template <class T, class Read> std::optional<T> decodeObject(const QByteArray& json, Read read)
{
    // Parsing and reading both sit inside the try, so malformed JSON and a wrong field end the
    // same way. Other exception types pass through to the caller.
    try {
        return read(JsonFieldReader(JsonFieldReader::parse(json)));
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<TranscriptionFileResponse> TranscriptionFileResponse::decode(const QByteArray& json)
{
    return decodeObject<TranscriptionFileResponse>(json, [](const JsonFieldReader& r) {
        TranscriptionFileResponse out;
        out.transcriptionId = r.optionalString(QStringLiteral("transcription_id"));
        out.text = r.string(QStringLiteral("text"));
        out.languageDetected = r.optionalString(QStringLiteral("language_detected"));
        out.durationMs = r.optionalInteger(QStringLiteral("duration_ms"));
        out.wordCount = r.optionalInteger(QStringLiteral("word_count"));
        return out;
    });
}

std::optional<DiarizeResponse> DiarizeResponse::decode(const QByteArray& json)
{
    return decodeObject<DiarizeResponse>(json, [](const JsonFieldReader& r) {
        DiarizeResponse out;
        out.segments = readSegments(r.array(QStringLiteral("segments")));
        out.speakerCount = r.integer(QStringLiteral("speaker_count"));
        out.processedText = r.string(QStringLiteral("processed_text"));
        out.plainText = r.string(QStringLiteral("plain_text"));
        out.sttProvider = r.string(QStringLiteral("stt_provider"));
        out.languageDetected = r.optionalString(QStringLiteral("language_detected"));
        out.durationMs = r.optionalInteger(QStringLiteral("duration_ms"));
        out.totalWords = r.optionalInteger(QStringLiteral("total_words"));
        out.summary = r.optionalString(QStringLiteral("summary"));
        out.actionItems = r.optionalString(QStringLiteral("action_items"));
        return out;
    });
}

std::optional<DiarizationPollResponse> DiarizationPollResponse::decode(const QByteArray& json)
{
    // Only "status" is read as required here, so a body holding nothing else still decodes.
    return decodeObject<DiarizationPollResponse>(json, [](const JsonFieldReader& r) {
        DiarizationPollResponse out;
        out.status = r.string(QStringLiteral("status"));
        out.taskId = r.optionalString(QStringLiteral("task_id"));
        // An absent key leaves segments as nullopt, while an empty array gives a present but empty
        // list, so callers can tell the two apart.
        if (const auto segments = r.optionalArray(QStringLiteral("segments")))
            out.segments = readSegments(*segments);
        out.speakerCount = r.optionalInteger(QStringLiteral("speaker_count"));
        out.plainText = r.optionalString(QStringLiteral("plain_text"));
        out.processedText = r.optionalString(QStringLiteral("processed_text"));
        out.languageDetected = r.optionalString(QStringLiteral("language_detected"));
        out.durationMs = r.optionalInteger(QStringLiteral("duration_ms"));
        out.totalWords = r.optionalInteger(QStringLiteral("total_words"));
        out.sttProvider = r.optionalString(QStringLiteral("stt_provider"));
        out.message = r.optionalString(QStringLiteral("message"));
        out.summary = r.optionalString(QStringLiteral("summary"));
        out.actionItems = r.optionalString(QStringLiteral("action_items"));
        return out;
    });
}
