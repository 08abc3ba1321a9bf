#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

// The authentication service's HTTP exchange: one request, a total timeout on
// the shared Clock, and the answer or the transport's failure.
class AuthHttp : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QUrl url;
        std::optional<QByteArray> jsonBody;
        std::optional<QString> bearerToken;
        std::chrono::milliseconds timeout { 30'000 };
    };
    struct Response {
        bool transportFailed = false;
        QString errorString; // the transport's description; never holds the URL
        int statusCode = 0;
        QByteArray body;
    };

    explicit AuthHttp(QObject* parent = nullptr);

    QCoro::Task<Response> send(Request request);

private:
    QNetworkAccessManager* m_manager;
};
