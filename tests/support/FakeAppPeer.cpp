/*
 * Answers the update check and the version query with fixed values, comparing the client's version
 * with latestVersion to decide whether an update is offered. It keeps no state between requests.
 */
#include "support/FakeAppPeer.h"

#include "support/FakeService.h"

#include <QJsonArray>
#include <QJsonObject>

namespace FakeAppPeer {

void install(FakeService& service)
{
    service.route("GET", checkUpdatePath, [](const FakeRequest& request) {
        // Both query items must be present; the platform's value is not looked at.
        const std::optional<QString> client = request.queryItem(QStringLiteral("client_version"));
        if (!client || !request.queryItem(QStringLiteral("platform")))
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("missing query")}});
        // A plain inequality, not an ordering: 9.8.0 and 10.0.0 are both offered the update, 9.9.0
        // is not.
        const bool available = *client != latestVersion;
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("update_available"), available},
                {QStringLiteral("current_version"), *client},
                {QStringLiteral("latest_version"), latestVersion},
                {QStringLiteral("download_url"), QStringLiteral("https://murmelo.app/download/linux")},
                {QStringLiteral("release_notes"),
                    QJsonArray {QStringLiteral("Faster start"), QStringLiteral("Fixes for long meetings")}},
                {QStringLiteral("message"),
                    available ? QStringLiteral("A new version is available") : QStringLiteral("Up to date")},
                {QStringLiteral("urgency"), QStringLiteral("normal")},
            });
    });
    // Built once at installation, as nothing in the request changes it.
    service.route(
        "GET", versionPath, FakeAnswer::json(200, QJsonObject {{QStringLiteral("server_version"), serverVersion}}));
}

} // namespace FakeAppPeer
