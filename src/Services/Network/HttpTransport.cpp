/*
 * Sends HTTP requests through Qt's network stack and hands each result back as a value from a
 * coroutine. A request is assembled with the chained with... methods; send() checks it, starts a
 * reply and waits for it to end by finishing, timing out, being cancelled or being destroyed.
 * Callbacks record why they stopped a reply in a shared outcome, which send() then turns into one
 * error kind. An HTTP error status counts as an answer and not as a transport error.
 */
#include "Services/Network/HttpTransport.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QStringList>

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Services/Logging/LoggingService.h"

namespace {

const QString kLogCategory = QStringLiteral("Network");

// Why a reply was stopped, shared between send() and its callbacks. The flags are needed because a
// timeout and a cancellation both end in abort(), after which Qt's error code is the same.
struct ReplyOutcome {
    bool timedOut = false;
    bool cancelled = false;
    bool tlsFailed = false;
};

} // namespace

const char* httpTransportErrorName(HttpTransportError error)
{
    switch (error) {
    case HttpTransportError::None: return "none";
    case HttpTransportError::Timeout: return "timeout";
    case HttpTransportError::Cancelled: return "cancelled";
    case HttpTransportError::Network: return "network";
    case HttpTransportError::Tls: return "tls";
    }
    return "unknown";
}

// Sorts the result into the broader failure classes. With an answer present the status decides:
// 503 is serviceFailed, 404 is other.
NetworkFailure HttpResponse::failure() const
{
    switch (error) {
    case HttpTransportError::Timeout: return NetworkFailure::noAnswer;
    case HttpTransportError::Tls: return NetworkFailure::secureConnection;
    case HttpTransportError::Network: return networkFailureOfReply(networkError);
    case HttpTransportError::Cancelled: return NetworkFailure::other;
    case HttpTransportError::None: break;
    }
    return statusCode >= 500 ? NetworkFailure::serviceFailed : NetworkFailure::other;
}

// --- HttpRequest ------------------------------------------------------------------

HttpRequest HttpRequest::make(QByteArray method, QString path)
{
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    return request;
}

HttpRequest& HttpRequest::withJson(const QJsonDocument& json)
{
    body = json.toJson(QJsonDocument::Compact);
    contentType = "application/json";
    return *this;
}

HttpRequest& HttpRequest::withJson(const QJsonObject& json)
{
    return withJson(QJsonDocument(json));
}

HttpRequest& HttpRequest::withHeader(const QByteArray& name, const QByteArray& value)
{
    headers.append(qMakePair(name, value));
    return *this;
}

HttpRequest& HttpRequest::withTimeout(std::chrono::milliseconds total)
{
    timeout = total;
    return *this;
}

HttpRequest& HttpRequest::withCancellation(CancellationToken token)
{
    cancellation = std::move(token);
    return *this;
}

HttpRequest& HttpRequest::withoutAuthorization()
{
    authorized = false;
    return *this;
}

// --- HttpResponse -----------------------------------------------------------------

QByteArray HttpResponse::header(const QByteArray& name) const
{
    // Names compare without regard to case, and the first match wins when a name occurs twice.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QJsonObject HttpResponse::jsonObject() const
{
    // A missing body, invalid JSON and a JSON array all give an empty object, so callers can look
    // up keys without a check.
    return json && json->isObject() ? json->object() : QJsonObject();
}

// --- HttpTransport ----------------------------------------------------------------

HttpTransport::HttpTransport(BaseUrlProvider baseUrl, AccessTokenProvider accessToken, QObject* parent)
    : QObject(parent)
    , m_baseUrl(std::move(baseUrl))
    , m_accessToken(std::move(accessToken))
    , m_manager(new QNetworkAccessManager(this))
{
}

HttpTransport::HttpTransport(const QUrl& baseUrl, AccessTokenProvider accessToken, QObject* parent)
    : HttpTransport(BaseUrlProvider([baseUrl] { return baseUrl; }), std::move(accessToken), parent)
{
}

HttpTransport::~HttpTransport() = default;

// Encodes a value for use as one path segment; a slash is encoded too, so "a/b c" becomes
// "a%2Fb%20c" and adds no path level.
QString HttpTransport::pathSegment(const QString& segment)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QUrl HttpTransport::urlFor(const HttpRequest& request) const
{
    // The provider is asked for every request, so a changed base address applies from the next one
    // on.
    QUrl url = m_baseUrl ? m_baseUrl() : QUrl();
    QString path = url.path(QUrl::FullyEncoded);
    // Avoids a doubled slash: base path "/api/" and "/metrics" give "/api/metrics".
    if (path.endsWith(QLatin1Char('/')) && request.path.startsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + request.path, QUrl::StrictMode);
    // The null string removes the query altogether, so no bare "?" is left at the end.
    url.setQuery(request.query.isEmpty() ? QString() : encodedQuery(request.query), QUrl::StrictMode);
    return url;
}

// Encodes names and values itself so that reserved characters survive: "a+b" becomes "a%2Bb",
// where a plain "+" could be read as a space.
QString HttpTransport::encodedQuery(const QUrlQuery& query)
{
    QStringList pairs;
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto& [name, value] : items) {
        pairs.append(QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=')
            + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    return pairs.join(QLatin1Char('&'));
}

QCoro::Task<HttpResponse> HttpTransport::send(HttpRequest request)
{
    HttpResponse response;
    const QByteArray method = request.method.toUpper();
    const QUrl url = urlFor(request);
    // Logged as method and path only: queries and headers may carry secrets.
    const QString logPath = url.path(QUrl::FullyEncoded);

    // A token cancelled beforehand ends here, before a body is opened or anything is sent.
    if (request.cancellation.isCancelled()) {
        response.error = HttpTransportError::Cancelled;
        co_return response;
    }
    if (!url.isValid() || url.scheme().isEmpty()) {
        response.error = HttpTransportError::Network;
        response.errorString = QStringLiteral("invalid request address");
        logWarning(QStringLiteral("[HttpTransport] %1 %2 invalid address").arg(QString::fromLatin1(method), logPath),
            kLogCategory);
        co_return response;
    }

    QNetworkRequest netRequest(url);
    // The total timeout below governs; Qt's own timeout only measures inactivity.
    netRequest.setTransferTimeout(0);
    // A redirect carries the request's headers and body along: it may stay on
    // this origin only, so that the bearer token never reaches another host.
    netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    netRequest.setRawHeader("Accept", "application/json");
    if (!request.contentType.isEmpty())
        netRequest.setRawHeader("Content-Type", request.contentType);
    if (request.authorized && m_accessToken) {
        const QString token = m_accessToken();
        // An empty token sends the request without an Authorization header.
        if (!token.isEmpty())
            netRequest.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    }
    // Applied last, because setRawHeader replaces an earlier value: a header given by the caller
    // overrides the defaults above.
    for (const auto& [name, value] : request.headers)
        netRequest.setRawHeader(name, value);

    std::unique_ptr<QIODevice> bodyDevice;
    if (request.bodyDevice) {
        // The factory makes a new device for this send, so reading does not depend on where an
        // earlier device stopped.
        bodyDevice = request.bodyDevice->make ? request.bodyDevice->make() : nullptr;
        if (!bodyDevice || !bodyDevice->isReadable()) {
            response.error = HttpTransportError::Network;
            response.errorString = QStringLiteral("request body unreadable");
            logWarning(
                QStringLiteral("[HttpTransport] %1 %2 body unreadable").arg(QString::fromLatin1(method), logPath),
                kLogCategory);
            co_return response;
        }
        // Sent as it is read, never gathered in memory first.
        netRequest.setHeader(QNetworkRequest::ContentLengthHeader, request.bodyDevice->size);
        // With buffering off, Qt cannot find the length of a sequential device itself, hence the
        // header above.
        netRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    }

    QNetworkReply* reply = nullptr;
    // deleteResource() takes no body, so a DELETE that has one goes through sendCustomRequest()
    // like the other methods.
    if (bodyDevice)
        reply = m_manager->sendCustomRequest(netRequest, method, bodyDevice.get());
    else if (method == "GET")
        reply = m_manager->get(netRequest);
    else if (method == "HEAD")
        reply = m_manager->head(netRequest);
    else if (method == "DELETE" && request.body.isEmpty())
        reply = m_manager->deleteResource(netRequest);
    else
        reply = m_manager->sendCustomRequest(netRequest, method, request.body);

    QElapsedTimer elapsed;
    elapsed.start();
    auto outcome = std::make_shared<ReplyOutcome>();
    const QPointer<QNetworkReply> guard(reply);
    if (bodyDevice) {
        // The device lives as long as the reply that reads it.
        QIODevice* device = bodyDevice.release();
        device->setParent(reply);
        // A device that closes before its end cannot supply the announced length; the abort ends
        // the request instead of leaving it waiting for the rest.
        connect(device, &QIODevice::aboutToClose, reply, [guard, device] {
            if (guard && guard->isRunning() && !device->atEnd())
                guard->abort();
        });
    }

    // TLS errors are recorded and never ignored: the handshake then fails.
    connect(reply, &QNetworkReply::sslErrors, reply, [outcome](const QList<QSslError>&) { outcome->tlsFailed = true; });
    // A timeout of zero or less means no total limit.
    const bool hasDeadline = request.timeout.count() > 0;
    Clock& clock = Clock::shared();
    const quint64 deadline = !hasDeadline ? 0 : clock.schedule(request.timeout, reply, [guard, outcome] {
        // The guard covers a destroyed reply and isRunning() a finished one, so a late timer does
        // not mark a completed request as timed out.
        if (guard && guard->isRunning()) {
            outcome->timedOut = true;
            guard->abort();
        }
    });
    const int cancelId = request.cancellation.onCancel([guard, outcome] {
        QNetworkReply* target = guard.data();
        if (!target)
            return;
        // Queued: the awaiting coroutine resumes on a later turn of the event
        // loop, never inside cancel(), and cancel() may come from any thread.
        QMetaObject::invokeMethod(
            target,
            [guard, outcome] {
                // The first cause wins: a request that has already timed out is not relabelled as
                // cancelled.
                if (guard && guard->isRunning() && !outcome->timedOut) {
                    outcome->cancelled = true;
                    guard->abort();
                }
            },
            Qt::QueuedConnection);
    });

    // Ends on finished, and also when the reply is destroyed without it (its
    // manager went with the transport that owns it).
    const AsyncEvent ended;
    connect(reply, &QNetworkReply::finished, reply, [ended] { ended.set(); });
    connect(reply, &QObject::destroyed, [ended] { ended.set(); });
    co_await ended;

    // Both registrations are undone on every way out of the wait, including that of a destroyed
    // reply.
    if (hasDeadline)
        clock.cancelScheduled(deadline);
    request.cancellation.removeOnCancel(cancelId);

    // The raw reply pointer dangles if the reply was destroyed, so this test must come before any
    // use of it. The transport may be gone as well; nothing after the wait touches a member.
    if (!guard) {
        response.error = HttpTransportError::Network;
        response.errorString = QStringLiteral("request destroyed");
        co_return response;
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The order matters. An aborted reply may already have a status, so the abort causes are
    // tested first. A status then outranks Qt's error code, because Qt also reports 404 or 500 as
    // an error although the server answered.
    if (outcome->cancelled)
        response.error = HttpTransportError::Cancelled;
    else if (outcome->timedOut)
        response.error = HttpTransportError::Timeout;
    else if (status > 0)
        response.error = HttpTransportError::None;
    else if (outcome->tlsFailed || reply->error() == QNetworkReply::SslHandshakeFailedError)
        response.error = HttpTransportError::Tls;
    else
        response.error = HttpTransportError::Network;

    if (response.error == HttpTransportError::None) {
        response.statusCode = status;
        response.headers = reply->rawHeaderPairs();
        response.body = reply->readAll();
        if (!response.body.isEmpty()) {
            QJsonParseError parseError;
            QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
            // A body that is not JSON is no error: json stays unset and the raw bytes remain in
            // body.
            if (parseError.error == QJsonParseError::NoError)
                response.json = std::move(doc);
        }
    } else {
        // Qt's error text names the URL with its query; keep only the kind
        // and Qt's code.
        response.networkError = int(reply->error());
        response.errorString = QString::fromLatin1(httpTransportErrorName(response.error)) + QLatin1Char(' ')
            + QString::number(response.networkError);
        logInfo(QStringLiteral("[HttpTransport] %1 %2 failed: %3 after %4 ms")
                    .arg(QString::fromLatin1(method), logPath, response.errorString)
                    .arg(elapsed.elapsed()),
            kLogCategory);
    }
    // Deleted later, because this code may be running inside the reply's own finished signal. A
    // body device goes with it as its child.
    reply->deleteLater();
    co_return response;
}
