#include "Services/Transcription/TranscriptionFileResponses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// Reads the keys of one object; ok() turns false at the first bad value.
class Reader {
public:
    explicit Reader(const QJsonObject& object)
        : m_o(object)
    {
    }
    bool ok() const { return m_ok; }

    void text(const char* key, QString& out)
    {
        required(key, [&](const QJsonValue& v) { return readText(v, out); });
    }
    void integer(const char* key, qint64& out)
    {
        required(key, [&](const QJsonValue& v) { return readInteger(v, out); });
    }
    void number(const char* key, double& out)
    {
        required(key, [&](const QJsonValue& v) { return readNumber(v, out); });
    }
    void segments(const char* key, std::vector<DiarizeSegment>& out)
    {
        required(key, [&](const QJsonValue& v) { return readSegments(v, out); });
    }
    void text(const char* key, std::optional<QString>& out) { optional(key, out, readText); }
    void integer(const char* key, std::optional<qint64>& out) { optional(key, out, readInteger); }
    void segments(const char* key, std::optional<std::vector<DiarizeSegment>>& out)
    {
        optional(key, out, readSegments);
    }

    static bool readSegments(const QJsonValue& v, std::vector<DiarizeSegment>& out)
    {
        if (!v.isArray())
            return false;
        out.clear();
        for (const QJsonValue& element : v.toArray()) {
            if (!element.isObject())
                return false;
            Reader r(element.toObject());
            DiarizeSegment s;
            r.text("speaker_id", s.speakerId);
            r.text("speaker_label", s.speakerLabel);
            r.text("text", s.text);
            r.number("start", s.start);
            r.number("end", s.end);
            r.text("start_formatted", s.startFormatted);
            r.text("end_formatted", s.endFormatted);
            if (!r.ok())
                return false;
            out.push_back(std::move(s));
        }
        return true;
    }

private:
    static bool readText(const QJsonValue& v, QString& out)
    {
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    }
    static bool readInteger(const QJsonValue& v, qint64& out)
    {
        if (!v.isDouble())
            return false;
        const double d = v.toDouble();
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return false;
        out = v.toInteger(qint64(d));
        return true;
    }
    static bool readNumber(const QJsonValue& v, double& out)
    {
        if (!v.isDouble())
            return false;
        out = v.toDouble();
        return true;
    }

    template <class F> void required(const char* key, F read)
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (!m_ok)
            return;
        if (v.isUndefined() || v.isNull() || !read(v))
            m_ok = false;
    }
    template <class T, class F> void optional(const char* key, std::optional<T>& out, F read)
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (!m_ok || v.isUndefined() || v.isNull())
            return;
        T value {};
        if (!read(v, value)) {
            m_ok = false;
            return;
        }
        out = std::move(value);
    }

    QJsonObject m_o;
    bool m_ok = true;
};

std::optional<QJsonObject> parseObject(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace

std::optional<TranscriptionFileResponse> TranscriptionFileResponse::decode(const QByteArray& json)
{
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    Reader r(*object);
    TranscriptionFileResponse out;
    r.text("transcription_id", out.transcriptionId);
    r.text("text", out.text);
    r.text("language_detected", out.languageDetected);
    r.integer("duration_ms", out.durationMs);
    r.integer("word_count", out.wordCount);
    return r.ok() ? std::optional(out) : std::nullopt;
}

std::optional<DiarizeResponse> DiarizeResponse::decode(const QByteArray& json)
{
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    Reader r(*object);
    DiarizeResponse out;
    r.segments("segments", out.segments);
    r.integer("speaker_count", out.speakerCount);
    r.text("processed_text", out.processedText);
    r.text("plain_text", out.plainText);
    r.text("stt_provider", out.sttProvider);
    r.text("language_detected", out.languageDetected);
    r.integer("duration_ms", out.durationMs);
    r.integer("total_words", out.totalWords);
    r.text("summary", out.summary);
    r.text("action_items", out.actionItems);
    return r.ok() ? std::optional(out) : std::nullopt;
}

std::optional<DiarizationPollResponse> DiarizationPollResponse::decode(const QByteArray& json)
{
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    Reader r(*object);
    DiarizationPollResponse out;
    r.text("status", out.status);
    r.text("task_id", out.taskId);
    r.segments("segments", out.segments);
    r.integer("speaker_count", out.speakerCount);
    r.text("plain_text", out.plainText);
    r.text("processed_text", out.processedText);
    r.text("language_detected", out.languageDetected);
    r.integer("duration_ms", out.durationMs);
    r.integer("total_words", out.totalWords);
    r.text("stt_provider", out.sttProvider);
    r.text("message", out.message);
    r.text("summary", out.summary);
    r.text("action_items", out.actionItems);
    return r.ok() ? std::optional(out) : std::nullopt;
}
