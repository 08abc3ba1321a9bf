#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "Async/CancellationToken.h"
#include "Services/Network/NetworkFailure.h"

class QIODevice;
class QNetworkAccessManager;

// A body read from a device instead of memory (large uploads). make() is called
// for every send of the request (a retry sends it again) and returns a device
// open for reading that yields exactly size bytes, or nullptr when it cannot.
// Closing the device before its end aborts the request.
struct HttpBodyDevice {
    std::function<std::unique_ptr<QIODevice>()> make;
    qint64 size = 0;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Why a request got no HTTP answer. An HTTP error status is not a transport
// error: it comes back with error None and its status code.
enum class HttpTransportError {
    None,
    Timeout, // the request's total timeout passed
    Cancelled, // the request's cancellation token was cancelled
    Network, // no connection, connection lost, name not found, ...
    Tls, // the TLS handshake failed (certificate not trusted, wrong host, ...)
};

struct HttpRequest {
    QByteArray method = "GET";
    // Appended to the base URL's path. Already percent-encoded: build segments
    // that come from outside with HttpTransport::pathSegment().
    QString path;
    QUrlQuery query; // values as they are meant, not encoded
    HttpHeaders headers;
    QByteArray body;
    // When set, the body comes from this device and `body` is not sent.
    std::optional<HttpBodyDevice> bodyDevice;
    QByteArray contentType;
    // Sends "Authorization: Bearer <token>" when the token provider has a token.
    bool authorized = true;
    // Total time for the whole exchange, from sending to the last body byte;
    // zero or less sets no limit.
    std::chrono::milliseconds timeout {30'000};
    CancellationToken cancellation;

    static HttpRequest make(QByteArray method, QString path);
    HttpRequest& withJson(const QJsonDocument& json);
    HttpRequest& withJson(const QJsonObject& json);
    HttpRequest& withHeader(const QByteArray& name, const QByteArray& value);
    HttpRequest& withTimeout(std::chrono::milliseconds total);
    HttpRequest& withCancellation(CancellationToken token);
    HttpRequest& withoutAuthorization();
};

struct HttpResponse {
    HttpTransportError error = HttpTransportError::None;
    // The transport's technical description of a failure, for the log: its kind
    // and Qt's error code; never holds the URL.
    QString errorString;
    int networkError = 0; // the QNetworkReply::NetworkError of a failure
    int statusCode = 0; // 0 unless an HTTP answer arrived
    HttpHeaders headers;
    QByteArray body;
    std::optional<QJsonDocument> json; // set when the body is valid JSON

    bool hasAnswer() const { return error == HttpTransportError::None && statusCode > 0; }
    bool isSuccess() const { return hasAnswer() && statusCode >= 200 && statusCode < 300; }
    // What a failure (no answer, or a 5xx status) means for the user.
    NetworkFailure failure() const;
    // The sentence the screens show for a failure, in the interface language.
    QString failureDescription() const { return networkFailureDescription(failure()); }
    // Case-insensitive; empty when absent.
    QByteArray header(const QByteArray& name) const;
    // The body's top-level object; empty when the body is not a JSON object.
    QJsonObject jsonObject() const;
};

// Returns the current access token, or an empty string when there is none.
using AccessTokenProvider = std::function<QString()>;
using BaseUrlProvider = std::function<QUrl()>;

// One QNetworkAccessManager shared by the requests of a client. It adds the base
// URL, the bearer token, JSON bodies and a total timeout, and hands back what the
// service answered; mapping statuses to errors and retrying are the caller's.
// Lives on the main thread.
class HttpTransport : public QObject {
    Q_OBJECT
public:
    explicit HttpTransport(BaseUrlProvider baseUrl, AccessTokenProvider accessToken = {}, QObject* parent = nullptr);
    explicit HttpTransport(const QUrl& baseUrl, AccessTokenProvider accessToken = {}, QObject* parent = nullptr);
    ~HttpTransport() override;

    QCoro::Task<HttpResponse> send(HttpRequest request);

    QUrl urlFor(const HttpRequest& request) const;
    QNetworkAccessManager* networkAccessManager() const { return m_manager; }

    // Percent-encodes one path segment (an id from outside) so that it cannot
    // add segments or a query to the URL.
    static QString pathSegment(const QString& segment);
    // The query as sent: every name and value percent-encoded, "+" as "%2B"
    // (a server reads a literal "+" as a space).
    static QString encodedQuery(const QUrlQuery& query);

private:
    BaseUrlProvider m_baseUrl;
    AccessTokenProvider m_accessToken;
    QNetworkAccessManager* m_manager;
};

const char* httpTransportErrorName(HttpTransportError error);
