/*
 * Sends one HTTP request and suspends the caller until the reply finishes, is aborted by the timer
 * or is destroyed. Each of these outcomes is returned as a Response rather than thrown; an HTTP
 * error status such as 404 counts as an answer, not as a transport failure.
 */
#include "Services/Auth/AuthHttp.h"

#include "Async/Clock.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

AuthHttp::AuthHttp(QObject* parent) : QObject(parent), m_manager(new QNetworkAccessManager(this)) { }

QCoro::Task<AuthHttp::Response> AuthHttp::send(Request request)
{
    QNetworkRequest networkRequest(request.url);
    // Redirects are not followed: a 3xx comes back to the caller as the status, and the bearer
    // token is not sent on to another address.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (request.jsonBody)
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (request.bearerToken)
        networkRequest.setRawHeader("Authorization", "Bearer " + request.bearerToken->toUtf8());

    QNetworkReply* reply = m_manager->sendCustomRequest(networkRequest, request.method,
                                                        request.jsonBody.value_or(QByteArray()));
    // Turns null if the reply is destroyed during the wait, which is checked before the reply is
    // touched again.
    QPointer<QNetworkReply> guard(reply);
    auto timedOut = std::make_shared<bool>(false);
    const quint64 timer = Clock::shared().schedule(request.timeout, reply, [guard, timedOut]() {
        if (guard && guard->isRunning()) {
            *timedOut = true;
            // The flag is set first because abort() finishes the reply and may resume the waiting
            // coroutine.
            guard->abort();
        }
    });
    // Named, not a temporary of the co_await expression (g++ 12 may destroy
    // those twice).
    auto wrapper = qCoro(reply);
    // -1 means no limit here; the timer above ends the wait.
    auto finishing = wrapper.waitForFinished(std::chrono::milliseconds(-1));
    co_await std::move(finishing);
    Clock::shared().cancelScheduled(timer);

    Response response;
    if (!guard) {
        response.transportFailed = true;
        response.errorString = QStringLiteral("The request was cancelled.");
        co_return response;
    }
    // Deletion is deferred to the event loop, so the reads below still work.
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Checked before the status, since a reply aborted after its headers arrived can carry a
    // status with an incomplete body.
    if (*timedOut) {
        response.transportFailed = true;
        response.errorString = QStringLiteral("The request timed out.");
    } else if (!status.isValid()) {
        response.transportFailed = true;
        response.errorString = reply->errorString();
        // Qt's texts name the URL; the description must not.
        response.errorString.replace(request.url.toString(), QStringLiteral("the server"));
    } else {
        response.statusCode = status.toInt();
        response.body = reply->readAll();
    }
    co_return response;
}
