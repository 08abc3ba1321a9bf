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

    // Whether host (which may carry a port) names exactly a loopback host:
    // "localhost", an IPv4 address in 127.0.0.0/8 or "::1". Only such a host
    // may be reached without TLS.
    static bool isLoopbackHost(const QString& hostWithPort);

private:
    static const Values& current();
};
