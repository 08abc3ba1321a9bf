/*
 * Converts text versions to JSON and back, one at a time or as a list. Writing cannot fail, as
 * texts and integers always have a JSON form. Reading is strict about types: a member of the wrong
 * type rejects the version, and with it the whole list. Unknown members are ignored, so they are
 * lost when the version is written again.
 */
#include "Data/Models/PersistedTextVersion.h"

#include "Data/Models/JsonObjectWriter.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

QByteArray PersistedTextVersion::toJson() const
{
    // The order of the add calls is the order of the members in the output.
    JsonObjectWriter writer;
    writer.addString(QStringLiteral("label"), label);
    writer.addString(QStringLiteral("text"), text);
    // An absent value leaves out the key, while a present but empty text is still written as "".
    if (prompt)
        writer.addString(QStringLiteral("prompt"), *prompt);
    if (modelUsed)
        writer.addString(QStringLiteral("modelUsed"), *modelUsed);
    if (tokensUsed)
        writer.addInteger(QStringLiteral("tokensUsed"), *tokensUsed);
    return writer.toJson();
}

namespace {

// A member that may be missing or null (absent), else must be a string.
bool optionalString(const QJsonObject& o, const char* key, std::optional<QString>& out)
{
    // A missing key yields an undefined value, which is distinct from a JSON null; both leave out
    // untouched.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

// A JSON number that is a whole number within 64 bits. The parser keeps such
// integers exact; anything else arrives as a double, which converts only when
// it lies in [-2^63, 2^63).
std::optional<qint64> wholeNumber(const QJsonValue& v)
{
    // QJsonValue reports integers and doubles as one number type; the CBOR form keeps them apart,
    // so large integers are not rounded through a double.
    const QCborValue number = QCborValue::fromJsonValue(v);
    if (number.isInteger())
        return number.toInteger();
    if (!number.isDouble())
        return std::nullopt;
    const double d = number.toDouble();
    // 12.0 gives 12 and 12.5 is refused. The upper bound is exclusive because 2^63 is one more
    // than the largest qint64, whereas -2^63 fits exactly.
    if (d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63)
        return std::nullopt;
    return qint64(d);
}

} // namespace

std::optional<PersistedTextVersion> PersistedTextVersion::fromJson(const QJsonObject& o)
{
    const QJsonValue label = o.value(QLatin1String("label"));
    const QJsonValue text = o.value(QLatin1String("text"));
    if (!label.isString() || !text.isString())
        return std::nullopt;
    // The three optional members start absent and are filled in below.
    PersistedTextVersion version{label.toString(), text.toString(), std::nullopt, std::nullopt, std::nullopt};
    if (!optionalString(o, "prompt", version.prompt) || !optionalString(o, "modelUsed", version.modelUsed))
        return std::nullopt;
    const QJsonValue tokens = o.value(QLatin1String("tokensUsed"));
    if (!tokens.isUndefined() && !tokens.isNull()) {
        // An unusable count rejects the version instead of being dropped silently.
        version.tokensUsed = wholeNumber(tokens);
        if (!version.tokensUsed)
            return std::nullopt;
    }
    return version;
}

QByteArray PersistedTextVersion::encodeList(const std::vector<PersistedTextVersion>& versions)
{
    // An empty list gives "[]", which decodeList() reads back as an empty vector.
    QByteArray out = "[";
    for (size_t i = 0; i < versions.size(); ++i) {
        if (i > 0)
            out += ',';
        out += versions[i].toJson();
    }
    out += ']';
    return out;
}

std::optional<std::vector<PersistedTextVersion>> PersistedTextVersion::decodeList(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Empty input is not an array and gives nullopt, so callers can tell it from an empty list.
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    std::vector<PersistedTextVersion> versions;
    for (const QJsonValue& element : doc.array()) {
        if (!element.isObject())
            return std::nullopt;
        auto version = fromJson(element.toObject());
        if (!version)
            return std::nullopt;
        versions.push_back(std::move(*version));
    }
    return versions;
}
