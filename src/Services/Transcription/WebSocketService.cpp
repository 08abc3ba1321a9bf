/*
 * Runs the client side of the transcription WebSocket. openConnection() turns Qt's socket signals
 * into an ordered event channel; connect() takes the first event as the greeting and the receive
 * loop takes the rest, folds each frame into m_text and yields the message to the newest stream.
 * The order of calls is connect(), receiveMessages(), startSession(), audio, endSession() and
 * finally disconnect(). m_connection marks the current socket: code resuming from a wait compares
 * its own connection with it before touching shared flags. Failures, timeouts and cancellation all
 * arrive as one final event on the same channel.
 */
#include "Services/Transcription/WebSocketService.h"

#include "Async/Clock.h"
#include "Async/MainThread.h"
#include "Async/Sleep.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/ServerEnvironment.h"
#include "Core/SystemLog.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Transcription/ClientMessages.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslError>
#include <QTimer>
#include <QWebSocket>

using namespace std::chrono_literals;

namespace {

const QString category = QStringLiteral("WebSocket");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Starts from Qt's own error text and a general description, then replaces both if the upgrade was
// refused. "status code: 503" gives httpStatus 503, a cause ending in "(HTTP 503)" and the
// serviceFailed description; 401 gives the same form of cause but the general description.
SocketFailure SocketFailure::fromSocketError(int error, const QString& text)
{
    SocketFailure failure;
    failure.kind = SocketFailure::other;
    failure.cause = text;
    failure.description = networkFailureDescription(networkFailureOfSocket(error));
    // Qt reports an upgrade answered with anything but 101 as a refused
    // connection from its handshake step, naming the HTTP status.
    if (error == int(QAbstractSocket::ConnectionRefusedError) && text.contains(QLatin1String("processHandshake"))) {
        failure.kind = SocketFailure::upgradeRefused;
        static const QRegularExpression statusPattern(QStringLiteral("status code: (\\d+)"));
        const auto match = statusPattern.match(text);
        if (match.hasMatch())
            failure.httpStatus = match.captured(1).toInt();
        failure.cause = failure.httpStatus > 0
            ? QStringLiteral("The service refused the connection (HTTP %1)").arg(failure.httpStatus)
            : QStringLiteral("The service refused the connection");
        failure.description = networkFailureDescription(
            failure.httpStatus >= 500 ? NetworkFailure::serviceFailed : NetworkFailure::other);
    }
    return failure;
}

// Builds a failure that has no Qt error behind it, such as our own timeout or cancel. Only timeout
// and other get a specific network meaning; the remaining kinds keep the general one.
SocketFailure SocketFailure::ofKind(Kind kind)
{
    SocketFailure failure;
    failure.kind = kind;
    NetworkFailure meaning = NetworkFailure::other;
    switch (kind) {
    case SocketFailure::cancelled: failure.cause = QStringLiteral("The connection was cancelled"); break;
    case SocketFailure::timeout:
        failure.cause = QStringLiteral("The connection timed out");
        meaning = NetworkFailure::noAnswer;
        break;
    case SocketFailure::upgradeRefused: failure.cause = QStringLiteral("The service refused the connection"); break;
    case SocketFailure::other:
        failure.cause = QStringLiteral("The connection was closed");
        meaning = NetworkFailure::interrupted;
        break;
    }
    failure.description = networkFailureDescription(meaning);
    return failure;
}

namespace {

// Closes a socket we no longer use: an open one with "going away" (and aborted
// if the peer does not finish the close soon), any other at once.
void retireSocket(QWebSocket* socket)
{
    if (!socket)
        return;
    if (socket->state() == QAbstractSocket::ConnectedState) {
        // Connected before close() is called so that the signal cannot be missed. The timer below
        // has the socket as its context, so it goes away with the socket when the close finishes
        // within the two seconds.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(2000, socket, [socket]() {
            socket->abort();
            socket->deleteLater();
        });
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    } else {
        // A socket that is still connecting or already closing has no close handshake worth
        // waiting for, so it is dropped at once.
        socket->abort();
        socket->deleteLater();
    }
}

// Runs the function immediately when already on the main thread, so its effect is visible on
// return. From another thread it is queued and takes effect later.
void onMainThread(std::function<void()> fn)
{
    if (isMainThread())
        fn();
    else
        postToMainThread(std::move(fn));
}

} // namespace

QString SocketFailure::kindName(Kind kind)
{
    switch (kind) {
    case cancelled: return QStringLiteral("cancelled");
    case upgradeRefused: return QStringLiteral("upgradeRefused");
    case timeout: return QStringLiteral("timeout");
    case other: return QStringLiteral("other");
    }
    return {};
}

// The kind decides which of the other fields is meaningful: text for a text frame, binary for a
// binary frame, failure for a failed event. The events are built with positional braces, so the
// member order matters.
struct WebSocketService::SocketEvent {
    enum Kind { textFrame, binaryFrame, failed };
    Kind kind = failed;
    QString text;
    QByteArray binary;
    SocketFailure failure;
};

// One connect attempt's socket and the events it produced, in order. connect()
// reads the first event, the receive loop the rest. After the first failure
// nothing more is delivered.
struct WebSocketService::Connection {
    // A QPointer because the socket is a child of the service and can be deleted without this
    // struct's doing; it then reads as null.
    QPointer<QWebSocket> socket;
    Channel<SocketEvent> events;
    Channel<SocketEvent>::Continuation producer;
    // Set once by failConnection() and never lowered. The frame handlers check it, so frames
    // arriving while a socket is being closed are dropped.
    bool ended = false;
    // True while startReceiving() reads this connection's events. receiveMessages() checks it so
    // that two loops do not compete for the same channel.
    bool loopRunning = false;

    Connection() { producer = events.continuation(); }
    // Retires the socket if the last owner lets go without closing. After closeConnection() the
    // pointer is already null and this does nothing.
    ~Connection() { retireSocket(socket.data()); }
};

WebSocketService::WebSocketService(Config config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
{
    systemLog(QStringLiteral("[WebSocket] Initialized with URL: ") + loggableURL(m_config.serverURL));
}

WebSocketService::~WebSocketService()
{
    // Wake a connect() or receive loop still waiting on the socket.
    if (m_connection)
        closeConnection(m_connection, SocketFailure::cancelled);
    // Ends the stream as well, so that a consumer waiting for messages is released when the
    // service goes.
    if (m_messageContinuation)
        m_messageContinuation->finish();
}

QString WebSocketService::userAgent()
{
    const auto version = ClientMessages::clientVersion();
    return QStringLiteral("Murmelo/") + version.value_or(QStringLiteral("1.0")) + QStringLiteral(" (macOS; Macintosh)");
}

// Returns nullopt for an invalid URL, a missing host, a scheme other than ws or wss, or plain ws
// where ServerEnvironment does not allow it. A token replaces the whole query of the server URL;
// without a token the existing query stays.
std::optional<QUrl> WebSocketService::endpointURL(const QUrl& serverURL, const std::optional<QString>& token)
{
    if (!serverURL.isValid() || serverURL.host().isEmpty())
        return std::nullopt;
    const QString scheme = serverURL.scheme();
    if (scheme != QLatin1String("wss") && scheme != QLatin1String("ws"))
        return std::nullopt;
    if (scheme == QLatin1String("ws") && !ServerEnvironment::allowsPlainWebSocket(serverURL))
        return std::nullopt;
    QUrl url = serverURL;
    url.setFragment(QString());
    if (token) {
        // The token is encoded first because characters such as "+" or "&" have a meaning in a
        // query: "a+b" becomes "a%2Bb". TolerantMode keeps these escapes as they are, where
        // DecodedMode would encode the percent sign again.
        url.setQuery(QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(*token)),
                     QUrl::TolerantMode);
    }
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// The query is where endpointURL() puts the token, so it is removed before a URL reaches the log,
// together with any user name and password.
QString WebSocketService::loggableURL(const QUrl& url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// Offers text only after an unexpected loss: a graceful save keeps the text too but leaves the
// flag down, and markRecoveredTextAsUsed() lowers it again.
std::optional<QString> WebSocketService::recoveredText() const
{
    if (m_text.hasRecoveredText && !m_text.savedTextFromDisconnect.isEmpty())
        return m_text.savedTextFromDisconnect;
    return std::nullopt;
}

// Clears the final text only. Partial, plain and saved texts stay, so bestAvailableText() can
// still return something afterwards.
void WebSocketService::clearAccumulatedText()
{
    m_text.accumulatedText.clear();
}

std::shared_ptr<WebSocketService::Connection> WebSocketService::openConnection(const QUrl& url)
{
    if (m_connection)
        closeConnection(m_connection, SocketFailure::cancelled); // a replaced socket is never left open

    auto connection = std::make_shared<Connection>();
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connection->socket = socket;
    // The handlers hold the connection weakly. A shared pointer stored in the socket's own
    // handlers would keep the Connection alive as long as the socket, and the destructor that
    // retires the socket would not get its turn.
    const std::weak_ptr<Connection> weak = connection;

    QObject::connect(socket, &QWebSocket::connected, socket, []() {
        systemLog(QStringLiteral("[WebSocketDelegate] ✅ WebSocket opened with protocol: none"));
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [weak](const QString& text) {
        if (auto c = weak.lock(); c && !c->ended)
            c->producer.yield(SocketEvent { SocketEvent::textFrame, text, {}, {} });
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [weak](const QByteArray& data) {
        if (auto c = weak.lock(); c && !c->ended)
            c->producer.yield(SocketEvent { SocketEvent::binaryFrame, {}, data, {} });
    });
    QObject::connect(socket, &QWebSocket::sslErrors, socket, [](const QList<QSslError>& errors) {
        // Never ignored: the handshake fails and the error below follows.
        systemLog(QStringLiteral("[WebSocketDelegate] 🔐 TLS verification failed (%1 errors)").arg(errors.size()));
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                     [weak, socket](QAbstractSocket::SocketError error) {
                         const SocketFailure failure = SocketFailure::fromSocketError(int(error), socket->errorString());
                         systemLog(QStringLiteral("[WebSocketDelegate] ❌ Task completed with error: ")
                                   + SocketFailure::kindName(failure.kind) + QStringLiteral(" (") + QString::number(int(error))
                                   + QStringLiteral(")"));
                         systemLog(QStringLiteral("[WebSocketDelegate] ❌ Error details: ") + failure.cause);
                         if (auto c = weak.lock())
                             failConnection(c, failure);
                     });
    // Also fires after an error or after our own close. failConnection() has then already marked
    // the connection as ended, so this general "closed" failure does not replace the more precise
    // first one.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [weak, socket]() {
        const QString reason = socket->closeReason();
        systemLog(QStringLiteral("[WebSocketDelegate] 🔴 WebSocket closed with code: ")
                  + QString::number(int(socket->closeCode())) + QStringLiteral(", reason: ")
                  + (reason.isEmpty() ? QStringLiteral("none") : reason));
        if (auto c = weak.lock())
            failConnection(c, SocketFailure::ofKind(SocketFailure::other));
    });

    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent().toUtf8());
    m_connection = connection;
    // Opened last, when all handlers are attached and m_connection is set, so that no early signal
    // is lost.
    socket->open(request);
    return connection;
}

// The first reason wins. Socket errors, closes, the timeout and cancellation all come through
// here, and later calls for the same connection return without effect. The flag is raised before
// the event is yielded, so anything triggered by that event already finds the connection ended.
void WebSocketService::failConnection(const std::shared_ptr<Connection>& connection, SocketFailure failure)
{
    if (!connection || connection->ended)
        return;
    connection->ended = true;
    connection->producer.yield(SocketEvent { SocketEvent::failed, {}, {}, std::move(failure) });
}

void WebSocketService::closeConnection(const std::shared_ptr<Connection>& connection, SocketFailure::Kind why)
{
    if (!connection)
        return;
    // Failing comes before closing. Aborting the socket can emit disconnected, and the reader
    // would then be told "closed" instead of the real reason, such as a timeout.
    failConnection(connection, SocketFailure::ofKind(why));
    QWebSocket* socket = connection->socket.data();
    // Cleared before the socket is retired, so send() and requireConnected() see no socket at once
    // and the destructor does not retire it a second time.
    connection->socket = nullptr;
    retireSocket(socket);
}

QCoro::Task<void> WebSocketService::connect(CancellationToken cancel)
{
    // The service can be destroyed during any co_await below. This pointer is checked after each
    // wait before a member is touched.
    const QPointer<WebSocketService> self(this);
    if (m_isConnected) {
        logInfo(QStringLiteral("Already connected, skipping"), category);
        co_return;
    }
    // Waits up to 30 rounds of 100 ms, about 3 seconds, for the attempt already under way. If that
    // attempt has failed or is still pending by then, this call goes on to make its own, and
    // openConnection() cancels the earlier socket.
    if (m_isConnecting) {
        logInfo(QStringLiteral("⏳ Connection in progress, waiting..."), category);
        for (int round = 0; round < 30; ++round) {
            co_await sleepFor(100ms, cancel);
            if (!self)
                throw WebSocketError(WebSocketError::connectionCancelled);
            if (!m_isConnecting)
                break;
        }
        if (m_isConnected) {
            logInfo(QStringLiteral("✅ Connection completed while waiting"), category);
            co_return;
        }
    }

    // Starts from a clean state: the flags left by an earlier disconnect would make the receive
    // loop treat a loss of the new connection as expected.
    m_isConnecting = true;
    m_isGracefullyDisconnecting = false;
    m_sessionEndReceived = false;

    // Stored tokens come first and the static token is the fallback. With a token storage but no
    // token at all, authRequired is posted and the attempt ends; without a storage the connection
    // is tried without a token.
    std::optional<QString> token;
    if (m_config.tokenStorage)
        token = m_config.tokenStorage->accessToken();
    if (!token)
        token = m_config.staticToken;
    if (token) {
        logInfo(QStringLiteral("Token provided for connection (from ")
                    + (m_config.tokenStorage ? QStringLiteral("storage") : QStringLiteral("static")) + QStringLiteral(")"),
                category);
    } else if (m_config.tokenStorage) {
        logError(QStringLiteral("🔒 No token provided for WebSocket connection. Forcing re-auth."), category);
        NotificationCenter::shared().post(NotificationNames::authRequired);
        // Lowered by hand before each throw. If it stayed up, the next connect() would first wait
        // about 3 seconds for an attempt that no longer exists.
        m_isConnecting = false;
        throw WebSocketError(WebSocketError::notAuthenticated);
    } else {
        logWarning(QStringLiteral("⚠️ No token provided for WebSocket connection (dev mode)"), category);
    }

    const auto url = endpointURL(m_config.serverURL, token);
    if (!url) {
        logError(QStringLiteral("❌ Invalid URL: ") + loggableURL(m_config.serverURL), category);
        m_isConnecting = false;
        throw WebSocketError(WebSocketError::invalidURL);
    }
    // Only host and path are logged, because the query of this URL can hold the token.
    logInfo(QStringLiteral("🔌 Connecting to: ") + (url->host().isEmpty() ? QStringLiteral("unknown") : url->host())
                + url->path() + QStringLiteral("..."),
            category);

    logInfo(QStringLiteral("Starting WebSocket task..."), category);
    const std::shared_ptr<Connection> connection = openConnection(*url);
    logInfo(QStringLiteral("Task resumed, waiting for server response..."), category);

    // The handshake and the greeting together get connectLimit; the caller's
    // token and our own disconnect() end the wait too. Each aborts the socket.
    const std::weak_ptr<Connection> weak = connection;
    const quint64 timer = Clock::shared().schedule(connectLimit, this, [this, weak]() {
        if (auto c = weak.lock())
            closeConnection(c, SocketFailure::timeout);
    });
    // The cancel callback may run on another thread while the socket belongs to the main thread,
    // hence the hop. Both pointers are checked again there, since connection and service may be
    // gone by the time it runs.
    const int hook = cancel.onCancel([self, weak]() {
        onMainThread([self, weak]() {
            if (auto c = weak.lock(); c && self)
                self->closeConnection(c, SocketFailure::cancelled);
        });
    });

    // One wait covers every outcome: the greeting, a socket error, the timer and a cancel each put
    // an event into this channel.
    std::optional<SocketEvent> event = co_await connection->events.next();
    // The hook belongs to the caller's token and not to the service, so it is removed even when
    // the service is gone.
    cancel.removeOnCancel(hook);
    if (!self)
        throw WebSocketError(WebSocketError::connectionCancelled);
    Clock::shared().cancelScheduled(timer);

    // While this call waited, disconnect() or a newer connect() may have taken over, and the flags
    // then belong to them. If attempt A is replaced by B, A wakes up cancelled and throws but
    // leaves m_isConnecting raised for B.
    const bool current = m_connection == connection;
    // A channel that ends without an event is handled like a closed connection, so the code below
    // can rely on having one.
    if (!event)
        event = SocketEvent { SocketEvent::failed, {}, {}, SocketFailure::ofKind(SocketFailure::other) };

    if (event->kind == SocketEvent::failed) {
        const SocketFailure& failure = event->failure;
        // Cancellation gets its own error code and only a warning, so a caller can tell a
        // deliberate stop from a connection that failed.
        if (failure.kind == SocketFailure::cancelled) {
            logWarning(QStringLiteral("⚠️ Connection cancelled by user (quick tap)"), category);
            if (current)
                m_isConnecting = false;
            throw WebSocketError(WebSocketError::connectionCancelled);
        }
        logError(QStringLiteral("❌ Connection failed: ") + failure.logText(), category);
        logError(QStringLiteral("❌ Full error: ") + SocketFailure::kindName(failure.kind) + QStringLiteral(": ")
                     + failure.logText(),
                 category);
        logError(QStringLiteral("❌ NSError domain=WebSocket code=") + QString::number(failure.httpStatus), category);
        logError(QStringLiteral("❌ isConnecting=") + boolText(m_isConnecting) + QStringLiteral(" isConnected=")
                     + boolText(m_isConnected),
                 category);
        if (current)
            m_isConnecting = false;
        throw WebSocketError(WebSocketError::connectionFailed, failure);
    }

    logInfo(QStringLiteral("📩 Received initial message from server"), category);
    std::optional<ServerResponse> greeting;
    // A binary first frame leaves the greeting empty and so ends in the unexpected-response path
    // below, as does text that cannot be decoded.
    if (event->kind == SocketEvent::textFrame)
        greeting = ServerResponse::decode(event->text.toUtf8());
    if (greeting && greeting->type == QLatin1String("connected")) {
        // Only the greeting has been taken from the channel. Frames that follow it stay there in
        // order until receiveMessages() starts the loop.
        if (current) {
            m_isConnected = true;
            m_isConnecting = false;
        }
        logInfo(QStringLiteral("✅ Connected successfully!"), category);
        co_return;
    }

    // Anything else first is a failure: the socket is closed, and an error
    // frame's code and message travel with the error.
    logWarning(QStringLiteral("⚠️ Unexpected response type"), category);
    closeConnection(connection, SocketFailure::other);
    if (current)
        m_isConnecting = false;
    if (greeting && greeting->type == QLatin1String("error")) {
        const ResponseData& d = greeting->dataOrEmpty();
        throw WebSocketError::server(d.code.value_or(QStringLiteral("UNKNOWN")),
                                     d.message.value_or(QStringLiteral("Unknown error")));
    }
    // Reached when the first frame was neither a greeting nor an error frame. No socket error
    // exists in this case, so the failure is written by hand.
    SocketFailure failure;
    failure.kind = SocketFailure::other;
    failure.cause = QStringLiteral("The service did not greet the connection");
    failure.description = networkFailureDescription(NetworkFailure::other);
    throw WebSocketError(WebSocketError::connectionFailed, failure);
}

// The text is saved first, without the recovered flag, as this close is intended. Closing the
// connection wakes a waiting connect() with a cancelled failure, and resetting m_connection makes
// the receive loop leave at its next check. That exit does not finish the stream, so
// stopReceiving() has to do it here.
void WebSocketService::disconnect()
{
    m_isGracefullyDisconnecting = true;
    m_text.saveTextBeforeDisconnect(false);
    m_isConnected = false;
    m_isConnecting = false;
    if (m_connection) {
        closeConnection(m_connection, SocketFailure::cancelled);
        m_connection.reset();
    }
    m_sessionId.reset();
    stopReceiving();
    logInfo(QStringLiteral("🔌 Disconnected gracefully"), category);
}

// m_isConnected is raised only after the greeting, so this also rejects calls made while the
// socket is open but the service has not yet answered.
void WebSocketService::requireConnected() const
{
    if (!m_isConnected || !m_connection || !m_connection->socket)
        throw WebSocketError(WebSocketError::notConnected);
}

void WebSocketService::send(const QByteArray& json)
{
    // Checks the socket itself besides the flags, because m_isConnected falls only when the
    // receive loop reads the failure, which can be later than the actual close.
    QWebSocket* socket = m_connection ? m_connection->socket.data() : nullptr;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        throw WebSocketError(WebSocketError::notConnected);
    const QString text = QString::fromUtf8(json);
    const qint64 written = socket->sendTextMessage(text);
    // The written amount is in UTF-8 bytes, so it is compared with the encoded size and not the
    // QString length: "é" is one QChar but two bytes. Anything less than the full text is reported
    // as a lost connection.
    if (written < text.toUtf8().size())
        throw WebSocketError(WebSocketError::notConnected);
}

// Contains no co_await. An exception from requireConnected() or send() is kept in the returned
// task and reaches the caller on awaiting it, so the task must be awaited for the failure to be
// noticed.
QCoro::Task<void> WebSocketService::startSession(QStringList languages, std::optional<QString> appContext,
                                                 std::optional<QStringList> audioSources, std::optional<QString> mode,
                                                 std::optional<QList<VoiceCommandEntry>> commands,
                                                 bool enhancedTranscription, std::optional<QString> enhancedConsentAt,
                                                 std::optional<QString> clientRecordingId)
{
    requireConnected();
    ClientMessages::StartSession message;
    message.languages = languages;
    message.appContext = appContext;
    message.audioSources = audioSources;
    // A mode given by the caller wins; otherwise it is derived from the audio sources. The log
    // line below dereferences message.mode, so it must hold a value from here on.
    message.mode = mode ? mode : ClientMessages::derivedMode(audioSources);
    message.commands = commands;
    message.enhancedTranscription = enhancedTranscription;
    message.enhancedConsentAt = enhancedConsentAt;
    message.clientVersion = ClientMessages::clientVersion();
    message.clientRecordingId = clientRecordingId;
    const QByteArray json = ClientMessages::startSession(message);
    systemLog(QStringLiteral("[WebSocket] Sending start_session: languages=%1, mode=%2, audioSources=%3, commands=%4, enhanced=%5")
                  .arg(languages.join(QStringLiteral(", ")), *message.mode,
                       audioSources ? audioSources->join(QStringLiteral(", ")) : QString())
                  .arg(commands ? commands->size() : 0)
                  .arg(boolText(enhancedTranscription)));
    send(json);
    co_return;
}

QCoro::Task<void> WebSocketService::sendAudio(AudioChunk chunk, std::optional<bool> hasSpeech)
{
    requireConnected();
    send(ClientMessages::audioChunk(chunk, hasSpeech));
    co_return;
}

// Asks for the end but keeps the socket open, so that the receive loop can still deliver the
// session_ended answer. disconnect() is the separate step that closes it.
QCoro::Task<void> WebSocketService::endSession()
{
    requireConnected();
    // Both flags are set before the frame goes out. The loop uses them to decide whether a
    // following close is expected and whether the answer had already come.
    m_isGracefullyDisconnecting = true;
    m_sessionEndReceived = false;
    send(ClientMessages::endSession());
    m_sessionId.reset();
    systemLog(QStringLiteral("[WebSocket] 🛑 Session ended (graceful disconnect started)"));
    co_return;
}

QCoro::Task<void> WebSocketService::sendPing()
{
    // The protocol has no ping frame of its own; only the guard applies.
    requireConnected();
    co_return;
}

QCoro::Task<void> WebSocketService::sendSwitchToMeeting(double switchTimestamp, QStringList audioSources)
{
    requireConnected();
    send(ClientMessages::switchToMeeting(switchTimestamp, audioSources));
    systemLog(QStringLiteral("[WebSocket] 🏢 Sent switch_to_meeting at ")
              + QString::number(switchTimestamp, 'g', QLocale::FloatingPointShortest) + QStringLiteral("s"));
    co_return;
}

QCoro::Task<void> WebSocketService::sendSystemAudioStatus(QString status)
{
    requireConnected();
    send(ClientMessages::systemAudioStatus(status));
    systemLog(QStringLiteral("[WebSocket] 📡 Sent system_audio_status: ") + status);
    co_return;
}

Channel<ServerMessage> WebSocketService::receiveMessages()
{
    Channel<ServerMessage> channel;
    const auto continuation = channel.continuation();
    // The socket delivers to the newest stream only: an older one would wait
    // for ever, so it ends here (its consumer sees the end once it has read
    // what it holds; its termination leaves the newer stream alone).
    if (const std::optional<Channel<ServerMessage>::Continuation> older = std::exchange(m_messageContinuation, continuation))
        older->finish();
    // The number identifies this stream in its termination callback. If stream 1 is replaced by
    // stream 2, the callback of stream 1 compares 1 with 2 and leaves the newer one running.
    const quint64 streamId = ++m_streamId;
    const QPointer<WebSocketService> self(this);
    continuation.onTermination([self, streamId]() {
        // Posted instead of run in place, because the members it touches belong to the main thread
        // and a stream may end elsewhere.
        postToMainThread([self, streamId]() {
            // Only the stream that ended is forgotten, never a newer one.
            if (self && self->m_streamId == streamId)
                self->stopReceiving();
        });
    });

    // Captured now, so the loop stays bound to this connection even if m_connection changes before
    // the task runs; startReceiving() then finds the mismatch and does not read.
    const std::shared_ptr<Connection> connection = m_connection;
    if (!connection || !connection->loopRunning) {
        // One loop per socket: a running loop delivers to the newest stream.
        TaskHandle::start([self, connection](CancellationToken) -> QCoro::Task<void> {
            if (self)
                co_await self->startReceiving(connection);
        });
    }
    return channel;
}

// The member is emptied before finish() is called. Finishing triggers the termination callback,
// which can lead back here, and that second call then finds nothing to do.
void WebSocketService::stopReceiving()
{
    if (m_messageContinuation) {
        const auto continuation = *m_messageContinuation;
        m_messageContinuation.reset();
        continuation.finish();
    }
}

// Reads one connection's events until it fails or is replaced. The shared pointer is taken by
// value so that the channel outlives a disconnect() during the wait.
QCoro::Task<void> WebSocketService::startReceiving(std::shared_ptr<Connection> connection)
{
    const QPointer<WebSocketService> self(this);
    if (!connection || !connection->socket) {
        systemLog(QStringLiteral("[WebSocket] ❌ startReceiving: no webSocket"));
        co_return;
    }
    systemLog(QStringLiteral("[WebSocket] 🔄 Starting message receive loop"));
    connection->loopRunning = true;

    while (m_isConnected && m_connection == connection) {
        std::optional<SocketEvent> event = co_await connection->events.next();
        // The service pointer is tested first because m_connection is a member of it. After this
        // break only the local connection is used, which still works when the service has been
        // destroyed.
        if (!self || m_connection != connection)
            break; // disconnected or replaced: that road has ended the stream
        if (!event)
            event = SocketEvent { SocketEvent::failed, {}, {}, SocketFailure::ofKind(SocketFailure::other) };

        if (event->kind == SocketEvent::textFrame) {
            systemLog(QStringLiteral("[WebSocket] 📩 Raw message (len=%1)")
                          .arg(TranscriptionTextState::userCharacterCount(event->text)));
            const auto response = ServerResponse::decode(event->text.toUtf8());
            if (!response) {
                // One undecodable frame is skipped and does not end the connection.
                systemLog(QStringLiteral("[WebSocket] ⚠️ Failed to parse message"));
                continue;
            }
            // The state is updated before the message is yielded, so a consumer reacting to it
            // finds the texts already current. This happens even when no stream is attached.
            ServerMessage message = m_text.parse(*response, m_isGracefullyDisconnecting);
            // The session id and the end marker are taken from the parsed message here, since the
            // text state keeps neither of them.
            if (const auto* started = std::get_if<ServerMessages::SessionStarted>(&message))
                m_sessionId = started->sessionId;
            if (std::holds_alternative<ServerMessages::SessionEnded>(message))
                m_sessionEndReceived = true;
            systemLog(QStringLiteral("[WebSocket] 📩 Parsed message type: ") + response->type);
            if (m_messageContinuation)
                m_messageContinuation->yield(std::move(message));
            continue;
        }
        if (event->kind == SocketEvent::binaryFrame) {
            systemLog(QStringLiteral("[WebSocket] 📩 Binary data received (ignored)"));
            continue;
        }

        systemLog(QStringLiteral("[WebSocket] ❌ Receive error: ") + event->failure.logText());
        // A failure event leaves by one of three exits. An end that was requested but not answered
        // goes here, an expected close goes to the next block, and anything else counts as a loss
        // with recovery.
        if (m_isGracefullyDisconnecting && m_isConnected && !m_sessionEndReceived) {
            // The session's end was asked for, but the service went away
            // before answering it: nothing more can come, and whoever waits
            // for the answer must see the connection gone. The stream ends
            // quietly, as the end was expected.
            m_isConnected = false;
            m_sessionId.reset();
            systemLog(QStringLiteral("[WebSocket] ⚠️ Connection closed before session_ended - no connection left"));
            stopReceiving();
            break;
        }
        // Reached when session_ended had already arrived before the close, or when the connected
        // flag was already down. There is nothing to recover, so the stream just ends.
        if (m_isGracefullyDisconnecting || !m_isConnected) {
            systemLog(QStringLiteral("[WebSocket] ℹ️ Receive loop ended due to graceful disconnect/cancel"));
            stopReceiving();
            break;
        }
        // Saved before the message is built, because ConnectionLost carries
        // savedTextFromDisconnect. If there is no new text, that is whatever an earlier save left
        // there.
        m_text.saveTextBeforeDisconnect(true);
        m_isConnected = false;
        m_sessionId.reset();
        systemLog(QStringLiteral("[WebSocket] ⚠️ Unexpected disconnect - text saved for recovery"));
        // Unlike the two exits above, this one does not finish the stream; ConnectionLost is the
        // consumer's sign that the connection is gone.
        if (m_messageContinuation) {
            m_messageContinuation->yield(ServerMessages::ConnectionLost {
                WebSocketError(WebSocketError::receiveFailed, event->failure), m_text.savedTextFromDisconnect });
        }
        break;
    }
    // Lets a later receiveMessages() start a new loop. It goes through the local pointer, as the
    // service may no longer exist.
    connection->loopRunning = false;
}
