/*
 * Reduces Qt's many error codes to a few classes and turns a class into a translated sentence.
 * HTTP replies and sockets each have their own mapping because Qt numbers their errors
 * differently; both end in the same enum, so the text lookup does not need to know the transport.
 */
#include "Services/Network/NetworkFailure.h"

#include "Localization/LocalizationManager.h"

#include <QAbstractSocket>
#include <QNetworkReply>

// Takes only reply codes: 1 is ConnectionRefusedError here and gives noConnection, while as a
// socket error 1 is RemoteHostClosedError and gives interrupted.
NetworkFailure networkFailureOfReply(int replyError)
{
    switch (QNetworkReply::NetworkError(replyError)) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
        return NetworkFailure::noConnection;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return NetworkFailure::noAnswer;
    case QNetworkReply::SslHandshakeFailedError:
        return NetworkFailure::secureConnection;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return NetworkFailure::interrupted;
    // Also reached by NoError, a cancelled operation and Qt's codes for 5xx answers. Neither
    // mapping returns serviceFailed, so that class has to be chosen from the status code.
    default: return NetworkFailure::other;
    }
}

NetworkFailure networkFailureOfSocket(int socketError)
{
    switch (QAbstractSocket::SocketError(socketError)) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyNotFoundError:
        return NetworkFailure::noConnection;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return NetworkFailure::noAnswer;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInvalidUserDataError:
    case QAbstractSocket::SslInternalError:
        return NetworkFailure::secureConnection;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return NetworkFailure::interrupted;
    // Takes in UnknownSocketError (-1) and codes that are not listed above.
    default: return NetworkFailure::other;
    }
}

QString networkFailureDescription(NetworkFailure failure)
{
    // Set beforehand so that a value outside the enum still gets a sentence. The switch has no
    // default, which lets a compiler warn when a new class has no key.
    const char* key = "network.failure.other";
    switch (failure) {
    case NetworkFailure::noConnection: key = "network.failure.noConnection"; break;
    case NetworkFailure::noAnswer: key = "network.failure.noAnswer"; break;
    case NetworkFailure::secureConnection: key = "network.failure.secureConnection"; break;
    case NetworkFailure::serviceFailed: key = "network.failure.serviceFailed"; break;
    case NetworkFailure::interrupted: key = "network.failure.interrupted"; break;
    case NetworkFailure::other: break;
    }
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}
