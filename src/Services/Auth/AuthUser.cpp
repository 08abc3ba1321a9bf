/*
 * Turns the account service's JSON into typed records and back. Decoding starts from raw bytes,
 * which parseObject reduces to one JSON object, or from an object already at hand; small field
 * readers then pull out one key at a time. Each failed check goes through fail and throws
 * AuthDecodingError, so a decoder returns a complete record or none. The toJson functions use the
 * same key names as the decoders, so a key renamed on one side must be renamed on the other.
 */
#include "Services/Auth/AuthUser.h"

#include "Services/Auth/AuthError.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace {

// Being noreturn lets the readers below test and carry on without an else: past a check that calls
// this, the value is known to be good.
[[noreturn]] void fail(const QString& what)
{
    throw AuthDecodingError(what);
}

// Missing, null and wrongly typed values get separate messages. An empty string is accepted, so
// callers can't take the result to be non-empty.
QString requiredString(const QJsonObject& object, const QString& key)
{
    if (!object.contains(key))
        fail(QStringLiteral("No value associated with key \"%1\".").arg(key));
    const QJsonValue value = object.value(key);
    if (value.isNull())
        fail(QStringLiteral("Expected a string value for key \"%1\" but found null.").arg(key));
    if (!value.isString())
        fail(QStringLiteral("Expected to decode a string for key \"%1\".").arg(key));
    return value.toString();
}

// A missing key and an explicit null both give nullopt, but a value of another type still throws:
// {"email": 5} rejects the whole record instead of dropping the address.
std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        fail(QStringLiteral("Expected to decode a string for key \"%1\".").arg(key));
    return value.toString();
}

// Missing and null both read as false. Numbers and strings aren't converted, so 1 or "true"
// throws.
bool optionalBool(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return false;
    if (!value.isBool())
        fail(QStringLiteral("Expected to decode a boolean for key \"%1\".").arg(key));
    return value.toBool();
}

qint64 requiredInteger(const QJsonObject& object, const QString& key)
{
    if (!object.contains(key))
        fail(QStringLiteral("No value associated with key \"%1\".").arg(key));
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        fail(QStringLiteral("Expected to decode an integer for key \"%1\".").arg(key));
    const double number = value.toDouble();
    // The range is half-open because 2^63 is exact as a double but one more than qint64 can hold,
    // while -2^63 fits. The trunc test turns away fractions: 3600 passes, 3600.5 throws.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2233720368547758e18
        || number >= 9.2233720368547758e18)
        fail(QStringLiteral("Number for key \"%1\" does not fit a 64-bit integer.").arg(key));
    // Read again from the JSON value, not cast from number, since a double can't represent every
    // integer above 2^53.
    return value.toInteger();
}

// Empty input fails as a parse error. A top-level array parses, so it needs the isObject check to
// be refused.
QJsonObject parseObject(const QByteArray& data)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        fail(QStringLiteral("The data couldn't be read because it isn't in the correct format."));
    if (!document.isObject())
        fail(QStringLiteral("Expected to decode a dictionary."));
    return document.object();
}

} // namespace

AuthUser AuthUser::fromJson(const QJsonObject& object)
{
    AuthUser user;
    // "user_id" wins whenever the key is present, even when its value is unusable.
    user.id = requiredString(object, object.contains(QStringLiteral("user_id")) ? QStringLiteral("user_id")
                                                                                 : QStringLiteral("id"));
    user.email = optionalString(object, QStringLiteral("email"));
    user.fullName = optionalString(object, QStringLiteral("full_name"));
    user.isAnonymous = optionalBool(object, QStringLiteral("is_anonymous"));
    return user;
}

AuthUser AuthUser::decode(const QByteArray& data)
{
    return fromJson(parseObject(data));
}

// Only decoding errors become nullopt; any other exception still reaches the caller.
std::optional<AuthUser> AuthUser::decodeIfValid(const QByteArray& data)
{
    try {
        return decode(data);
    } catch (const AuthDecodingError&) {
        return std::nullopt;
    }
}

// The identifier is written under "user_id" even if it was read from "id", and fromJson prefers
// that key. Absent email and name are left out instead of written as null, so decoding the result
// gives an equal AuthUser.
QJsonObject AuthUser::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("user_id"), id);
    if (email)
        object.insert(QStringLiteral("email"), *email);
    if (fullName)
        object.insert(QStringLiteral("full_name"), *fullName);
    object.insert(QStringLiteral("is_anonymous"), isAnonymous);
    return object;
}

QByteArray AuthUser::encode() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

AuthTokens AuthTokens::fromJson(const QJsonObject& object)
{
    AuthTokens tokens;
    tokens.accessToken = requiredString(object, QStringLiteral("access_token"));
    tokens.refreshToken = requiredString(object, QStringLiteral("refresh_token"));
    tokens.expiresIn = requiredInteger(object, QStringLiteral("expires_in"));
    return tokens;
}

QJsonObject AuthTokens::toJson() const
{
    return QJsonObject {
        { QStringLiteral("access_token"), accessToken },
        { QStringLiteral("refresh_token"), refreshToken },
        { QStringLiteral("expires_in"), expiresIn },
    };
}

AuthResponse AuthResponse::fromJson(const QJsonObject& object)
{
    AuthResponse response;
    response.userId = requiredString(object, QStringLiteral("user_id"));
    response.email = optionalString(object, QStringLiteral("email"));
    response.fullName = optionalString(object, QStringLiteral("full_name"));
    response.isAnonymous = optionalBool(object, QStringLiteral("is_anonymous"));
    const QJsonValue tokens = object.value(QStringLiteral("tokens"));
    // An explicit null isn't undefined, so it passes this check and is refused by the next one as
    // not being a dictionary.
    if (tokens.isUndefined())
        fail(QStringLiteral("No value associated with key \"tokens\"."));
    if (!tokens.isObject())
        fail(QStringLiteral("Expected to decode a dictionary for key \"tokens\"."));
    response.tokens = AuthTokens::fromJson(tokens.toObject());
    response.isNewUser = optionalBool(object, QStringLiteral("is_new_user"));
    return response;
}

AuthResponse AuthResponse::decode(const QByteArray& data)
{
    return fromJson(parseObject(data));
}

QJsonObject AuthResponse::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("user_id"), userId);
    if (email)
        object.insert(QStringLiteral("email"), *email);
    if (fullName)
        object.insert(QStringLiteral("full_name"), *fullName);
    object.insert(QStringLiteral("is_anonymous"), isAnonymous);
    object.insert(QStringLiteral("tokens"), tokens.toJson());
    object.insert(QStringLiteral("is_new_user"), isNewUser);
    return object;
}

// Throws if the body isn't a JSON object or "detail" isn't a string, for example a list, so the
// caller needs a path for refusals without readable text.
ErrorResponse ErrorResponse::decode(const QByteArray& data)
{
    return ErrorResponse { requiredString(parseObject(data), QStringLiteral("detail")) };
}
