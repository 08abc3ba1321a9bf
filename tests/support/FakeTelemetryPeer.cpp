/*
 * Registers two POST handlers on the given service that compute each answer from the request body
 * alone and remember nothing between requests.
 */
#include "support/FakeTelemetryPeer.h"

#include "support/FakeService.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

namespace FakeTelemetryPeer {

void install(FakeService& service)
{
    service.route("POST", logsPath, [](const FakeRequest& request) {
        const QJsonObject body = request.json().object();
        // A body that is no JSON object reads as an empty one and also ends here with 422; an
        // empty string passes, with size 0.
        if (!body.value(QStringLiteral("content")).isString())
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("content required")}});
        // Size and hash cover the UTF-8 bytes, not the characters: "é" counts as 2.
        const QByteArray content = body.value(QStringLiteral("content")).toString().toUtf8();
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {QStringLiteral("size_bytes"), qint64(content.size())},
                {QStringLiteral("sha256"),
                    QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())},
                {QStringLiteral("redaction_applied"), false},
            });
    });
    service.route("POST", eventsPath, [](const FakeRequest& request) {
        // A missing or non-array "events" becomes an empty array, so the answer is still 200, with
        // 0 accepted.
        const QJsonArray events = request.json().object().value(QStringLiteral("events")).toArray();
        return FakeAnswer::json(200, QJsonObject {{QStringLiteral("accepted"), qint64(events.size())}});
    });
}

} // namespace FakeTelemetryPeer
