/*
 * Runs a sign-in, a token refresh, plain requests and log uploads against a local fake service,
 * then reads the log file back and checks that the tokens and the e-mail address are absent. Each
 * test also checks that lines about the failures are present, so an empty log cannot pass. The
 * tests share process-wide state: the logging service with its file, the trusted certificates and
 * the shared clock. Each test therefore installs its own clock before building the services and
 * removes it at the end.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QCoro/QCoroTask>

#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/TlsTrust.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"
#include "support/FakeTelemetryPeer.h"

using namespace std::chrono_literals;

namespace {

// Flushes first so that the read sees what was logged up to this call. A file that cannot be
// opened gives an empty string, which as a start mark means position 0. The path is dereferenced
// unchecked, so file logging must be on.
QString logFileText()
{
    LoggingService::shared().flush();
    QFile file(*LoggingService::shared().logFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Turns the event loop in slices of up to 20 ms until the condition holds. The limit is 20 s of
// real time, since the test clock does not move by itself. The last check counts a condition that
// came true in the final slice.
template <typename Condition>
bool spinUntil(Condition condition)
{
    QDeadlineTimer limit(20'000);
    while (!condition() && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A browser sign-in through the account service, then a refused token
// refresh and a refused log upload: the log file names none of the tokens
// nor the e-mail address of the account.
TEST(LogFileSecrets, SignInAndRefusedRefreshLeaveNoSecretInTheLogFile)
{
    TestClock clock;
    Clock::setShared(&clock);
    FakeService service;
    ASSERT_TRUE(service.start());
    FakeAuthPeer peer(service);
    FakeTelemetryPeer::install(service);
    // Must come before the first request, or the TLS connection to the fake service would be
    // refused.
    installTrustedCertificatesFromFile(service.caFilePath());

    auto storage = std::make_shared<InMemoryTokenStorage>();
    auto auth = std::make_unique<AuthService>(storage,
        AuthService::Config {peer.authBaseURL(), peer.apiBaseURL(), QStringLiteral("murmelo"), FakeAuthPeer::redirectUri,
            FakeAuthPeer::clientId});
    QNetworkAccessManager browser;
    // Stands in for the browser: the peer's sign-in page redirects to the callback.
    auth->setBrowserOpener([&browser](QUrl url) -> QCoro::Task<WebBrowserOpener::Verdict> {
        QNetworkRequest request(url);
        // Qt would otherwise follow the redirect itself, and the Location header with the callback
        // URL could not be read from this reply.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
            reply->deleteLater();
            // The header holds an already percent-encoded URL; fromEncoded() takes it as such.
            NotificationCenter::shared().post(NotificationNames::authCallback,
                {{QStringLiteral("url"), QUrl::fromEncoded(reply->rawHeader("Location"))}});
        });
        // Returns before the page has answered. The callback is posted later from the event loop,
        // so the login can finish only while spinUntil() keeps that loop turning.
        co_return WebBrowserOpener::Verdict::opened;
    });

    // Start mark in UTF-16 units, the same unit mid() uses below, so that lines from earlier in
    // the process are not searched.
    const qsizetype logStart = logFileText().size();
    auto login = auth->startLogin();
    ASSERT_TRUE(spinUntil([&] { return login.isReady() && auth->isAuthenticated() && !auth->isLoading(); }));
    ASSERT_TRUE(auth->currentUser());
    const QString email = *peer.signInAccount.email;
    const QString accessToken = storage->accessToken().value_or(QString());
    const QString refreshToken = storage->refreshToken().value_or(QString());
    // contains() is true for an empty string, so a missing token would fail the secret check at
    // the end for the wrong reason.
    ASSERT_FALSE(accessToken.isEmpty());
    ASSERT_FALSE(refreshToken.isEmpty());

    // The refusal repeats the refresh token in its body, so logging the answer's body would be
    // caught as well. It is set after the sign-in, which must succeed first.
    service.route("POST", FakeAuthPeer::apiPrefix + QStringLiteral("/oauth/token"),
        FakeAnswer::json(400, QJsonObject {{QStringLiteral("error"), QStringLiteral("invalid_grant")},
            {QStringLiteral("refresh_token"), refreshToken}}));
    bool refused = false;
    // The coroutine reads its captures through this lambda object, so the lambda needs a name and
    // must outlive the task; a temporary would leave the references dangling.
    auto refresh = [&]() -> QCoro::Task<void> {
        try {
            co_await auth->refreshAccessToken();
        } catch (...) {
            refused = true;
        }
    };
    auto refreshing = refresh();
    ASSERT_TRUE(spinUntil([&] { return refreshing.isReady(); }));
    EXPECT_TRUE(refused);

    LogUploader uploader(storage, LogUploader::Config {peer.apiBaseURL()});
    service.route("POST", FakeTelemetryPeer::logsPath, FakeAnswer::json(500, QJsonObject {}));
    auto upload = uploader.uploadCurrentLog(std::nullopt, std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return upload.isReady(); }));

    const QString log = logFileText().mid(logStart);
    EXPECT_TRUE(log.contains(QStringLiteral("[Auth]")));
    EXPECT_TRUE(log.contains(QStringLiteral("Log upload failed with status 500")));
    for (const QString& secret : {accessToken, refreshToken, email})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();

    // The opener held by auth refers to browser, which is declared later and would be destroyed
    // first. Resetting auth here, then turning the loop, lets leftover work end while browser,
    // peer and clock still exist.
    auth.reset();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    Clock::setShared(nullptr);
}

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
    // The exchange now carries the address twice, in the query and in the JSON body.
    exchange.query.addQueryItem(QStringLiteral("email"), email);
    EXPECT_EQ(QCoro::waitFor(transport.send(exchange)).statusCode, 500);
    HttpRequest profile = HttpRequest::make("GET", QStringLiteral("/users/me"));
    profile.query.addQueryItem(QStringLiteral("token"), accessToken);
    // A dropped connection comes back as a result without an answer, not as an exception.
    EXPECT_FALSE(QCoro::waitFor(transport.send(profile)).hasAnswer());

    // A log upload refused with 401 and a failed one.
    auto tokens = std::make_shared<InMemoryTokenStorage>();
    tokens->setAccessToken(accessToken);
    tokens->setRefreshToken(refreshToken);
    LogUploader uploader(tokens, LogUploader::Config {service.baseUrl() + QStringLiteral("/api/v1")});
    // The first upload request meets the 401 and a later one the 503, whose status is looked for
    // in the log below.
    service.route("POST", FakeTelemetryPeer::logsPath,
        QList<FakeAnswer> {FakeAnswer::json(401, QJsonObject {}), FakeAnswer::json(503, QJsonObject {})});
    // The address is passed as the run id, so it travels inside the upload's body.
    EXPECT_FALSE(QCoro::waitFor(uploader.uploadCurrentLog(email, std::nullopt, true)));
    EXPECT_FALSE(QCoro::waitFor(uploader.uploadCurrentLog(std::nullopt, std::nullopt, true)));

    LoggingService::shared().flush();
    QFile file(*LoggingService::shared().logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Reads the whole file without a start mark, so nothing earlier in the process may log these
    // three literals.
    const QString log = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(log.contains(QStringLiteral("/api/v1/users/me"))); // the failure was logged
    EXPECT_TRUE(log.contains(QStringLiteral("Log upload failed with status 503")));
    for (const QString& secret : {accessToken, refreshToken, email})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
    Clock::setShared(nullptr);
}

} // namespace
