#pragma once

#include <QString>

class FakeService;

// The application endpoints of the test peer under /api/v1, asked without
// credentials: "/app/check-update" answers that latestVersion is out (with
// two release notes) unless the client already runs it, and "/app/version"
// answers "server_version". Tests script other answers with route().
namespace FakeAppPeer {

inline const QString checkUpdatePath = QStringLiteral("/api/v1/app/check-update");
inline const QString versionPath = QStringLiteral("/api/v1/app/version");
inline const QString latestVersion = QStringLiteral("9.9.0");
inline const QString serverVersion = QStringLiteral("1.4.2");

void install(FakeService& service);

} // namespace FakeAppPeer
