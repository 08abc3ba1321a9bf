/*
 * Talks to the sync service over HTTP with JSON bodies and a bearer token, and turns answers into
 * records or a SyncAPIError. Each endpoint method builds its body or query and awaits request(),
 * which adds the token and sends. The method then handles a status that means something special to
 * it, lets checkStatus refuse what is left outside 200 to 299, and reads the body, mostly through
 * decode. That order has to stay, since checkStatus would turn the special statuses into general
 * errors. The calls share the token storage and one transport.
 */
#include "Services/Sync/SyncAPIClient.h"

#include "Core/JsonWriter.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/JsonFieldReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

// ---- SyncAPIError ----

SyncAPIError SyncAPIError::serverError(int statusCode, std::optional<QString> message)
{
    // The message is optional because the service may fail without saying why; diagnostic() keeps
    // "no message" apart from an empty one.
    return SyncAPIError(Kind::serverError, std::move(message), statusCode);
}
SyncAPIError SyncAPIError::networkError(QString text)
{
    return SyncAPIError(Kind::networkError, std::move(text));
}
SyncAPIError SyncAPIError::decodingError(QString text)
{
    return SyncAPIError(Kind::decodingError, std::move(text));
}
SyncAPIError SyncAPIError::keyConflict(QString text)
{
    return SyncAPIError(Kind::keyConflict, std::move(text));
}
SyncAPIError SyncAPIError::notAuthenticated()
{
    return SyncAPIError(Kind::notAuthenticated);
}
SyncAPIError SyncAPIError::keyNotFound()
{
    return SyncAPIError(Kind::keyNotFound);
}

QString SyncAPIError::errorDescription() const
{
    // A server error without a message ends after the colon, as in "Server error 500: ". The
    // payload is appended after arg() has run, so a %1 in the service's text stays as it is.
    const QString payload = message().value_or(QString());
    switch (kind()) {
    case Kind::serverError: return QStringLiteral("Server error %1: ").arg(statusCode()) + payload;
    case Kind::networkError: return QStringLiteral("Network error: ") + payload;
    case Kind::decodingError: return QStringLiteral("Decoding error: ") + payload;
    case Kind::keyConflict: return QStringLiteral("Key conflict: ") + payload;
    case Kind::notAuthenticated: return QStringLiteral("Not authenticated");
    case Kind::keyNotFound: return QStringLiteral("Encryption key not set up on server");
    }
    return {};
}

QString SyncAPIError::diagnostic() const
{
    switch (kind()) {
    case Kind::serverError:
        // The status goes in first: its digits cannot contain a place marker, so a marker inside
        // the message is not filled by mistake. A missing message prints as nil without quotes.
        return QStringLiteral("SyncAPIError.serverError(statusCode: %1, message: %2)")
            .arg(statusCode())
            .arg(message() ? QLatin1Char('"') + *message() + QLatin1Char('"') : QStringLiteral("nil"));
    // The message is dereferenced unchecked here and in the next two cases, which holds because
    // the factories of these three kinds require a text.
    case Kind::networkError: return QStringLiteral("SyncAPIError.networkError(\"%1\")").arg(*message());
    case Kind::decodingError: return QStringLiteral("SyncAPIError.decodingError(\"%1\")").arg(*message());
    case Kind::keyConflict: return QStringLiteral("SyncAPIError.keyConflict(\"%1\")").arg(*message());
    case Kind::notAuthenticated: return QStringLiteral("SyncAPIError.notAuthenticated");
    case Kind::keyNotFound: return QStringLiteral("SyncAPIError.keyNotFound");
    }
    return {};
}

// ---- Records ----

SyncKeyResponse SyncKeyResponse::fromJson(const QJsonObject& object)
{
    // The field names here and in toJson must stay the same, or a record written by one is not
    // readable by the other.
    const JsonFieldReader reader(object);
    return SyncKeyResponse {
        reader.string(QStringLiteral("protected_symmetric_key")), reader.integer(QStringLiteral("key_version"))};
}

QJsonObject SyncKeyResponse::toJson() const
{
    return QJsonObject {{QStringLiteral("protected_symmetric_key"), protectedSymmetricKey},
        {QStringLiteral("key_version"), keyVersion}};
}

SyncPullItemResponse SyncPullItemResponse::fromJson(const QJsonObject& object)
{
    // Reading stops at the first JsonReadError, so no half-filled item is returned; decode turns
    // that error into a decodingError.
    const JsonFieldReader reader(object);
    SyncPullItemResponse item;
    item.id = reader.string(QStringLiteral("id"));
    item.encryptedData = reader.string(QStringLiteral("encrypted_data"));
    item.iv = reader.string(QStringLiteral("iv"));
    item.keyVersion = reader.integer(QStringLiteral("key_version"));
    item.serverCreatedAt = reader.string(QStringLiteral("server_created_at"));
    item.isDeleted = reader.boolean(QStringLiteral("is_deleted"));
    return item;
}

QJsonObject SyncPullItemResponse::toJson() const
{
    return QJsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("encrypted_data"), encryptedData},
        {QStringLiteral("iv"), iv},
        {QStringLiteral("key_version"), keyVersion},
        {QStringLiteral("server_created_at"), serverCreatedAt},
        {QStringLiteral("is_deleted"), isDeleted},
    };
}

SyncPullResponse SyncPullResponse::fromJson(const QJsonObject& object)
{
    const JsonFieldReader reader(object);
    SyncPullResponse page;
    for (const QJsonValue& value : reader.array(QStringLiteral("items"))) {
        // One element that is not an object fails the whole page, so the caller does not take a
        // page with gaps for a complete one.
        if (!value.isObject())
            throw JsonReadError(QStringLiteral("items: expected objects"));
        page.items.append(SyncPullItemResponse::fromJson(value.toObject()));
    }
    page.serverTimestamp = reader.string(QStringLiteral("server_timestamp"));
    page.hasMore = reader.boolean(QStringLiteral("has_more"));
    page.totalCount = reader.integer(QStringLiteral("total_count"));
    return page;
}

QJsonObject SyncPullResponse::toJson() const
{
    QJsonArray array;
    // Items are written in list order, the order in which fromJson appends them.
    for (const auto& item : items)
        array.append(item.toJson());
    return QJsonObject {
        {QStringLiteral("items"), array},
        {QStringLiteral("server_timestamp"), serverTimestamp},
        {QStringLiteral("has_more"), hasMore},
        {QStringLiteral("total_count"), totalCount},
    };
}

SyncPushResponse SyncPushResponse::fromJson(const QJsonObject& object)
{
    const JsonFieldReader reader(object);
    return SyncPushResponse {reader.integer(QStringLiteral("accepted")), reader.integer(QStringLiteral("duplicates"))};
}

QJsonObject SyncPushResponse::toJson() const
{
    return QJsonObject {{QStringLiteral("accepted"), accepted}, {QStringLiteral("duplicates"), duplicates}};
}

SyncDeleteResponse SyncDeleteResponse::fromJson(const QJsonObject& object)
{
    return SyncDeleteResponse {JsonFieldReader(object).integer(QStringLiteral("deleted"))};
}

QJsonObject SyncDeleteResponse::toJson() const
{
    return QJsonObject {{QStringLiteral("deleted"), deleted}};
}

// ---- Client ----

namespace {

// Works for any Record with a static fromJson that takes a QJsonObject. Parsing, the object check
// and the field reading share one try block, so a body such as [1] and a JsonReadError from a
// field both reach the caller as decodingError.
template <typename Record> Record decode(const QByteArray& body)
{
    try {
        const QJsonValue value = JsonFieldReader::parse(body);
        if (!value.isObject())
            throw JsonReadError(QStringLiteral("expected a JSON object"));
        return Record::fromJson(value.toObject());
    } catch (const JsonReadError& error) {
        throw SyncAPIError::decodingError(error.description());
    }
}

} // namespace

// Without a storage the client makes a KeychainTokenStorage of its own. The transport's URL is
// read from m_apiBaseURL and not from the parameter, which has been moved from by then, so that
// member must be initialised before m_transport.
SyncAPIClient::SyncAPIClient(QString apiBaseURL, std::shared_ptr<TokenStorageProtocol> tokenStorage, QObject* parent)
    : QObject(parent)
    , m_apiBaseURL(std::move(apiBaseURL))
    , m_tokenStorage(tokenStorage ? std::move(tokenStorage) : std::make_shared<KeychainTokenStorage>())
    , m_transport(new HttpTransport(QUrl(m_apiBaseURL), {}, this))
{
}

SyncAPIClient::~SyncAPIClient() = default;

// The parameters are taken by value, so they live in the coroutine's frame across the await and
// the caller's strings may go.
QCoro::Task<SyncAPIClient::Answer> SyncAPIClient::request(
    QByteArray method, QString path, std::optional<QByteArray> body, QList<QPair<QString, QString>> query)
{
    // Read anew for each request, so a token replaced in the storage counts from the next call on.
    // Without one nothing is sent, and notAuthenticated comes before any complaint about the URL.
    const std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token)
        throw SyncAPIError::notAuthenticated();
    const QUrl base(m_apiBaseURL, QUrl::StrictMode);
    // A base such as "example.org" parses as a bare path with no scheme or host, so it is refused
    // here before anything is sent.
    if (!base.isValid() || base.scheme().isEmpty() || base.host().isEmpty())
        throw SyncAPIError::networkError(QStringLiteral("Invalid URL: ") + m_apiBaseURL + path);

    HttpRequest request = HttpRequest::make(method, path);
    request.authorized = false;
    request.withHeader("Authorization", "Bearer " + token->toUtf8());
    request.contentType = "application/json";
    request.timeout = std::chrono::seconds(30);
    // Values as they are meant: the transport percent-encodes each one, "+"
    // included, so that a time stamp's offset reaches the service intact.
    for (const auto& [name, value] : query)
        request.query.addQueryItem(name, value);
    // An absent body leaves the request's own default in place, as for the GET calls and purge.
    if (body)
        request.body = *body;

    auto sending = m_transport->send(request);
    const HttpResponse response = co_await std::move(sending);
    // Only a missing answer is an error at this point. Statuses such as 404 or 409 go back to the
    // caller, which may give them a meaning of its own.
    if (!response.hasAnswer())
        throw SyncAPIError::networkError(response.failureDescription());
    co_return Answer {response.statusCode, response.body};
}

void SyncAPIClient::checkStatus(const Answer& answer)
{
    // Redirects count as failures too: a 304 that gets this far becomes serverError(304).
    if (answer.statusCode >= 200 && answer.statusCode <= 299)
        return;
    // The message is taken only from a string under "detail" in a JSON object. With status 500,
    // {"detail":"busy"} gives "busy", while a list under "detail" or a body that is not JSON
    // leaves it empty, and the status is still reported.
    std::optional<QString> detail;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body);
    if (document.isObject()) {
        const QJsonValue value = document.object().value(QStringLiteral("detail"));
        if (value.isString())
            detail = value.toString();
    }
    // Both statuses become the same error that request() throws without a token, so callers handle
    // one case; the detail text is dropped.
    if (answer.statusCode == 401 || answer.statusCode == 403)
        throw SyncAPIError::notAuthenticated();
    throw SyncAPIError::serverError(answer.statusCode, detail);
}

QCoro::Task<SyncKeyResponse> SyncAPIClient::getEncryptionKey()
{
    auto requesting = request("GET", QStringLiteral("/sync/key"), std::nullopt);
    const Answer answer = co_await std::move(requesting);
    // Tested before checkStatus, which would report a plain server error. The caller can thus tell
    // that no key has been set up from a real failure.
    if (answer.statusCode == 404)
        throw SyncAPIError::keyNotFound();
    checkStatus(answer);
    co_return decode<SyncKeyResponse>(answer.body);
}

QCoro::Task<SyncKeyResponse> SyncAPIClient::createEncryptionKey(QString protectedSymmetricKey)
{
    // The key text is sent just as it was given; nothing in this client encrypts or checks it.
    JsonWriter writer;
    writer.beginObject();
    writer.member(QStringLiteral("protected_symmetric_key"), protectedSymmetricKey);
    writer.endObject();
    auto requesting = request("POST", QStringLiteral("/sync/key"), writer.data());
    const Answer answer = co_await std::move(requesting);
    // Also ahead of checkStatus: a key that is already there is a conflict for the caller to
    // settle, not a server failure.
    if (answer.statusCode == 409)
        throw SyncAPIError::keyConflict(QStringLiteral("Key already exists"));
    checkStatus(answer);
    co_return decode<SyncKeyResponse>(answer.body);
}

// Fetches a single page. To read on, the caller asks again with a larger offset while hasMore is
// set: with a limit of 100, offsets 0, 100, 200.
QCoro::Task<SyncPullResponse> SyncAPIClient::pull(QString type, QString since, int limit, int offset)
{
    auto requesting = request("GET", QStringLiteral("/sync/pull"), std::nullopt,
        {{QStringLiteral("type"), type}, {QStringLiteral("since"), since},
            {QStringLiteral("limit"), QString::number(limit)}, {QStringLiteral("offset"), QString::number(offset)}});
    const Answer answer = co_await std::move(requesting);
    checkStatus(answer);
    co_return decode<SyncPullResponse>(answer.body);
}

QCoro::Task<SyncPushResponse> SyncAPIClient::push(QString type, QList<SyncPushItem> items)
{
    // The body has the form {"type":…,"items":[{…},{…}]}. The whole list goes out in one request
    // without splitting, and an empty list is still sent, as "items":[].
    JsonWriter writer;
    writer.beginObject();
    writer.member(QStringLiteral("type"), type);
    writer.key(QStringLiteral("items"));
    writer.beginArray();
    for (const SyncPushItem& item : items) {
        // These names match the ones SyncPullItemResponse reads, so a rename has to be made in
        // both places.
        writer.beginObject();
        writer.member(QStringLiteral("id"), item.id);
        writer.member(QStringLiteral("encrypted_data"), item.encryptedData);
        writer.member(QStringLiteral("iv"), item.iv);
        writer.member(QStringLiteral("key_version"), item.keyVersion);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
    auto requesting = request("POST", QStringLiteral("/sync/push"), writer.data());
    const Answer answer = co_await std::move(requesting);
    checkStatus(answer);
    co_return decode<SyncPushResponse>(answer.body);
}

QCoro::Task<SyncDeleteResponse> SyncAPIClient::deleteItems(QString type, QStringList ids)
{
    // The body is {"type":…,"ids":[…]}, with the ids as plain strings in the order given; here too
    // an empty list is sent.
    JsonWriter writer;
    writer.beginObject();
    writer.member(QStringLiteral("type"), type);
    writer.key(QStringLiteral("ids"));
    writer.beginArray();
    for (const QString& id : ids)
        writer.value(id);
    writer.endArray();
    writer.endObject();
    auto requesting = request("POST", QStringLiteral("/sync/delete"), writer.data());
    const Answer answer = co_await std::move(requesting);
    checkStatus(answer);
    co_return decode<SyncDeleteResponse>(answer.body);
}

QCoro::Task<qint64> SyncAPIClient::purge()
{
    auto requesting = request("POST", QStringLiteral("/sync/purge"), std::nullopt);
    const Answer answer = co_await std::move(requesting);
    checkStatus(answer);
    // A body that is not JSON fails with the reader's own error.
    const QJsonValue value = JsonFieldReader::parse(answer.body);
    // toObject() gives an empty object for JSON of another kind, so an answer such as [] counts as
    // having no number and ends in 0.
    const QJsonValue deleted = value.toObject().value(QStringLiteral("deleted_items"));
    if (deleted.isDouble()) {
        const double number = deleted.toDouble();
        // Accepts whole numbers only: 12.0 survives the trip through qint64 and gives 12, while
        // 12.5 comes back as 12 and does not match.
        if (number == double(qint64(number)))
            co_return qint64(number);
    }
    // The status has been accepted by now, so 0 can mean that the answer carried no usable count
    // as well as that nothing was deleted.
    co_return 0;
}
