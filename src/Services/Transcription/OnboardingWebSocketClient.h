#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QWebSocket;
struct SocketFailure;

// The error of the test-dictation client.
class OnboardingWSError : public std::exception {
public:
    enum Kind { invalidURL, notAuthenticated };
    OnboardingWSError(Kind kind) : m_kind(kind) {}
    Kind kind() const { return m_kind; }
    QString description() const
    {
        return m_kind == invalidURL ? QStringLiteral("Invalid server URL") : QStringLiteral("Not authenticated");
    }
    const char* what() const noexcept override
    {
        return m_kind == invalidURL ? "Invalid server URL" : "Not authenticated";
    }
    friend bool operator==(OnboardingWSError a, OnboardingWSError b) { return a.m_kind == b.m_kind; }

private:
    Kind m_kind;
};

// The try-out dictation of onboarding: one WebSocket per test to the service's
// "/ws/onboarding" endpoint, raw PCM up as binary frames and one stop message,
// the service's JSON turned into four callbacks. No handshake, text keeping,
// reconnection or time-outs of its own; everything on the main thread. It
// writes no log lines.
class OnboardingWebSocketClient : public QObject {
    Q_OBJECT
public:
    std::function<void(const QString&)> onPartial;
    std::function<void(const QString&)> onFinal;
    std::function<void()> onSessionEnded;
    std::function<void(const QString&)> onError;

    explicit OnboardingWebSocketClient(QObject* parent = nullptr);
    // A client whose endpoint is base ("wss://host:port") + "/ws/onboarding"
    // instead of the environment's host (tests).
    OnboardingWebSocketClient(QUrl base, QObject* parent);
    ~OnboardingWebSocketClient() override;

    // Opens the connection and returns once it has been started (not opened: a
    // connection that fails shows up as onError). Throws OnboardingWSError.
    // A connection still open from an earlier test is closed first.
    QCoro::Task<void> connect(QString token, QString language);
    // One binary frame when connected; otherwise nothing.
    void sendAudio(const QByteArray& data);
    // The stop message {"type":"stop"} when connected; failures are swallowed.
    QCoro::Task<void> sendStop();

    bool isConnected() const { return m_isConnected; }

    // The endpoint for a token and a language: the host of MOCK_SERVER_URL when
    // that parses as a URL with a host (alone: its scheme, port and path are not
    // used), else the service host; "ws" only for a host that is exactly a
    // loopback one (ServerEnvironment::webSocketURL); token and language
    // percent-encoded. Invalid for a host text that is more than a host and port.
    static std::optional<QUrl> endpointURL(const QString& token, const QString& language,
                                           const std::optional<QString>& mockServerURL, const QString& serviceHost);

private:
    void handleText(const QString& text);
    void endWithError(const SocketFailure& failure);

    std::optional<QUrl> m_base;
    QPointer<QWebSocket> m_task;
    bool m_isConnected = false;
    std::vector<std::pair<bool, QByteArray>> m_pending; // (binary, bytes) sent before the socket opened
};
