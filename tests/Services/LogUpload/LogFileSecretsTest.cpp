#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>

#include <QCoro/QCoroTask>

#include "Async/Clock.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/TlsTrust.h"
#include "support/FakeService.h"
#include "support/FakeTelemetryPeer.h"

using namespace std::chrono_literals;

namespace {

// The log file is uploaded: what the session's requests leave in it must not
// hold the tokens or the e-mail address they carried.
TEST(LogFileSecrets, FailingRequestsAndUploadsLeaveNoSecretInTheLogFile)
{
    const QString accessToken = QStringLiteral("at-9f8e7d6c5b4a");
    const QString refreshToken = QStringLiteral("rt-0a1b2c3d4e5f");
    const QString email = QStringLiteral("grace.hopper@example.org");

    TestClock clock;
    Clock::setShared(&clock);
    FakeService service;
    ASSERT_TRUE(service.start());
    FakeTelemetryPeer::install(service);
    installTrustedCertificatesFromFile(service.caFilePath());

    // A refused token exchange, then a request whose connection drops, each
    // carrying the secrets in the header, the query and the body.
    service.route("POST", QStringLiteral("/api/v1/oauth/token"), FakeAnswer::json(500, QJsonObject {}));
    service.route("GET", QStringLiteral("/api/v1/users/me"), FakeAnswer::dropped());
    HttpTransport transport(QUrl(service.baseUrl() + QStringLiteral("/api/v1")), [&] { return accessToken; });
    HttpRequest exchange = HttpRequest::make("POST", QStringLiteral("/oauth/token"))
                               .withJson(QJsonObject {{QStringLiteral("refresh_token"), refreshToken},
                                   {QStringLiteral("email"), email}});
    exchange.query.addQueryItem(QStringLiteral("email"), email);
    EXPECT_EQ(QCoro::waitFor(transport.send(exchange)).statusCode, 500);
    HttpRequest profile = HttpRequest::make("GET", QStringLiteral("/users/me"));
    profile.query.addQueryItem(QStringLiteral("token"), accessToken);
    EXPECT_FALSE(QCoro::waitFor(transport.send(profile)).hasAnswer());

    // A log upload refused with 401 and a failed one.
    auto tokens = std::make_shared<InMemoryTokenStorage>();
    tokens->setAccessToken(accessToken);
    tokens->setRefreshToken(refreshToken);
    LogUploader uploader(tokens, LogUploader::Config {service.baseUrl() + QStringLiteral("/api/v1")});
    service.route("POST", FakeTelemetryPeer::logsPath,
        QList<FakeAnswer> {FakeAnswer::json(401, QJsonObject {}), FakeAnswer::json(503, QJsonObject {})});
    EXPECT_FALSE(QCoro::waitFor(uploader.uploadCurrentLog(email, std::nullopt, true)));
    EXPECT_FALSE(QCoro::waitFor(uploader.uploadCurrentLog(std::nullopt, std::nullopt, true)));

    LoggingService::shared().flush();
    QFile file(*LoggingService::shared().logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(log.contains(QStringLiteral("/api/v1/users/me"))); // the failure was logged
    EXPECT_TRUE(log.contains(QStringLiteral("Log upload failed with status 503")));
    for (const QString& secret : {accessToken, refreshToken, email})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
    Clock::setShared(nullptr);
}

} // namespace
