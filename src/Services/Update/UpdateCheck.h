#pragma once

#include "Services/Network/HttpTransport.h"
#include "Services/Update/Updater.h"

#include <QStringList>

#include <optional>
#include <variant>

// The service's answer to "is there a newer client?": the body of a 200 answer
// to "/app/check-update", read strictly.
struct UpdateCheckResponse {
    bool updateAvailable = false;
    QString currentVersion;
    QString latestVersion;
    std::optional<QString> downloadUrl;
    QStringList releaseNotes; // empty when absent or null
    QString message;
    QString urgency;
};

// One update question to the service, shared by the update banner and the
// "Check for updates" entries. The request carries no credentials.
namespace UpdateCheck {

// The check is answered only with status 200; any other status is ignored.
struct Ignored { };
// No answer (transport failure, timeout) or an undecodable body.
struct Failed {
    QString description;
};
using Outcome = std::variant<UpdateCheckResponse, Ignored, Failed>;

inline constexpr std::chrono::milliseconds timeout {15'000};
// The platform whose releases the check asks for and whose download page
// the Update buttons open.
inline const QString platform = QStringLiteral("linux");

// GET "/app/check-update" with "client_version" and "platform", no
// "Authorization", 15 s in all.
HttpRequest makeRequest();
// Throws JsonReadError when the body is not the expected object.
UpdateCheckResponse decode(const QByteArray& body);
QCoro::Task<Outcome> run(HttpTransport& transport, CancellationToken cancellation = {});

// The download page the Update buttons open: the web base + "/download/linux".
QUrl downloadPage();

// A check function for Updater over transport (which must outlive it).
Updater::CheckFunction checkFunction(HttpTransport& transport);

} // namespace UpdateCheck
