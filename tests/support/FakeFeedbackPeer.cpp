/*
 * Answers feedback posts with a fresh receipt, or with 422 when the message is blank; nothing is
 * kept between requests.
 */
#include "support/FakeFeedbackPeer.h"

#include "support/FakeService.h"

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

namespace FakeFeedbackPeer {

void install(FakeService& service)
{
    service.route("POST", feedbackPath, [](const FakeRequest& request) {
        // A body that is not JSON, lacks the key or holds a non-string value reads as an empty
        // string here, so it gets the same 422 as blanks.
        if (request.json().object().value(QStringLiteral("message")).toString().trimmed().isEmpty())
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("message required")}});
        return FakeAnswer::json(201,
            QJsonObject {
                {QStringLiteral("status"), QStringLiteral("received")},
                {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {QStringLiteral("email_sent"), true},
                {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
            });
    });
}

} // namespace FakeFeedbackPeer
