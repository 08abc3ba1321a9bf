/*
 * Turns a recording's metadata into JSON text and back. Writing builds the text by hand, so the
 * keys keep the order of the calls in encode(). Reading parses the text, then passes each key
 * through a typed reader whose three-way answer required() and optional() turn into success or
 * failure. One failure makes decode() return nullopt, so a caller doesn't get a half-filled
 * struct.
 */
#include "Services/PendingQueue/PendingAudioMetadata.h"

#include "Core/JsonWriter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

namespace {

// Appends one "key": value line of a pretty-printed object.
class PrettyObject {
public:
    void text(const char* key, const QString& value)
    {
        // raw() puts no quotes round a value, so the literal must already carry them when
        // appendEscaped() is done.
        QByteArray literal;
        JsonWriter::appendEscaped(literal, value);
        raw(key, literal);
    }
    void integer(const char* key, qint64 value) { raw(key, QByteArray::number(value)); }
    void date(const char* key, const QDateTime& value) { text(key, PendingAudioMetadata::formatDate(value)); }
    void optionalText(const char* key, const std::optional<QString>& value)
    {
        // An absent value writes no line at all instead of a null.
        if (value)
            text(key, *value);
    }
    void optionalInteger(const char* key, const std::optional<qint64>& value)
    {
        if (value)
            integer(key, *value);
    }
    void optionalBoolean(const char* key, const std::optional<bool>& value)
    {
        if (value)
            raw(key, *value ? QByteArrayLiteral("true") : QByteArrayLiteral("false"));
    }
    QByteArray finish() const { return "{\n" + m_body + "\n}\n"; }

private:
    void raw(const char* key, const QByteArray& value)
    {
        // The comma goes before each line but the first, so none trails after the last, which JSON
        // forbids.
        if (!m_body.isEmpty())
            m_body += ",\n";
        m_body += "  \"";
        // Keys are not escaped, so they must be plain names without quotes or backslashes.
        m_body += key;
        m_body += "\" : ";
        m_body += value;
    }
    QByteArray m_body;
};

// A read of one key: absent (missing or null), present, or of the wrong type.
enum class Read { Absent, Present, Invalid };

Read readText(const QJsonObject& o, const char* key, QString& out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return Read::Absent;
    if (!v.isString())
        return Read::Invalid;
    out = v.toString();
    return Read::Present;
}

Read readInteger(const QJsonObject& o, const char* key, qint64& out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return Read::Absent;
    if (!v.isDouble())
        return Read::Invalid;
    const double d = v.toDouble();
    // Checked before the cast below, since converting a double outside the range of qint64 is
    // undefined. The upper bound is excluded because 2^63 is a double but not a qint64. 3.0 passes
    // as 3; 1.5 is Invalid.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return Read::Invalid;
    // toInteger() keeps digits that a double rounds away, such as 9007199254740993; the cast value
    // is its fallback.
    out = v.toInteger(qint64(d));
    return Read::Present;
}

Read readBoolean(const QJsonObject& o, const char* key, bool& out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return Read::Absent;
    if (!v.isBool())
        return Read::Invalid;
    out = v.toBool();
    return Read::Present;
}

Read readDate(const QJsonObject& o, const char* key, QDateTime& out)
{
    QString text;
    const Read r = readText(o, key, text);
    if (r != Read::Present)
        return r;
    // Text that is no date is Invalid, not Absent, so a damaged completedAt fails the decode
    // although the key is optional.
    const auto date = PendingAudioMetadata::parseDate(text);
    if (!date)
        return Read::Invalid;
    out = *date;
    return Read::Present;
}

template <class T, class F> bool required(const QJsonObject& o, const char* key, T& out, F reader)
{
    // A missing key and one of the wrong type fail alike here.
    return reader(o, key, out) == Read::Present;
}

template <class T, class F> bool optional(const QJsonObject& o, const char* key, std::optional<T>& out, F reader)
{
    // Read into a local first, so a wrong type leaves out as it was.
    T value {};
    switch (reader(o, key, value)) {
    case Read::Absent: out.reset(); return true;
    case Read::Present: out = value; return true;
    case Read::Invalid: return false;
    }
    return false;
}

} // namespace

std::optional<QString> PendingAudioMetadata::systemAudioPcmFileName() const
{
    if (!systemAudioId)
        return std::nullopt;
    return *systemAudioId + QStringLiteral(".pcm");
}

QString PendingAudioMetadata::formatDate(const QDateTime& date)
{
    // The text has to match the pattern in parseDate(), or written metadata would not read back:
    // createdAt is required.
    return JsonWriter::isoTimestamp(date);
}

std::optional<QDateTime> PendingAudioMetadata::parseDate(const QString& text)
{
    // Checks the shape only, and is compiled once for the process.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})Z$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // 2024-02-30T10:00:00Z has the right shape but names no day, and 24:00:00 is no QTime; both
    // are refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QByteArray PendingAudioMetadata::encode() const
{
    PrettyObject o;
    o.text("id", id);
    o.date("createdAt", createdAt);
    o.integer("durationMs", durationMs);
    o.text("primaryLanguage", primaryLanguage);
    o.optionalText("secondaryLanguage", secondaryLanguage);
    o.optionalText("targetApp", targetApp);
    o.optionalInteger("targetAppPid", targetAppPid);
    o.text("userId", userId);
    o.integer("sampleRate", sampleRate);
    o.integer("channels", channels);
    o.integer("bitDepth", bitDepth);
    o.integer("chunkCount", chunkCount);
    o.integer("totalBytes", totalBytes);
    o.text("reason", reason);
    o.optionalText("systemAudioId", systemAudioId);
    o.optionalInteger("systemAudioChunkCount", systemAudioChunkCount);
    o.optionalInteger("systemAudioTotalBytes", systemAudioTotalBytes);
    // The presence of this key is what isRetained() tests after reading, so a recording that still
    // waits must not get it.
    if (completedAt)
        o.date("completedAt", *completedAt);
    o.optionalText("clientRecordingId", clientRecordingId);
    o.optionalInteger("emptyResultCount", emptyResultCount);
    o.optionalBoolean("isMeetingMode", isMeetingMode);
    return o.finish();
}

std::optional<PendingAudioMetadata> PendingAudioMetadata::decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Empty input is a parse error; an array parses but is refused as well.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    PendingAudioMetadata m;
    std::optional<QDateTime> completed;
    // The chain stops at the first key that fails, and what m holds by then is dropped. The key
    // strings must equal those in encode(); keys not named here are ignored.
    const bool ok = required(o, "id", m.id, readText) && required(o, "createdAt", m.createdAt, readDate)
        && required(o, "durationMs", m.durationMs, readInteger)
        && required(o, "primaryLanguage", m.primaryLanguage, readText)
        && optional(o, "secondaryLanguage", m.secondaryLanguage, readText)
        && optional(o, "targetApp", m.targetApp, readText) && optional(o, "targetAppPid", m.targetAppPid, readInteger)
        && required(o, "userId", m.userId, readText) && required(o, "sampleRate", m.sampleRate, readInteger)
        && required(o, "channels", m.channels, readInteger) && required(o, "bitDepth", m.bitDepth, readInteger)
        && required(o, "chunkCount", m.chunkCount, readInteger) && required(o, "totalBytes", m.totalBytes, readInteger)
        && required(o, "reason", m.reason, readText) && optional(o, "systemAudioId", m.systemAudioId, readText)
        && optional(o, "systemAudioChunkCount", m.systemAudioChunkCount, readInteger)
        && optional(o, "systemAudioTotalBytes", m.systemAudioTotalBytes, readInteger)
        && optional(o, "completedAt", completed, readDate)
        && optional(o, "clientRecordingId", m.clientRecordingId, readText)
        && optional(o, "emptyResultCount", m.emptyResultCount, readInteger)
        && optional(o, "isMeetingMode", m.isMeetingMode, readBoolean);
    if (!ok)
        return std::nullopt;
    m.completedAt = completed;
    return m;
}
