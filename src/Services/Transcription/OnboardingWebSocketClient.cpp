/*
 * Runs a short try-out dictation over a WebSocket, passing audio up and turning JSON replies into
 * callbacks. connect() builds the address, replaces any earlier socket and returns while the
 * handshake is still running; frames sent meanwhile wait in m_pending and go out once the socket
 * opens. m_isConnected means that a test is in progress rather than that the socket is open. It
 * gates sending, receiving and error reports, and lowering it is what keeps one lost connection
 * from being reported twice.
 */
#include "Services/Transcription/OnboardingWebSocketClient.h"

#include "Core/ServerEnvironment.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QWebSocket>

namespace {

// Escapes everything except letters, digits and "-._~", so a value cannot break the query: "a&b"
// becomes "a%26b". The result is plain ASCII, which makes the Latin-1 conversion lossless.
QString encoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

void closeSocket(QWebSocket* socket)
{
    if (!socket)
        return;
    // Signals are cut before closing, so a deliberate close does not come back as a lost
    // connection.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    else
        socket->abort();
    // Deferred deletion, because connect() may be called from a callback that one of this socket's
    // own signals is still running.
    socket->deleteLater();
}

} // namespace

OnboardingWebSocketClient::OnboardingWebSocketClient(QObject* parent)
    : QObject(parent)
{
}

OnboardingWebSocketClient::OnboardingWebSocketClient(QUrl base, QObject* parent)
    : QObject(parent)
    , m_base(std::move(base))
{
}

OnboardingWebSocketClient::~OnboardingWebSocketClient() = default;

std::optional<QUrl> OnboardingWebSocketClient::endpointURL(const QString& token, const QString& language,
                                                           const std::optional<QString>& mockServerURL,
                                                           const QString& serviceHost)
{
    QString host = serviceHost;
    if (mockServerURL) {
        // Strict parsing makes a malformed override invalid, and the service host is then kept. A
        // bare "localhost:8080" has no host part for QUrl, so it is ignored too.
        const QUrl mock(*mockServerURL, QUrl::StrictMode);
        if (mock.isValid() && !mock.host().isEmpty())
            host = mock.host();
    }
    QUrl url = ServerEnvironment::webSocketURL(host, QStringLiteral("/ws/onboarding"));
    if (!url.isValid())
        return std::nullopt;
    url.setQuery(QStringLiteral("token=") + encoded(token) + QStringLiteral("&language=") + encoded(language),
                 QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QCoro::Task<void> OnboardingWebSocketClient::connect(QString token, QString language)
{
    std::optional<QUrl> url;
    if (m_base) {
        // The path is appended as text, so the base must not end in a slash. The address must
        // still be valid, and "ws" passes only where ServerEnvironment allows it.
        url = QUrl(m_base->toString() + QStringLiteral("/ws/onboarding?token=") + encoded(token)
                       + QStringLiteral("&language=") + encoded(language),
                   QUrl::StrictMode);
        if (!url->isValid()
            || (url->scheme() == QLatin1String("ws") && !ServerEnvironment::allowsPlainWebSocket(*url)))
            url.reset();
    } else {
        std::optional<QString> mock;
        if (qEnvironmentVariableIsSet("MOCK_SERVER_URL"))
            mock = qEnvironmentVariable("MOCK_SERVER_URL");
        url = endpointURL(token, language, mock, ServerEnvironment::host());
    }
    // Thrown before the old socket is touched, so a bad address leaves an earlier test as it was.
    if (!url)
        throw OnboardingWSError(OnboardingWSError::invalidURL);

    // One test, one connection: an earlier one is closed, never left open.
    closeSocket(m_task.data());

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Set before the handlers are attached: each compares its socket with m_task to ignore signals
    // of a socket that has been replaced.
    m_task = socket;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == m_task && m_isConnected)
            handleText(text);
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError error) {
                         if (socket == m_task)
                             endWithError(SocketFailure::fromSocketError(int(error), socket->errorString()));
                     });
    // Usually follows an error signal for the same failure. Whichever comes first lowers the flag,
    // and the second then does nothing in endWithError().
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket]() {
        if (socket == m_task)
            endWithError(SocketFailure::ofKind(SocketFailure::other));
    });
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket]() {
        // Frames sent while the handshake ran go out now, in order.
        const auto pending = std::exchange(m_pending, {});
        for (const auto& [binary, data] : pending) {
            if (binary)
                socket->sendBinaryMessage(data);
            else
                socket->sendTextMessage(QString::fromUtf8(data));
        }
    });
    // Drops frames queued for an earlier test. This and the raised flag must come before open(),
    // so that audio sent during the handshake is queued and a failure in open() is reported.
    m_pending.clear();
    m_isConnected = true;
    socket->open(QNetworkRequest(*url));
    co_return;
}

void OnboardingWebSocketClient::endWithError(const SocketFailure& failure)
{
    if (!m_isConnected)
        return;
    // Lowered before the callback, so onError sees an ended connection and may start a new one.
    m_isConnected = false;
    logWarning(QStringLiteral("[OnboardingWS] Connection lost: ") + failure.logText(), QStringLiteral("WebSocket"));
    // The user reads the transport's sentence in the interface language; the
    // English prefix and the technical cause stay in the log.
    if (onError)
        onError(failure.description);
}

// Expects a flat object such as {"type":"partial","text":"hello"}. Anything that is not an object,
// has no string type or has an unknown type is skipped silently, as is a partial or final without
// a string text.
void OnboardingWebSocketClient::handleText(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        return;
    const QString kind = type.toString();
    const QJsonValue textValue = object.value(QLatin1String("text"));
    if (kind == QLatin1String("partial")) {
        if (textValue.isString() && onPartial)
            onPartial(textValue.toString());
    } else if (kind == QLatin1String("final")) {
        if (textValue.isString() && onFinal)
            onFinal(textValue.toString());
    } else if (kind == QLatin1String("session_ended") || kind == QLatin1String("time_limit")) {
        if (onSessionEnded)
            onSessionEnded();
        // Stops later messages and audio, and makes the socket's closing silent because
        // endWithError() returns early.
        m_isConnected = false;
    } else if (kind == QLatin1String("error")) {
        // The service's own message when it gives one; else the interface
        // language's sentence for a failure without a known cause.
        const QJsonValue message = object.value(QLatin1String("message"));
        // A service error does not end the test by itself: the flag stays up, and the service may
        // still send further messages.
        if (onError)
            onError(message.isString() ? message.toString() : networkFailureDescription(NetworkFailure::other));
    }
}

void OnboardingWebSocketClient::sendAudio(const QByteArray& data)
{
    if (!m_isConnected || !m_task)
        return;
    // The flag is already up during the handshake, when the socket cannot send yet, so the frame
    // is queued instead.
    if (m_task->state() == QAbstractSocket::ConnectedState)
        m_task->sendBinaryMessage(data);
    else
        m_pending.push_back({true, data});
}

QCoro::Task<void> OnboardingWebSocketClient::sendStop()
{
    const QByteArray stop = QByteArrayLiteral("{\"type\":\"stop\"}");
    if (!m_isConnected || !m_task)
        co_return;
    if (m_task->state() == QAbstractSocket::ConnectedState)
        m_task->sendTextMessage(QString::fromUtf8(stop));
    else
        m_pending.push_back({false, stop});
    co_return;
}
