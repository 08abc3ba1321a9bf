#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The one service host every network client talks to, and the base addresses
// derived from it. The host comes from the environment variable
// MURMELO_SERVER_HOST (when present, even empty) or is the production host;
// it is read once and fixed for the life of the process.
class ServerEnvironment {
public:
    static inline const QString productionHost = QStringLiteral("api.murmelo.app");
    static inline const QString stagingHost = QStringLiteral("staging-api.murmelo.app");

    static QString host();
    static QString apiBaseURL();
    static QString authBaseURL();
    static QString webBaseURL();
    static QUrl wsTranscribeURL();
    static QString syncEnvironmentID();
    static bool isCustomHost();

    // The values for a given environment value (nullopt: variable absent).
    struct Values {
        QString host;
        QString apiBaseURL;
        QString authBaseURL;
        QString webBaseURL;
        QUrl wsTranscribeURL;
        QString syncEnvironmentID;
        bool isCustomHost = false;
    };
    static Values valuesFor(const std::optional<QString>& variable);

    // Whether host (without port, as QUrl::host() gives it) is exactly a
    // loopback host: "localhost", an IPv4 address in 127.0.0.0/8 or "::1".
    static bool isLoopbackHost(const QString& host);
    // Whether an unencrypted WebSocket may go to url: only when the host it
    // connects to is a loopback one. The one check of every WebSocket client.
    static bool allowsPlainWebSocket(const QUrl& url);
    // path on hostWithPort (a host that may carry a port): "ws" for a loopback
    // host, "wss" otherwise. Invalid when the text is not just a host and port
    // (it holds "@", "/", "?" or "#") or does not parse.
    static QUrl webSocketURL(const QString& hostWithPort, const QString& path);

private:
    static const Values& current();
};
