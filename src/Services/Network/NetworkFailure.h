#pragma once

#include <QString>

// What a failed exchange with the service means for the user, whatever the
// transport (an HTTP request or a WebSocket). The technical cause (Qt's error
// code and text) stays in the log; the screens show the sentence of its class.
enum class NetworkFailure {
    noConnection, // offline, host not found, connection refused
    noAnswer, // the service did not answer in time
    secureConnection, // the TLS handshake failed
    serviceFailed, // the service answered with a 5xx status
    interrupted, // an open connection was cut
    other,
};

// The class of a QNetworkReply::NetworkError.
NetworkFailure networkFailureOfReply(int replyError);
// The class of a QAbstractSocket::SocketError (a WebSocket's error).
NetworkFailure networkFailureOfSocket(int socketError);

// One sentence in the interface language that says what happened and, where
// it helps, what to do; taken afresh at each call.
QString networkFailureDescription(NetworkFailure failure);
