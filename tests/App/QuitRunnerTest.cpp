#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <csignal>
#include <stdexcept>

#include "App/QuitRunner.h"
#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Platform/Keychain/InMemoryKeychain.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Network/TlsTrust.h"

#include "Services/Auth/AuthTestSupport.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace std::chrono_literals;

namespace {

class QuitRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    void TearDown() override { Clock::setShared(nullptr); }

    // A job that takes duration on the clock and records its end.
    QuitRunner::Job sleeper(std::chrono::milliseconds duration, int& ended)
    {
        return [duration, &ended]() -> QCoro::Task<void> {
            co_await sleepFor(duration);
            ++ended;
        };
    }

    TestClock clock;
};

TEST_F(QuitRunnerTest, EndsAsSoonAsEveryJobHasEnded)
{
    QuitRunner runner;
    int ended = 0;
    runner.addJob(sleeper(100ms, ended));
    runner.addJob(sleeper(400ms, ended));
    runner.addJob([]() -> QCoro::Task<void> {
        throw std::runtime_error("failed");
        co_return;
    });
    TaskHandle run = TaskHandle::start([&](CancellationToken) { return runner.run(); });
    EXPECT_FALSE(run.isFinished());
    clock.advance(100ms);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(run.isFinished());
    clock.advance(300ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(run.isFinished()); // long before the bound
}

TEST_F(QuitRunnerTest, EndsAtTheBoundWhenAJobHangs)
{
    QuitRunner runner;
    AsyncEvent never;
    int ended = 0;
    runner.addJob([never]() -> QCoro::Task<void> { co_await never; });
    runner.addJob(sleeper(10ms, ended));
    TaskHandle run = TaskHandle::start([&](CancellationToken) { return runner.run(); });
    clock.advance(QuitRunner::defaultBound - 1ms);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(run.isFinished());
    clock.advance(1ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(run.isFinished());
    never.set(); // the hung job may end later without harm
    QCoreApplication::processEvents();
}

TEST_F(QuitRunnerTest, QuitWaitsForTheJobsWhileTheEventLoopRuns)
{
    QuitRunner runner;
    int ended = 0;
    runner.addJob(sleeper(1s, ended));
    runner.interceptQuit(*QCoreApplication::instance());

    std::optional<int> endedAtQuit;
    QObject context;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { endedAtQuit = ended; });
    QTimer::singleShot(0, &context, [] { QCoreApplication::quit(); });
    QTimer::singleShot(0, &context, [&] {
        EXPECT_TRUE(runner.isQuitting());
        QCoreApplication::quit(); // a second request while the jobs run changes nothing
        clock.advance(1s);
    });
    QCoreApplication::exec();
    EXPECT_EQ(endedAtQuit, 1);
}

// A signal to end (log-out, shutdown, a service manager's stop) runs the same
// quit: the jobs end before the application does.
TEST_F(QuitRunnerTest, TerminationSignalsQuitThroughTheJobs)
{
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        QuitRunner runner;
        int ended = 0;
        runner.addJob(sleeper(1s, ended));
        runner.interceptQuit(*QCoreApplication::instance());
        ASSERT_TRUE(runner.quitOnTerminationSignals());

        std::optional<int> endedAtQuit;
        QObject context;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { endedAtQuit = ended; });
        QTimer::singleShot(0, &context, [number] { ::raise(number); });
        // Once the quit has started, the job's time passes; a signal that
        // never arrives ends the loop by a plain quit after a bounded wait.
        int turns = 0;
        QTimer turn;
        QObject::connect(&turn, &QTimer::timeout, &context, [&] {
            if (runner.isQuitting()) {
                clock.advance(1s);
            } else if (++turns == 5000) {
                ADD_FAILURE() << "signal " << number << " did not start the quit";
                QCoreApplication::quit();
            }
        });
        turn.start(0);
        QCoreApplication::exec();
        EXPECT_EQ(endedAtQuit, 1) << number;
    }
}

// A quit while a token request is in flight: the quit's jobs, as the program
// runs them, wait for the answer within the quit's bound, so that the tokens it
// rotates or creates reach the keychain and the next launch presents them. An
// answer later than the bound does not hold the quit up.
class QuitWithATokenRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
    }
    void TearDown() override
    {
        KeychainTokenStorage::setSharedKeychain(nullptr);
        Clock::setShared(nullptr);
    }

    AuthService::Config config() const
    {
        return AuthService::Config { peer.authBaseURL(), peer.apiBaseURL(), "murmelo", FakeAuthPeer::redirectUri,
                                     FakeAuthPeer::clientId };
    }

    // A launch: the keychain's items are read into the cache afresh.
    void launch()
    {
        KeychainTokenStorage::setSharedKeychain(keychain);
        runToCompletion(KeychainTokenStorage::loadShared());
    }

    // Stands in for the browser: asks the peer's sign-in page and hands its
    // redirect back as the URL-scheme callback would.
    QCoro::Task<WebBrowserOpener::Verdict> openThroughPeer(QUrl url)
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply]() {
            reply->deleteLater();
            const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
            NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", location } });
        });
        co_return WebBrowserOpener::Verdict::opened;
    }

    TestClock clock;
    FakeService service;
    FakeAuthPeer peer { service };
    QNetworkAccessManager browser;
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
};

TEST_F(QuitWithATokenRequestTest, TheQuitStoresAnAnswerWithinItsBoundAndGoesOnAtIt)
{
    enum class Request { renewal, codeExchange, anonymousSession };
    enum class Road { ctrlQ, sigterm };
    const struct Row {
        const char* name;
        Request request;
        Road road;
        bool answersWithinBound;
    } rows[] = {
        { "renewal answered within the bound", Request::renewal, Road::ctrlQ, true },
        { "renewal answered within the bound, SIGTERM", Request::renewal, Road::sigterm, true },
        { "renewal answered after the bound", Request::renewal, Road::ctrlQ, false },
        { "code exchange answered within the bound", Request::codeExchange, Road::sigterm, true },
        { "code exchange answered after the bound", Request::codeExchange, Road::ctrlQ, false },
        { "new anonymous session answered within the bound", Request::anonymousSession, Road::ctrlQ, true },
        { "new anonymous session answered after the bound", Request::anonymousSession, Road::sigterm, false },
    };
    const FakeAuthPeer::Account account { "user-q", QString("q@example.org"), std::nullopt, false };
    const auto storedRefreshToken = [&] { return keychain->items.value(KeychainTokenStorage::refreshTokenKey); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        keychain->items.clear();
        launch();
        auto storage = std::make_shared<KeychainTokenStorage>();
        // The next launch finds the access token expired and renews it.
        peer.accessTokenLifetime = 0;
        const auto gate = std::make_shared<FakeGate>();

        // The request goes out and the service holds its answer back.
        auto auth = std::make_unique<AuthService>(storage, config());
        std::optional<QCoro::Task<void>> caller;
        std::optional<QString> expectedUser;
        const int tokenRequests = service.requestCount("POST", FakeAuthPeer::apiPrefix + "/oauth/token");
        const int anonymousRequests = service.requestCount("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous");
        switch (row.request) {
        case Request::renewal: {
            const FakeAuthPeer::Session session = peer.issueSession(account);
            storage->setAccessToken(session.accessToken);
            storage->setRefreshToken(session.refreshToken);
            storage->setAccessTokenExpiresAt(clock.wallNow().addSecs(-1));
            runToCompletion(KeychainTokenStorage::flushPendingWrites());
            peer.tokenGate = gate;
            // Its caller (the recording start) gives up its wait as the quit stops it.
            const CancellationToken giveUp;
            caller.emplace(auth->refreshAccessToken(giveUp));
            giveUp.cancel();
            expectedUser = account.userId;
            break;
        }
        case Request::codeExchange:
            peer.tokenGate = gate;
            auth->setBrowserOpener([this](QUrl url) { return openThroughPeer(url); });
            caller.emplace(auth->startLogin());
            expectedUser = peer.signInAccount.userId;
            break;
        case Request::anonymousSession:
            peer.anonymousGate = gate;
            caller.emplace(auth->createAnonymousSession());
            break;
        }
        ASSERT_TRUE(spinUntil([&] {
            return service.requestCount("POST", FakeAuthPeer::apiPrefix + "/oauth/token") > tokenRequests
                || service.requestCount("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous") > anonymousRequests;
        }));
        ASSERT_EQ(AuthService::tokenRequestsInFlight(), 1);
        const QByteArray refreshTokenBefore = storedRefreshToken();

        // The quit, as the program sets it up.
        QuitRunner runner;
        runner.addJob(QuitRunner::storedTokensJob());
        runner.interceptQuit(*QCoreApplication::instance());
        ASSERT_TRUE(runner.quitOnTerminationSignals());
        std::optional<Clock::TimePoint> quitStarted;
        std::optional<std::chrono::milliseconds> quitTook;
        QByteArray refreshTokenAtQuit;
        QObject context;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] {
            if (quitStarted)
                quitTook = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - *quitStarted);
            refreshTokenAtQuit = storedRefreshToken();
        });
        if (row.road == Road::sigterm)
            QTimer::singleShot(0, &context, [] { ::raise(SIGTERM); });
        else
            QTimer::singleShot(0, &context, [] { QuitRunner::quitAskingFirst(); });
        const auto answerAt = 1s;
        int turns = 0;
        QTimer turn;
        QObject::connect(&turn, &QTimer::timeout, &context, [&] {
            ++turns;
            if (!quitStarted) {
                if (runner.isQuitting()) {
                    quitStarted = clock.now();
                    turns = 0;
                    if (row.answersWithinBound) {
                        clock.advance(answerAt);
                        gate->open();
                    } else {
                        clock.advance(QuitRunner::defaultBound - 1ms);
                    }
                } else if (turns == 5000) {
                    ADD_FAILURE() << "the quit did not start";
                    QCoreApplication::quit();
                }
                return;
            }
            // Without the answer the quit waits up to its bound, and no longer.
            if (!row.answersWithinBound && turns == 50)
                clock.advance(1ms);
            if (turns == 5000) {
                ADD_FAILURE() << "the quit did not end";
                clock.advance(QuitRunner::defaultBound);
            }
        });
        turn.start(0);
        QCoreApplication::exec();
        turn.stop();

        ASSERT_TRUE(quitTook);
        if (row.answersWithinBound) {
            // The quit ended once the answer was in the keychain.
            EXPECT_EQ(*quitTook, answerAt);
            EXPECT_NE(refreshTokenAtQuit, refreshTokenBefore);
            EXPECT_FALSE(refreshTokenAtQuit.isEmpty());
        } else {
            EXPECT_EQ(*quitTook, QuitRunner::defaultBound);
            EXPECT_EQ(refreshTokenAtQuit, refreshTokenBefore);
        }

        // What is left of this process ends: the answer, the caller, the service.
        gate->open();
        ASSERT_TRUE(spinUntil([] { return AuthService::tokenRequestsInFlight() == 0; }));
        try {
            runToCompletion(std::move(*caller));
        } catch (...) {
        }
        auth.reset();
        peer.tokenGate.reset();
        peer.anonymousGate.reset();
        if (!row.answersWithinBound)
            continue;

        // The next launch presents the refresh token the answer brought, and the
        // service takes it.
        const int revoked = peer.revokedFamilies();
        launch();
        clock.advance(1s);
        auto nextStorage = std::make_shared<KeychainTokenStorage>();
        EXPECT_EQ(nextStorage->refreshToken(), QString::fromUtf8(refreshTokenAtQuit));
        AuthService next(nextStorage, config());
        runToCompletion(next.checkExistingSession());
        EXPECT_TRUE(next.isAuthenticated());
        EXPECT_EQ(peer.revokedFamilies(), revoked);
        ASSERT_TRUE(next.currentUser());
        if (expectedUser) {
            EXPECT_EQ(next.currentUser()->id, *expectedUser);
        }
        EXPECT_EQ(peer.refreshRequests(QString::fromUtf8(refreshTokenAtQuit)), 1);
        runToCompletion(KeychainTokenStorage::flushPendingWrites());
    }
    peer.accessTokenLifetime = 3600;
}

} // namespace
