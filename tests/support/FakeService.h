#pragma once

// A local stand-in for the speech service: HTTPS and WebSocket endpoints on one
// 127.0.0.1 port, a certificate made at start (its PEM written to a temporary CA
// file that clients trust through SSL_CERT_FILE) or kept in a folder across
// starts (setCertificateFolder), scriptable answers per route
// and a log of everything that arrived. Used by the tests and by the
// murmelo-devservice program. Everything runs on the thread that owns it; answer
// delays use real timers.

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QWebSocket;
class QWebSocketServer;
class QSslSocket;

using FakeHeaders = QList<QPair<QByteArray, QByteArray>>;

// One HTTP request as it arrived.
struct FakeRequest {
    QByteArray method;
    QString path; // percent-decoded path, without the query
    QString rawPath; // path as sent, still encoded
    QString query; // encoded query, without '?'
    FakeHeaders headers;
    QByteArray body;

    // Case-insensitive lookup; empty when absent.
    QByteArray header(const QByteArray& name) const;
    QJsonDocument json() const;
    // The first item named key, decoded as a strict server does ("+" is a
    // space); nullopt when absent.
    std::optional<QString> queryItem(const QString& key) const;
    QString queryValue(const QString& key) const; // empty when absent
};

// Holds back the answers that carry it until open() is called; an answer made
// after that goes out at once. Lets a test choose the order in which
// overlapping requests are answered without waiting on a timer.
class FakeGate : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return m_open; }
    void open();

signals:
    void opened();

private:
    bool m_open = false;
};

// What a route answers.
struct FakeAnswer {
    int status = 200;
    FakeHeaders headers {};
    QByteArray body {};
    std::chrono::milliseconds delay {0};
    bool drop = false; // close the connection without answering
    std::shared_ptr<FakeGate> gate {}; // held back until it opens, then delayed

    static FakeAnswer json(int status, const QJsonDocument& body);
    static FakeAnswer json(int status, const QJsonObject& body);
    static FakeAnswer text(int status, const QByteArray& body, const QByteArray& contentType = "text/plain");
    static FakeAnswer dropped();

    FakeAnswer& after(std::chrono::milliseconds d)
    {
        delay = d;
        return *this;
    }
    FakeAnswer& heldBy(std::shared_ptr<FakeGate> g)
    {
        gate = std::move(g);
        return *this;
    }
    FakeAnswer& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append(qMakePair(name, value));
        return *this;
    }
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

struct FakeFrame {
    bool binary = false;
    QByteArray data; // UTF-8 for text frames
};

// One accepted WebSocket connection, as the route's handler sees it. Frames that
// arrive are logged before the handler is told.
class FakeWebSocketConnection : public QObject {
    Q_OBJECT
public:
    FakeWebSocketConnection(QWebSocket* socket, FakeRequest upgrade, QObject* parent);
    ~FakeWebSocketConnection() override;

    const FakeRequest& upgradeRequest() const { return m_upgrade; }
    QList<FakeFrame> frames() const { return m_frames; }
    bool isOpen() const;
    QString path() const { return m_upgrade.path; }

    void sendText(const QString& text);
    void sendJson(const QJsonObject& object);
    void sendBinary(const QByteArray& data);
    void close(int code = 1000, const QString& reason = {});
    void drop(); // abort the TCP connection without a close frame

signals:
    void frameReceived(const FakeFrame& frame);
    void closed();

private:
    QWebSocket* m_socket;
    FakeRequest m_upgrade;
    QList<FakeFrame> m_frames;
};

// How a WebSocket path behaves. With refuseStatus set the upgrade is answered
// with that plain HTTP status instead of 101.
struct FakeWebSocketRoute {
    std::function<void(FakeWebSocketConnection*)> onConnect;
    std::function<void(FakeWebSocketConnection*, const FakeFrame&)> onFrame;
    int refuseStatus = 0;
    QByteArray refuseBody;
    bool dropUpgrade = false; // the upgrade request's connection is cut, unanswered
};

class FakeService : public QObject {
    Q_OBJECT
public:
    explicit FakeService(QObject* parent = nullptr);
    ~FakeService() override;

    // Keeps the certificate (the clients' CA) in folder, made with mode 0700:
    // start() reuses the "ca.pem" and "ca-key.pem" found there while the key is
    // the certificate's and the certificate stays valid for another day, and
    // otherwise writes new ones (mode 0600). A client that trusted the CA file
    // then still trusts a service started again on the same port. Without a
    // folder every start makes a certificate of its own in a temporary folder.
    // Call before start().
    void setCertificateFolder(const QString& folder);

    // Creates the certificate and CA file and listens on 127.0.0.1 (port 0 picks
    // a free one). False when anything fails; errorString() says why.
    bool start(quint16 port = 0);
    bool isRunning() const;
    QString errorString() const { return m_error; }

    quint16 port() const;
    QString host() const; // "127.0.0.1:PORT"
    QString baseUrl() const; // "https://127.0.0.1:PORT"
    QString caFilePath() const;
    QByteArray caCertificatePem() const { return m_certPem; }

    // Routes keyed by method and exact path (without query). A prefix route
    // matches any path that starts with the prefix (for trailing ids); an exact
    // route wins over a prefix, a longer prefix over a shorter. A sequence gives
    // each call the next answer and repeats the last. Routing a path again
    // replaces its script.
    void route(const QByteArray& method, const QString& path, const FakeAnswer& answer);
    void route(const QByteArray& method, const QString& path, const QList<FakeAnswer>& sequence);
    void route(const QByteArray& method, const QString& path, FakeHandler handler);
    void routePrefix(const QByteArray& method, const QString& prefix, const QList<FakeAnswer>& sequence);
    void routePrefix(const QByteArray& method, const QString& prefix, FakeHandler handler);
    void removeRoute(const QByteArray& method, const QString& path);

    void webSocketRoute(const QString& path, FakeWebSocketRoute route);

    // The log.
    QList<FakeRequest> requests() const { return m_requests; }
    QList<FakeRequest> requests(const QByteArray& method, const QString& path) const;
    int requestCount(const QByteArray& method, const QString& path) const;
    QList<FakeWebSocketConnection*> webSocketConnections() const;
    void clearLog();

signals:
    void requestReceived(const FakeRequest& request);
    void webSocketConnected(FakeWebSocketConnection* connection);

private:
    struct Script {
        QList<FakeAnswer> sequence;
        int next = 0;
        FakeHandler handler;
    };
    class HttpConnection;
    friend class HttpConnection;

    void acceptConnection(qintptr descriptor);
    FakeAnswer answerFor(const FakeRequest& request);
    const FakeWebSocketRoute* webSocketRouteFor(const QString& path) const;
    void upgrade(QSslSocket* socket, const FakeRequest& request);
    void onWebSocketConnected();

    bool useCertificateFolder();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_certificateFolder;
    QString m_caPath;
    QByteArray m_certPem;
    QByteArray m_keyPem;
    QTcpServer* m_server = nullptr;
    QWebSocketServer* m_wsServer = nullptr;
    QString m_error;

    QMap<QPair<QByteArray, QString>, Script> m_exact;
    QMap<QPair<QByteArray, QString>, Script> m_prefix;
    QMap<QString, FakeWebSocketRoute> m_wsRoutes;
    QList<FakeRequest> m_requests;
    QList<QPointer<FakeWebSocketConnection>> m_wsConnections;
    QMap<quint16, FakeRequest> m_pendingUpgrades; // by peer port: handed to QWebSocketServer, not yet open
};
