/*
 * Turns one host name, taken from the environment or defaulting to production, into the addresses
 * used to reach the service. current() builds the set once through valuesFor(), and the public
 * getters read from it. webSocketURL() starts encrypted and drops to "ws" only after both the
 * parsed URL and the raw text prove to be loopback; the "https" addresses have no such exception.
 */
#include "Core/ServerEnvironment.h"

#include <QHostAddress>
#include <QStringList>

namespace {

// Host part without port: "[::1]:8000" -> "::1", "localhost:8000" ->
// "localhost", "::1" -> "::1".
QString stripPort(const QString& hostWithPort)
{
    // A bracket that is never closed yields an empty string, which isLoopbackHost() rejects.
    if (hostWithPort.startsWith(QLatin1Char('['))) {
        const qsizetype end = hostWithPort.indexOf(QLatin1Char(']'));
        return end > 0 ? hostWithPort.mid(1, end - 1) : QString();
    }
    if (hostWithPort.count(QLatin1Char(':')) == 1)
        return hostWithPort.left(hostWithPort.indexOf(QLatin1Char(':')));
    return hostWithPort;
}

bool isLoopbackIPv4(const QString& host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    int first = -1;
    for (const QString& part : parts) {
        // The limit of three digits also keeps toInt() below from overflowing.
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        const int value = part.toInt();
        if (value > 255)
            return false;
        // Only the first part gets in here, since a parsed value is never negative.
        if (first < 0)
            first = value;
    }
    return first == 127;
}

} // namespace

bool ServerEnvironment::isLoopbackHost(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    if (isLoopbackIPv4(host))
        return true;
    if (host.contains(QLatin1Char(':'))) {
        // Parsing compares the address, not its spelling, so "0:0:0:0:0:0:0:1" matches as well as
        // "::1".
        const QHostAddress address(host);
        return address.protocol() == QAbstractSocket::IPv6Protocol
            && address == QHostAddress(QHostAddress::LocalHostIPv6);
    }
    return false;
}

bool ServerEnvironment::allowsPlainWebSocket(const QUrl& url)
{
    return url.isValid() && isLoopbackHost(url.host());
}

QUrl ServerEnvironment::webSocketURL(const QString& hostWithPort, const QString& path)
{
    // Any of these would make the text more than a host: "a@b" names the host
    // b, "a/b", "a?b" and "a#b" end the host at a.
    for (const QChar c : {QLatin1Char('@'), QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        if (hostWithPort.contains(c))
            return {};
    }
    // StrictMode makes malformed text invalid instead of letting the parser repair it.
    QUrl url(QStringLiteral("wss://") + hostWithPort + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    // The parsed host decides; the text must name it exactly as well, since
    // the parser folds case ("LOCALHOST" stays encrypted).
    if (allowsPlainWebSocket(url) && isLoopbackHost(stripPort(hostWithPort)))
        url.setScheme(QStringLiteral("ws"));
    return url;
}

ServerEnvironment::Values ServerEnvironment::valuesFor(const std::optional<QString>& variable)
{
    Values v;
    // Presence decides, not the value: naming the production host in the variable still counts as
    // custom, though its sync identifier stays "prod".
    v.isCustomHost = variable.has_value();
    v.host = variable ? *variable : productionHost;
    v.apiBaseURL = QStringLiteral("https://") + v.host + QStringLiteral("/api/v1");
    v.authBaseURL = QStringLiteral("https://") + v.host + QStringLiteral("/auth");
    v.webBaseURL = QStringLiteral("https://") + v.host;
    v.wsTranscribeURL = webSocketURL(v.host, QStringLiteral("/ws/v3/transcribe"));
    // A host other than these two becomes its own identifier, so its data is labelled apart:
    // "localhost:8000" gives "localhost-8000".
    if (v.host == stagingHost)
        v.syncEnvironmentID = QStringLiteral("stage");
    else if (v.host == productionHost)
        v.syncEnvironmentID = QStringLiteral("prod");
    else
        v.syncEnvironmentID = QString(v.host).replace(QLatin1Char('.'), QLatin1Char('-')).replace(QLatin1Char(':'), QLatin1Char('-'));
    return v;
}

const ServerEnvironment::Values& ServerEnvironment::current()
{
    // Initialised on the first call, so a later change of the variable has no effect.
    static const Values values = [] {
        std::optional<QString> variable;
        if (qEnvironmentVariableIsSet("MURMELO_SERVER_HOST"))
            variable = qEnvironmentVariable("MURMELO_SERVER_HOST");
        return valuesFor(variable);
    }();
    return values;
}

QString ServerEnvironment::host() { return current().host; }
QString ServerEnvironment::apiBaseURL() { return current().apiBaseURL; }
QString ServerEnvironment::authBaseURL() { return current().authBaseURL; }
QString ServerEnvironment::webBaseURL() { return current().webBaseURL; }
QUrl ServerEnvironment::wsTranscribeURL() { return current().wsTranscribeURL; }
QString ServerEnvironment::syncEnvironmentID() { return current().syncEnvironmentID; }
bool ServerEnvironment::isCustomHost() { return current().isCustomHost; }
