/*
 * Drives `AuthService` against a fake HTTP peer, with a clock moved by hand and tokens kept in
 * memory. A test seeds the storage or creates a session, runs the service's coroutines by spinning
 * the event loop, and then compares three places: the service's own state, the storage, and the
 * requests the peer received. Gates hold back single answers, which lets a test decide whether a
 * sign-in, sign-out or cancellation comes before or after them. The clock and the notification
 * center are shared by the whole process, so the fixture installs its parts before a test and
 * takes them out afterwards.
 */
#include "AuthTestSupport.h"

#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"

#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthService.h"
#include "Platform/Keychain/InMemoryKeychain.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Auth/SyncDeactivation.h"
#include "Services/Network/TlsTrust.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Writes down whom the service hands to sync. A call without a user is kept as "no-user", so that
// it can be told from no call at all.
struct RecordingSyncDeactivation : SyncDeactivation {
    void deactivate(const std::optional<QString>& userId) override { calls.append(userId.value_or("no-user")); }
    QStringList calls;
};

class AuthServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock goes in before any service is built, because token expiry and the sign-in
        // timeout are measured against it.
        Clock::setShared(&clock);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // The peer's certificate comes from its own authority, which must be trusted before the
        // first request or the connections would fail.
        installTrustedCertificatesFromFile(service.caFilePath());
        makeService();
        // The token is kept because the center outlives this fixture: an observer left behind
        // would call into a destroyed object during a later test.
        userChanges = NotificationCenter::shared().observe(NotificationNames::authUserDidChange, nullptr,
                                                           [this](const Notification&) { ++userChangeCount; });
    }
    void TearDown() override
    {
        // The order matters. The observer goes first so that nothing counts during the shutdown,
        // then the service, which still points at `sync`. Spinning the loop runs deferred
        // deletions, such as those of browser replies, while the other members exist, and the
        // shared clock is given back last, after any work that could read it.
        NotificationCenter::shared().removeObserver(userChanges);
        auth.reset();
        spinEvents();
        Clock::setShared(nullptr);
    }

    // A new service over a new, empty storage.
    void makeService()
    {
        // Also called between the rows of a table to start each one without tokens or a device id.
        // The peer, its accounts, its request counts and `userChangeCount` carry on, so such tests
        // compare against a count taken beforehand.
        auth.reset();
        storage = std::make_shared<InMemoryTokenStorage>();
        auth = std::make_unique<AuthService>(storage, config());
        auth->setSyncDeactivation(&sync);
        auth->setBrowserOpener([this](QUrl url) -> QCoro::Task<WebBrowserOpener::Verdict> {
            // `openThroughPeer` returns true on both of its paths, so this opener reports the page
            // as opened. Tests that need another verdict install their own opener.
            co_return openThroughPeer(url) ? WebBrowserOpener::Verdict::opened : WebBrowserOpener::Verdict::failed;
        });
    }

    AuthService::Config config() const
    {
        return AuthService::Config { peer.authBaseURL(), peer.apiBaseURL(), "murmelo", FakeAuthPeer::redirectUri,
                                     FakeAuthPeer::clientId };
    }

    // Stands in for the browser: asks the peer's page and hands the redirect
    // back as the URL-scheme callback would.
    bool openThroughPeer(const QUrl& url)
    {
        openedURLs.append(url);
        // With callbacks off the address is still recorded, but the attempt stays pending, so a
        // test can post a callback of its own, let the time run out or cancel.
        if (!deliverCallbacks)
            return true;
        QNetworkRequest request(url);
        // The redirect leads to the app's own URL scheme, which the network stack cannot load. Its
        // `Location` header is what the app has to receive, so the redirect must not be followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply]() {
            reply->deleteLater();
            const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
            // Kept so that a test can play the same callback a second time.
            lastCallback = location;
            NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", location } });
        });
        return true;
    }

    // Runs a sign-in to its end, whether it succeeds or fails. `startLogin` finishes once the page
    // was handed to the opener; the code exchange starts later from the posted notification, so
    // the end is seen by `isLoading` turning false. Callers have to check `error` or
    // `isAuthenticated` themselves.
    void signInThroughBrowser()
    {
        runToCompletion(auth->startLogin());
        ASSERT_TRUE(spinUntil([&] { return !auth->isLoading(); }));
    }

    // Code exchanges and refreshes go to the same endpoint, so this counts both. Tests that do
    // both take the count beforehand and compare the difference.
    int tokenRequests() const { return service.requestCount("POST", FakeAuthPeer::apiPrefix + "/oauth/token"); }

    // Writes past the service, which learns of the session when it next checks or refreshes it.
    // Without a user the stored record is left as it was, not cleared.
    void storeSession(const FakeAuthPeer::Session& session, std::optional<QDateTime> expiresAt,
                      const std::optional<AuthUser>& user = std::nullopt)
    {
        storage->setAccessToken(session.accessToken);
        storage->setRefreshToken(session.refreshToken);
        storage->setAccessTokenExpiresAt(expiresAt);
        if (user)
            storage->setUserData(user->encode());
    }

    TestClock clock;
    FakeService service;
    // The peer is built on `service`, so it must be declared after it; members are constructed in
    // the order of their declaration.
    FakeAuthPeer peer { service };
    QNetworkAccessManager browser;
    std::shared_ptr<InMemoryTokenStorage> storage;
    std::unique_ptr<AuthService> auth;
    RecordingSyncDeactivation sync;
    NotificationCenter::Token userChanges = 0;
    int userChangeCount = 0;
    bool deliverCallbacks = true;
    QList<QUrl> openedURLs;
    QUrl lastCallback;
};

TEST_F(AuthServiceTest, AnonymousSessionStoresTheAccountAndKeepsTheDevice)
{
    runToCompletion(auth->createAnonymousSession());
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(auth->isNewUser());
    ASSERT_TRUE(auth->currentUser());
    EXPECT_TRUE(auth->currentUser()->isAnonymous);
    EXPECT_EQ(userChangeCount, 1);
    EXPECT_TRUE(peer.isAccessTokenValid(*storage->accessToken()));
    // An exact comparison works because the test clock stands still between calls to `advance`.
    EXPECT_EQ(storage->accessTokenExpiresAt(), clock.wallNow().addSecs(3600));
    EXPECT_EQ(AuthUser::decode(*storage->userData()), *auth->currentUser());

    const auto requests = service.requests("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous");
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject body = requests[0].json().object();
    EXPECT_EQ(body.value("device_id").toString(), *storage->deviceId());
    EXPECT_EQ(body.value("platform").toString(), "macos");
    EXPECT_TRUE(body.value("os_version").toString().startsWith("Linux "));
    EXPECT_EQ(body.value("device_fingerprint").toString().size(), 64);
    EXPECT_TRUE(requests[0].header("Authorization").isEmpty());

    // The same device comes back to the same account.
    const QString firstUser = auth->currentUser()->id;
    // The device id stored by the first call is sent again, which is how the peer finds the
    // account. The user change is still announced, though the id is the same: the notification
    // marks a new session, not a different user.
    runToCompletion(auth->createAnonymousSession());
    EXPECT_FALSE(auth->isNewUser());
    EXPECT_EQ(auth->currentUser()->id, firstUser);
    EXPECT_EQ(userChangeCount, 2);
}

TEST_F(AuthServiceTest, AnonymousSessionFailuresChangeNothing)
{
    struct Case {
        FakeAnswer answer;
        std::optional<AuthError> error; // nullopt: the decoder's or the transport's error
    };
    // Only a 200 with complete tokens counts: even a 201 is a failure. The first two rows give an
    // `AuthError` with the status, the third fails in the decoder and the last in the transport.
    const QList<Case> cases {
        { FakeAnswer::json(201, QJsonObject {}), AuthError::anonymousAuthFailed("Status 201") },
        { FakeAnswer::json(500, QJsonObject {}), AuthError::anonymousAuthFailed("Status 500") },
        { FakeAnswer::json(200, QJsonObject { { "user_id", "u" } }), std::nullopt },
        { FakeAnswer::dropped(), std::nullopt },
    };
    storage->setDeviceId(QString("stored-device"));
    for (const auto& c : cases) {
        service.route("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous", c.answer);
        const int before = service.requestCount("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous");
        try {
            runToCompletion(auth->createAnonymousSession());
            ADD_FAILURE() << "expected a failure";
        } catch (const AuthError& error) {
            ASSERT_TRUE(c.error);
            EXPECT_EQ(error, *c.error);
            // The text says "Status 500", but this kind of error does not offer it as a status, so
            // callers cannot take it for a refused session.
            EXPECT_FALSE(error.httpStatusCode());
        } catch (const AuthDecodingError&) {
            EXPECT_FALSE(c.error);
        } catch (const AuthTransportError&) {
            EXPECT_FALSE(c.error);
        }
        // (Qt's HTTP stack resends a request whose connection dropped before any answer.)
        if (!c.answer.drop) {
            EXPECT_EQ(service.requestCount("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous"), before + 1);
        }
    }
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(storage->accessToken());
    EXPECT_EQ(userChangeCount, 0);
    const auto requests = service.requests("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous");
    // At least four, not exactly four, because the dropped request may have been sent twice.
    ASSERT_GE(requests.size(), 4);
    EXPECT_EQ(requests[0].json().object().value("device_id").toString(), "stored-device");
}

TEST_F(AuthServiceTest, RestoreUsesAValidTokenAndSendsTheDeviceInfo)
{
    const FakeAuthPeer::Account account { "u-1", std::nullopt, std::nullopt, true };
    // The token expires at this very moment and still counts as valid, so no refresh follows. The
    // next test sets the expiry one second back and gets one.
    storeSession(peer.issueSession(account), clock.wallNow(), AuthUser { "u-1", std::nullopt, std::nullopt, true });
    storage->setDeviceId(QString("device-9"));

    runToCompletion(auth->checkExistingSession());
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(auth->currentUser()->id, "u-1");
    EXPECT_EQ(tokenRequests(), 0);
    // The device info goes out in a task of its own, which the restore does not wait for. The test
    // has to wait for it before it looks at the request.
    const auto deviceInfoTask = auth->deviceInfoTask();
    ASSERT_TRUE(deviceInfoTask);
    runToCompletion(deviceInfoTask->finished());
    const auto patches = service.requests("PATCH", FakeAuthPeer::apiPrefix + "/users/me/device");
    ASSERT_EQ(patches.size(), 1);
    EXPECT_EQ(patches[0].header("Authorization"), "Bearer " + storage->accessToken()->toUtf8());
    EXPECT_EQ(patches[0].json().object().value("device_id").toString(), "device-9");
    EXPECT_EQ(userChangeCount, 0);
}

TEST_F(AuthServiceTest, RestoreWithAnExpiredTokenRefreshesIt)
{
    const auto session = peer.issueSession({ "u-2", QString("x@example.org"), std::nullopt, false });
    storeSession(session, clock.wallNow().addSecs(-1));

    runToCompletion(auth->checkExistingSession());
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(tokenRequests(), 1);
    EXPECT_NE(storage->refreshToken(), session.refreshToken); // rotated
    EXPECT_TRUE(peer.isAccessTokenValid(*storage->accessToken()));
    EXPECT_EQ(storage->accessTokenExpiresAt(), clock.wallNow().addSecs(3600));
    // No user record was stored, so this id can only have come from the answer to the refresh.
    EXPECT_EQ(auth->currentUser()->id, "u-2");
    EXPECT_FALSE(storage->userData()); // a refresh does not write the user record
    EXPECT_FALSE(auth->deviceInfoTask());
    EXPECT_EQ(userChangeCount, 0);
}

TEST_F(AuthServiceTest, RestoreClearsTheSessionOnlyWhenTheRefreshIsRefused)
{
    struct Case {
        const char* name;
        std::optional<FakeAnswer> answer; // nullopt: the peer's own answer to an unknown token
        bool cleared;
    };
    // The rule is that a 401 or 403 ends the session, while a server fault, a lost connection or
    // an unreadable answer keeps the tokens for a later try. Otherwise a short outage would sign
    // the user out.
    const QList<Case> cases {
        { "unknown refresh token", std::nullopt, true },
        { "403", FakeAnswer::json(403, QJsonObject {}), true },
        { "500", FakeAnswer::json(500, QJsonObject {}), false },
        { "unreachable", FakeAnswer::dropped(), false },
        { "200 without tokens", FakeAnswer::json(200, QJsonObject { { "user_id", "u" } }), false },
    };
    for (const auto& c : cases) {
        // A route set here stays for the rows after it. The row without an answer needs the peer's
        // own route and therefore has to come first.
        if (c.answer)
            service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token", *c.answer);
        auto local = std::make_shared<InMemoryTokenStorage>();
        local->setAccessToken(QString("old-access"));
        local->setRefreshToken(QString("old-refresh"));
        local->setAccessTokenExpiresAt(clock.wallNow().addSecs(-60));
        local->setDeviceId(QString("device"));
        AuthService restoring(local, config());
        runToCompletion(restoring.checkExistingSession());
        EXPECT_FALSE(restoring.isAuthenticated()) << c.name;
        EXPECT_EQ(!local->accessToken().has_value(), c.cleared) << c.name;
        EXPECT_EQ(!local->refreshToken().has_value(), c.cleared) << c.name;
        // The device id survives even a cleared session, so a later anonymous session can find its
        // account again.
        EXPECT_EQ(local->deviceId(), "device") << c.name;
    }
    // Without a refresh token nothing is sent and the session is cleared.
    const int sent = tokenRequests();
    auto bare = std::make_shared<InMemoryTokenStorage>();
    bare->setAccessToken(QString("a"));
    bare->setAccessTokenExpiresAt(clock.wallNow().addSecs(-60));
    AuthService restoring(bare, config());
    runToCompletion(restoring.checkExistingSession());
    EXPECT_FALSE(bare->accessToken());
    EXPECT_EQ(tokenRequests(), sent);
}

TEST_F(AuthServiceTest, ConcurrentRefreshesShareOneRequest)
{
    const auto session = peer.issueSession({ "u-3", std::nullopt, std::nullopt, true });
    storeSession(session, clock.wallNow().addSecs(-1));
    // A second, short-lived instance over the same storage, as the recording start uses.
    AuthService other(storage, config());

    // All three are started before any is awaited, so the later two find the first one's request
    // in flight. The peer replaces the refresh token with each use and treats a second use as
    // theft, so a second request would end the session instead of just being wasteful.
    auto first = auth->refreshAccessToken();
    auto second = other.refreshAccessToken();
    auto third = auth->refreshAccessToken();
    runToCompletion(std::move(first));
    runToCompletion(std::move(second));
    runToCompletion(std::move(third));
    EXPECT_EQ(tokenRequests(), 1);
    EXPECT_EQ(peer.revokedFamilies(), 0);
    EXPECT_TRUE(peer.isAccessTokenValid(*storage->accessToken()));
    // The request was sent by `auth`, yet the instance that joined it has the user as well.
    EXPECT_EQ(other.currentUser()->id, "u-3");

    // The peer detects a rotated token coming back and ends the session.
    storage->setRefreshToken(session.refreshToken);
    // With the old token back in the storage, the refresh repeats a value the peer has already
    // replaced. It answers 401 and revokes the whole family of tokens, which the count below
    // confirms.
    try {
        runToCompletion(auth->refreshAccessToken());
        ADD_FAILURE() << "reuse must be refused";
    } catch (const AuthError& error) {
        EXPECT_EQ(error, AuthError::tokenExchangeFailed("Status 401"));
        EXPECT_TRUE(error.requiresReauthentication());
    }
    EXPECT_EQ(peer.revokedFamilies(), 1);
}

TEST_F(AuthServiceTest, ConcurrentRefreshFailureReachesEveryCaller)
{
    storeSession({ "a", "not-known" }, std::nullopt);
    auto first = auth->refreshAccessToken();
    auto second = auth->refreshAccessToken();
    // The loop goes over pointers because a task can be moved but not copied. Each caller must get
    // the error itself, although one request served both.
    for (auto* task : { &first, &second }) {
        try {
            runToCompletion(std::move(*task));
            ADD_FAILURE() << "expected a refusal";
        } catch (const AuthError& error) {
            EXPECT_EQ(error.httpStatusCode(), 401);
        }
    }
    EXPECT_EQ(tokenRequests(), 1);
    EXPECT_EQ(storage->refreshToken(), "not-known"); // a failed refresh changes nothing
}

TEST_F(AuthServiceTest, RefreshesAreSharedOnlyOverTheSameStoredValues)
{
    // Two storages of their own: each refresh is sent, and each storage gets its tokens.
    const auto session = peer.issueSession({ "u-6", std::nullopt, std::nullopt, true });
    storeSession(session, clock.wallNow().addSecs(-1));
    const auto otherSession = peer.issueSession({ "u-7", std::nullopt, std::nullopt, true });
    auto otherStorage = std::make_shared<InMemoryTokenStorage>();
    otherStorage->setAccessToken(otherSession.accessToken);
    otherStorage->setRefreshToken(otherSession.refreshToken);
    AuthService other(otherStorage, config());
    // Both services have the same configuration, so what keeps these two refreshes apart is the
    // storage. Sharing them would leave one storage without its new tokens.
    auto first = auth->refreshAccessToken();
    auto second = other.refreshAccessToken();
    runToCompletion(std::move(first));
    runToCompletion(std::move(second));
    EXPECT_EQ(tokenRequests(), 2);
    EXPECT_NE(storage->accessToken(), session.accessToken);
    EXPECT_NE(otherStorage->accessToken(), otherSession.accessToken);
    EXPECT_TRUE(peer.isAccessTokenValid(*otherStorage->accessToken()));

    // Keychain storages all hold the same items: one refresh serves them all.
    KeychainTokenStorage::setSharedKeychain(std::make_shared<InMemoryKeychain>());
    // Two separate storage objects, but both read and write the one shared keychain. Sharing
    // therefore cannot depend on the object alone: two requests here would send the same refresh
    // token twice.
    auto keychainA = std::make_shared<KeychainTokenStorage>();
    auto keychainB = std::make_shared<KeychainTokenStorage>();
    const auto shared = peer.issueSession({ "u-8", std::nullopt, std::nullopt, true });
    keychainA->setAccessToken(shared.accessToken);
    keychainA->setRefreshToken(shared.refreshToken);
    AuthService onA(keychainA, config());
    AuthService onB(keychainB, config());
    auto third = onA.refreshAccessToken();
    auto fourth = onB.refreshAccessToken();
    runToCompletion(std::move(third));
    runToCompletion(std::move(fourth));
    // Two requests from the first part and one for both keychain services.
    EXPECT_EQ(tokenRequests(), 3);
    EXPECT_EQ(peer.revokedFamilies(), 0);
    EXPECT_TRUE(peer.isAccessTokenValid(*keychainB->accessToken()));
    // Queued writes have to be finished before the shared keychain is taken away, so that they
    // cannot run into a later test.
    runToCompletion(KeychainTokenStorage::flushPendingWrites());
    KeychainTokenStorage::setSharedKeychain(nullptr);
}

TEST_F(AuthServiceTest, ARefreshOutlivesTheServiceThatStartedIt)
{
    const auto session = peer.issueSession({ "u-9", std::nullopt, std::nullopt, true });
    storeSession(session, clock.wallNow().addSecs(-1));
    peer.tokenGate = std::make_shared<FakeGate>();
    auto owner = std::make_unique<AuthService>(storage, config());
    auto started = owner->refreshAccessToken();
    auto waiting = auth->refreshAccessToken(); // joins the flight the owner started
    // The request has to reach the peer before the owner is destroyed; otherwise the test might
    // cover a refresh that was never sent.
    ASSERT_TRUE(spinUntil([&] { return tokenRequests() == 1; }));

    // The service answers after the owner is gone: its tokens are stored and
    // every caller gets the outcome.
    owner.reset();
    // The answer comes while no owner exists. It can be stored only because the request does not
    // depend on the service that started it.
    peer.tokenGate->open();
    runToCompletion(std::move(started));
    runToCompletion(std::move(waiting));
    EXPECT_EQ(tokenRequests(), 1);
    EXPECT_NE(storage->refreshToken(), session.refreshToken);
    EXPECT_TRUE(peer.isAccessTokenValid(*storage->accessToken()));
    EXPECT_EQ(auth->currentUser()->id, "u-9");
}

// A caller that bounds its wait (the recording start at a stop or at its
// connect limit) gives up the wait, never the request: the service has taken
// the refresh token in and rotates it, so its answer must be kept.
TEST_F(AuthServiceTest, AGivenUpRefreshStoresItsAnswerAndLaterCallersJoinIt)
{
    const struct Case {
        const char* name;
        bool laterCaller; // another refresh arrives while the answer is still out
    } cases[] = {
        { "nobody waits any more", false },
        { "a later caller joins", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = peer.issueSession({ "u-11", std::nullopt, std::nullopt, true });
        storeSession(session, clock.wallNow().addSecs(-1));
        // A closed gate for this row: the peer takes the request and its token but holds the
        // answer until `open`.
        peer.tokenGate = std::make_shared<FakeGate>();
        const int requestsBefore = tokenRequests();
        // A short-lived instance, as the recording start uses.
        auto starter = std::make_unique<AuthService>(storage, config());
        const CancellationToken giveUp;
        auto givenUp = starter->refreshAccessToken(giveUp);
        // The cancellation must come after the request was received, since only then has the peer
        // used up the refresh token.
        ASSERT_TRUE(spinUntil([&] { return tokenRequests() == requestsBefore + 1; }));
        giveUp.cancel();
        // The caller that gave up gets a transport error at once, although the gate is still
        // closed and the request goes on without it.
        EXPECT_THROW(runToCompletion(std::move(givenUp)), AuthTransportError);
        starter.reset();

        std::optional<QCoro::Task<void>> later;
        if (c.laterCaller) {
            later.emplace(auth->refreshAccessToken());
            // Gives the later caller time to join the open request, or to show up as a second one
            // in the counts below.
            spinEvents();
        }
        peer.tokenGate->open();
        if (later)
            runToCompletion(std::move(*later));
        // In the first row nobody awaits the refresh, so its end can only be seen in the storage,
        // when the old refresh token has been replaced.
        ASSERT_TRUE(spinUntil([&] { return storage->refreshToken() != session.refreshToken; }));
        EXPECT_EQ(peer.refreshRequests(session.refreshToken), 1);
        EXPECT_EQ(tokenRequests(), requestsBefore + 1);
        EXPECT_EQ(peer.revokedFamilies(), 0);
        ASSERT_TRUE(storage->accessToken());
        EXPECT_TRUE(peer.isAccessTokenValid(*storage->accessToken()));
        // The stored refresh token is the one the service now expects.
        peer.tokenGate.reset();
        // A real refresh proves that the stored token is current: a stale one would be answered
        // with 401 and raise the count of revoked families.
        runToCompletion(auth->refreshAccessToken());
        EXPECT_EQ(peer.revokedFamilies(), 0);
        EXPECT_EQ(auth->currentUser()->id, "u-11");
    }
}

// What a session leaves in the storage and the service.
struct SessionSnapshot {
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    std::optional<QByteArray> userData;
    std::optional<AuthUser> currentUser;
    bool authenticated = false;
    // Compares all the fields, so a single changed token or record makes two snapshots differ.
    bool operator==(const SessionSnapshot&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it to print both snapshots
// when they differ. The user is shown by id alone.
void PrintTo(const SessionSnapshot& snapshot, std::ostream* out)
{
    const auto text = [](const std::optional<QString>& value) { return value ? value->toStdString() : "none"; };
    *out << "{access " << text(snapshot.accessToken) << ", refresh " << text(snapshot.refreshToken) << ", record "
         << (snapshot.userData ? snapshot.userData->toStdString() : "none") << ", user "
         << text(snapshot.currentUser ? std::optional<QString>(snapshot.currentUser->id) : std::nullopt)
         << (snapshot.authenticated ? ", signed in}" : ", signed out}");
}

// A token answer is stored only for the session that sent its request. A
// sign-in, an account switch, a new anonymous session and a sign-out each end
// every earlier request's right to write: the late answer of a renewal (one
// its caller gave up, or the service's own) or of an anonymous session asked
// for meanwhile is stored when it lands before the new session and dropped
// when it lands after it. Either way the new session is what stays: its
// tokens, its user record and its current user; a sign-in also outlasts an
// anonymous session that lands while its code is being exchanged.
TEST_F(AuthServiceTest, ALateTokenAnswerIsStoredOnlyForTheSessionThatSentIt)
{
    enum class Late { givenUpRenewal, serviceRefresh, anonymousSession };
    enum class NewSession { signIn, accountSwitch, signOut, anonymousSession };
    // Tells whether the held answer is released before the new session is stored or after it is
    // complete.
    enum class Order { answerFirst, sessionFirst };
    enum class Extra {
        none,
        // The new session renews its own token while the old answer is still out.
        newSessionRenews,
        // Another caller (the recording start's instance) joined the old renewal.
        joinedCaller,
    };
    struct Row {
        Late late;
        NewSession event;
        Order order;
        Extra extra = Extra::none;
    };
    // Every late request meets every new session in both orders, 3 × 4 × 2 = 24 rows, and the
    // extras add 3 × 3 = 9 more. The extras leave out the sign-out, which has no token to renew,
    // and use the order in which the old answer comes last.
    std::vector<Row> rows;
    for (const Late late : { Late::givenUpRenewal, Late::serviceRefresh, Late::anonymousSession })
        for (const NewSession event :
             { NewSession::signIn, NewSession::accountSwitch, NewSession::signOut, NewSession::anonymousSession })
            for (const Order order : { Order::answerFirst, Order::sessionFirst })
                rows.push_back({ late, event, order });
    for (const NewSession event : { NewSession::signIn, NewSession::accountSwitch, NewSession::anonymousSession }) {
        rows.push_back({ Late::givenUpRenewal, event, Order::sessionFirst, Extra::newSessionRenews });
        rows.push_back({ Late::serviceRefresh, event, Order::sessionFirst, Extra::newSessionRenews });
        rows.push_back({ Late::givenUpRenewal, event, Order::sessionFirst, Extra::joinedCaller });
    }
    const auto describe = [](const Row& row) {
        // The names are picked by the number of the enumerator, so each list must keep the order
        // of its enum.
        const char* late[] = { "given-up renewal", "service's own refresh", "anonymous session asked for" };
        const char* event[] = { "sign-in", "account switch", "sign-out", "new anonymous session" };
        const char* order[] = { "answer lands first", "new session first" };
        const char* extra[] = { "", ", the new session renews meanwhile", ", a caller joined the old renewal" };
        return std::string(late[int(row.late)]) + " / " + event[int(row.event)] + " / " + order[int(row.order)]
            + extra[int(row.extra)];
    };

    const FakeAuthPeer::Account accountA { "user-a", QString("a@example.org"), QString("Account A"), false };
    const FakeAuthPeer::Account accountB { "user-b", QString("b@example.org"), QString("Account B"), false };
    // The rows change which account the browser signs in to. This copy serves the sign-in rows and
    // is put back at the end.
    const FakeAuthPeer::Account browserAccount = peer.signInAccount;
    const QString anonymousPath = FakeAuthPeer::apiPrefix + "/auth/anonymous";

    // Captured by reference, so it reads whichever storage and service `makeService` has put in
    // place for the current row.
    const auto snapshot = [&] {
        return SessionSnapshot { storage->accessToken(), storage->refreshToken(), storage->userData(), auth->currentUser(),
                          auth->isAuthenticated() };
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row));
        makeService();
        deliverCallbacks = true;

        // The session the late request belongs to: the device's anonymous
        // account before a first sign-in, account A otherwise.
        if (row.event == NewSession::signIn) {
            runToCompletion(auth->createAnonymousSession());
        } else {
            // An expiry ten minutes ahead lets the check below restore the session without a
            // refresh, so the refresh token is still unused when the late request sends it.
            storeSession(peer.issueSession(accountA), clock.wallNow().addSecs(600),
                         AuthUser { accountA.userId, accountA.email, accountA.fullName, false });
            runToCompletion(auth->checkExistingSession());
            // Waits for the device info as well, so that no request from the setup is still
            // running when the late one is sent.
            runToCompletion(auth->deviceInfoTask()->finished());
        }
        peer.signInAccount = row.event == NewSession::accountSwitch ? accountB : browserAccount;
        ASSERT_TRUE(auth->currentUser());
        // Identifies the late renewal at the peer: a request carrying this token belongs to the
        // old session.
        const QString oldRefreshToken = *storage->refreshToken();
        const int revokedBefore = peer.revokedFamilies();

        // The late request, sent now and answered once lateGate opens.
        const auto lateGate = std::make_shared<FakeGate>();
        std::optional<QCoro::Task<void>> lateCaller;
        switch (row.late) {
        case Late::givenUpRenewal: {
            peer.tokenGate = lateGate;
            // This instance is gone at the end of the case, so the held request has neither a
            // waiting caller nor the service that sent it.
            auto starter = std::make_unique<AuthService>(storage, config());
            const CancellationToken giveUp;
            auto givenUp = starter->refreshAccessToken(giveUp);
            ASSERT_TRUE(spinUntil([&] { return peer.refreshRequests(oldRefreshToken) == 1; }));
            giveUp.cancel();
            EXPECT_THROW(runToCompletion(std::move(givenUp)), AuthTransportError);
            break;
        }
        case Late::serviceRefresh:
            peer.tokenGate = lateGate;
            // Sent by the service that will also run the new session, and its caller keeps
            // waiting. The task is kept to see later what that caller is told.
            lateCaller.emplace(auth->refreshAccessToken());
            ASSERT_TRUE(spinUntil([&] { return peer.refreshRequests(oldRefreshToken) == 1; }));
            break;
        case Late::anonymousSession: {
            const int sent = service.requestCount("POST", anonymousPath);
            peer.anonymousGate = lateGate;
            // Goes to another endpoint with its own gate, so it is recognized by the request count
            // rather than by a refresh token.
            lateCaller.emplace(auth->createAnonymousSession());
            ASSERT_TRUE(spinUntil([&] { return service.requestCount("POST", anonymousPath) == sent + 1; }));
            break;
        }
        }
        // The request already received goes on waiting for `lateGate`. Those sent from here on
        // must be answered at once, or the new session could not finish.
        peer.tokenGate.reset();
        peer.anonymousGate.reset();
        std::unique_ptr<AuthService> joiner;
        std::optional<QCoro::Task<void>> joined;
        if (row.extra == Extra::joinedCaller) {
            joiner = std::make_unique<AuthService>(storage, config());
            joined.emplace(joiner->refreshAccessToken());
            // Lets the joiner attach itself to the old renewal before the new session replaces the
            // stored tokens.
            spinEvents();
        }

        // The late answer lands; waits until it has been stored or dropped,
        // while the new session's own request (if any) is still out.
        const auto answerLate = [&](int stillInFlight) {
            lateGate->open();
            // The count covers the requests of all service instances, including the destroyed
            // starter. The caller passes 1 while the new session's own request is held back and 0
            // when the late answer is the last one out.
            return spinUntil([&] { return AuthService::tokenRequestsInFlight() == stillInFlight; });
        };

        const auto sessionGate = std::make_shared<FakeGate>();
        const bool answerFirst = row.order == Order::answerFirst;
        switch (row.event) {
        case NewSession::signIn:
        case NewSession::accountSwitch:
            if (answerFirst) {
                // The code exchange is sent, then the renewal's answer lands, then the exchange's.
                const int sent = tokenRequests();
                peer.tokenGate = sessionGate;
                runToCompletion(auth->startLogin());
                ASSERT_TRUE(spinUntil([&] { return tokenRequests() == sent + 1; }));
                // The exchange is now held by `sessionGate`; later requests, such as the final
                // refresh, must not be.
                peer.tokenGate.reset();
                // The exchange is the one request that stays open. The late answer is stored at
                // this point, and the exchange must then replace it.
                ASSERT_TRUE(answerLate(1));
                sessionGate->open();
                ASSERT_TRUE(spinUntil([&] { return !auth->isLoading(); }));
            } else {
                signInThroughBrowser();
            }
            EXPECT_FALSE(auth->error());
            break;
        case NewSession::signOut:
            if (answerFirst) {
                // A sign-out has no token request of its own to wait for, so the late answer is
                // stored first and then wiped by it.
                ASSERT_TRUE(answerLate(0));
            }
            runToCompletion(auth->logout());
            break;
        case NewSession::anonymousSession:
            if (answerFirst) {
                const int sent = service.requestCount("POST", anonymousPath);
                peer.anonymousGate = sessionGate;
                auto creating = auth->createAnonymousSession();
                ASSERT_TRUE(spinUntil([&] { return service.requestCount("POST", anonymousPath) == sent + 1; }));
                peer.anonymousGate.reset();
                ASSERT_TRUE(answerLate(1));
                sessionGate->open();
                // A late anonymous session began first: this one's answer is dropped.
                if (row.late == Late::anonymousSession) {
                    // Storing the late session ended the right of this one to write, since its
                    // request was sent before that. In this row the session that stays is
                    // therefore the late one, which is anonymous too and passes the checks below.
                    EXPECT_THROW(runToCompletion(std::move(creating)), AnonymousSessionDropped);
                } else {
                    EXPECT_NO_THROW(runToCompletion(std::move(creating)));
                }
            } else {
                runToCompletion(auth->createAnonymousSession());
            }
            break;
        }
        if (row.extra == Extra::newSessionRenews) {
            // Its own renewal is sent and stored while the old answer is still held back.
            const QString sessionRefreshToken = *storage->refreshToken();
            // With the old renewal still open, this call must send its own request with the new
            // token. Joining the old one would make it wait for an answer that belongs to another
            // session.
            runToCompletion(auth->refreshAccessToken());
            EXPECT_EQ(peer.refreshRequests(sessionRefreshToken), 1);
            EXPECT_NE(storage->refreshToken(), sessionRefreshToken);
        }
        // Taken when the new session is settled. In the rows where the session comes first, the
        // old answer is let in only after this, so any trace of it shows up as a difference.
        const SessionSnapshot newSession = snapshot();
        if (!answerFirst) {
            ASSERT_TRUE(answerLate(0));
        }

        // The late answer was stored only when it landed first. Its caller
        // learns that it was not: an anonymous session's caller that its
        // answer was dropped, also when a session begun since is active.
        if (lateCaller) {
            if (answerFirst) {
                EXPECT_NO_THROW(runToCompletion(std::move(*lateCaller)));
            } else if (row.late == Late::anonymousSession) {
                EXPECT_THROW(runToCompletion(std::move(*lateCaller)), AnonymousSessionDropped);
            } else {
                EXPECT_THROW(runToCompletion(std::move(*lateCaller)), AuthTransportError);
            }
        }
        // The joined caller shares the fate of the old renewal: it fails, and its instance does
        // not take over the old account's user.
        if (joined) {
            EXPECT_THROW(runToCompletion(std::move(*joined)), AuthTransportError);
            EXPECT_FALSE(joiner->currentUser());
        }
        EXPECT_EQ(snapshot(), newSession);

        // What stays is the new session.
        if (row.event == NewSession::signOut) {
            EXPECT_FALSE(newSession.authenticated || newSession.currentUser || newSession.accessToken
                         || newSession.refreshToken || newSession.userData);
            // The remaining checks need a stored token, and a sign-out leaves none.
            continue;
        }
        ASSERT_TRUE(newSession.authenticated && newSession.currentUser && newSession.accessToken);
        const QString userId = newSession.currentUser->id;
        switch (row.event) {
        case NewSession::signIn: EXPECT_EQ(userId.toStdString(), browserAccount.userId.toStdString()); break;
        case NewSession::accountSwitch: EXPECT_EQ(userId.toStdString(), accountB.userId.toStdString()); break;
        case NewSession::anonymousSession: EXPECT_TRUE(newSession.currentUser->isAnonymous); break;
        case NewSession::signOut: break;
        }
        // Asks the peer whose token this is. It would show a mixture that the storage alone
        // cannot, such as the old account's token next to the new account's record.
        EXPECT_EQ(peer.userIdForAccessToken(*newSession.accessToken).value_or("none").toStdString(),
                  userId.toStdString());
        ASSERT_TRUE(newSession.userData);
        EXPECT_EQ(AuthUser::decode(*newSession.userData).id.toStdString(), userId.toStdString());
        // The stored refresh token is the one the service expects of that account.
        runToCompletion(auth->refreshAccessToken());
        // Compared with the count at the start of the row, because the peer is shared by all rows.
        // A stale refresh token would have raised it.
        EXPECT_EQ(peer.revokedFamilies(), revokedBefore);
        EXPECT_EQ(auth->currentUser()->id.toStdString(), userId.toStdString());
    }
    peer.signInAccount = browserAccount;
}

TEST_F(AuthServiceTest, SignOutDuringARequestLeavesNothingStored)
{
    // The sign-out happens the moment the peer receives the request, before its answer.
    QString signOutOn;
    // The signal comes while the peer is taking the request in, which puts the sign-out between
    // the request and its answer.
    QObject::connect(&service, &FakeService::requestReceived, &service, [&](const FakeRequest& request) {
        if (request.path == signOutOn)
            auto ending = auth->logout();
    });
    struct Case {
        const char* name;
        QString path;
        std::function<void()> run;
    };
    const QString tokenPath = FakeAuthPeer::apiPrefix + "/oauth/token";
    const QList<Case> cases {
        { "refresh", tokenPath,
          [&] {
              storeSession(peer.issueSession({ "u-10", std::nullopt, std::nullopt, true }), clock.wallNow());
              EXPECT_THROW(runToCompletion(auth->refreshAccessToken()), AuthTransportError);
          } },
        { "anonymous session", FakeAuthPeer::apiPrefix + "/auth/anonymous",
          [&] { EXPECT_THROW(runToCompletion(auth->createAnonymousSession()), AuthTransportError); } },
        { "code exchange", tokenPath,
          [&] {
              // The sign-in itself reports no exception. Its failed exchange shows up as the
              // service's error.
              signInThroughBrowser();
              EXPECT_TRUE(auth->error());
          } },
    };
    for (const auto& c : cases) {
        signOutOn = c.path;
        c.run();
        // The sign-out has already emptied the storage when the answer comes, so any value found
        // here was written by that answer.
        EXPECT_FALSE(storage->accessToken() || storage->refreshToken() || storage->userData()) << c.name;
        EXPECT_FALSE(auth->isAuthenticated() || auth->currentUser()) << c.name;
    }
    // A session started after the sign-out is not affected.
    signOutOn.clear();
    // With the path cleared no request triggers the sign-out any more, so this one can finish.
    runToCompletion(auth->createAnonymousSession());
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(storage->accessToken());
}

TEST_F(AuthServiceTest, BrowserSignInMergesTheAnonymousAccount)
{
    runToCompletion(auth->createAnonymousSession());
    const QString anonymousId = auth->currentUser()->id;
    // Starts counting again, so that the sign-in is seen to announce exactly one change even
    // though it replaces one user by another.
    userChangeCount = 0;

    signInThroughBrowser();
    EXPECT_FALSE(auth->error()) << auth->error()->debugDescription().toStdString();
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(auth->currentUser(), (AuthUser { "user-signed-in", QString("ada@example.org"), QString("Ada Lovelace"), false }));
    EXPECT_EQ(AuthUser::decode(*storage->userData()), *auth->currentUser());
    EXPECT_EQ(peer.mergedAnonymousIds(), QStringList { anonymousId });
    EXPECT_EQ(userChangeCount, 1);
    // A finished attempt must leave nothing behind: a remaining observer or state could accept
    // another callback, and a remaining timeout would report an error long after the sign-in.
    EXPECT_FALSE(auth->hasCallbackObserver());
    EXPECT_FALSE(auth->hasAuthTimeoutTask());
    EXPECT_FALSE(auth->hasPendingState() || auth->hasPendingPKCE());

    ASSERT_EQ(openedURLs.size(), 1);
    const QUrlQuery query(openedURLs[0]);
    const auto items = query.queryItems();
    QStringList names;
    for (const auto& item : items)
        names.append(item.first);
    // `QUrlQuery` keeps the order of the address, so this pins the order of the parameters as well
    // as their names.
    EXPECT_EQ(names, (QStringList { "client_id", "redirect_uri", "response_type", "code_challenge",
                                    "code_challenge_method", "state", "anonymous_user_id" }));
    EXPECT_EQ(openedURLs[0].path(), "/auth/login");

    // A signed-in (not anonymous) user is not sent for merging; registration uses its own page.
    deliverCallbacks = false;
    runToCompletion(auth->startRegistration());
    EXPECT_EQ(openedURLs[1].path(), "/auth/register");
    // The same parameters as above without `anonymous_user_id`, so six instead of seven.
    EXPECT_EQ(QUrlQuery(openedURLs[1]).queryItems().size(), 6);
    auth->cancelAuth();
}

TEST_F(AuthServiceTest, CallbackWithAWrongOrReplayedStateIsRefused)
{
    // A forged callback carrying another state.
    deliverCallbacks = false;
    runToCompletion(auth->startLogin());
    ASSERT_TRUE(auth->isLoading());
    // The code looks usable, but the state is not the one this attempt sent out. The callback is
    // refused before any exchange, which the token request count below shows.
    NotificationCenter::shared().post(NotificationNames::authCallback,
                                      { { "url", QUrl("murmelo://auth/callback?code=forged&state=guess") } });
    ASSERT_TRUE(spinUntil([&] { return !auth->isLoading(); }));
    EXPECT_EQ(auth->error(), AuthError::stateMismatch());
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(auth->hasCallbackObserver());
    EXPECT_FALSE(auth->hasPendingState());
    EXPECT_EQ(tokenRequests(), 0);

    // A real sign-in, then its callback replayed: first with no attempt pending, then into a new attempt.
    deliverCallbacks = true;
    signInThroughBrowser();
    ASSERT_TRUE(auth->isAuthenticated());
    const QUrl used = lastCallback;
    const int exchanges = tokenRequests();
    // The finished sign-in removed its observer, so the repeated callback reaches nobody and does
    // not even set an error.
    NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", used } });
    spinEvents();
    EXPECT_FALSE(auth->error());

    deliverCallbacks = false;
    runToCompletion(auth->startLogin());
    // Each attempt has a state of its own, so the callback of the earlier sign-in does not fit
    // this one, although it was once genuine.
    NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", used } });
    ASSERT_TRUE(spinUntil([&] { return !auth->isLoading(); }));
    EXPECT_EQ(auth->error(), AuthError::stateMismatch());
    // No new exchange was sent: the old code never got as far as the token endpoint.
    EXPECT_EQ(tokenRequests(), exchanges);

    // A callback without any state never passes, even for a pending attempt.
    runToCompletion(auth->startLogin());
    NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", QUrl("murmelo://auth/callback?code=c") } });
    ASSERT_TRUE(spinUntil([&] { return !auth->isLoading(); }));
    EXPECT_EQ(auth->error(), AuthError::stateMismatch());
}

TEST_F(AuthServiceTest, CallbackOutcomesBecomeErrors)
{
    // The service refuses the sign-in.
    peer.signInError = QString("access_denied");
    signInThroughBrowser();
    // The `error` value of the redirect takes the place of the status code, and the description,
    // if there is one, becomes the message.
    EXPECT_EQ(auth->error(), AuthError::serverError("access_denied", std::nullopt));
    EXPECT_TRUE(auth->error()->errorDescription().endsWith("Unknown error"));
    peer.signInErrorDescription = QString("User said no");
    signInThroughBrowser();
    EXPECT_EQ(auth->error(), AuthError::serverError("access_denied", QString("User said no")));
    // From here on the peer hands out codes again, so that the following failures come from the
    // token endpoint.
    peer.signInError.reset();

    // The token endpoint refuses the code, with and without a detail.
    service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token",
                  FakeAnswer::json(400, QJsonObject { { "detail", "code expired" } }));
    signInThroughBrowser();
    EXPECT_EQ(auth->error(), AuthError::tokenExchangeFailed("code expired"));
    // The peer's own detail replaces the text "Status 400", and with it the status can no longer
    // be read from the error.
    EXPECT_FALSE(auth->error()->httpStatusCode());
    // The body is not JSON, so there is no detail to show and the error falls back to the status.
    service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token", FakeAnswer::text(401, "no"));
    signInThroughBrowser();
    EXPECT_EQ(auth->error(), AuthError::tokenExchangeFailed("Status 401"));
    // A refusal reads as a failed sign-in to try again, not as a connection
    // to check; an exchange that got no answer asks for the connection.
    EXPECT_EQ(auth->error()->userMessage(), LocalizationManager::shared().t(QStringLiteral("auth.error.failed")));
    service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token", FakeAnswer::dropped());
    signInThroughBrowser();
    ASSERT_TRUE(auth->error());
    // Same kind as a refusal, so the kind alone does not tell the two apart; the message to the
    // user does.
    EXPECT_EQ(auth->error()->kind(), AuthError::Kind::tokenExchangeFailed);
    EXPECT_EQ(auth->error()->userMessage(), LocalizationManager::shared().t(QStringLiteral("auth.error.connection")));
    service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token", FakeAnswer::json(200, QJsonObject { { "user_id", "u" } }));
    signInThroughBrowser();
    // A 200 that lacks the tokens is a decoding failure, not a failed exchange.
    EXPECT_EQ(auth->error()->kind(), AuthError::Kind::decodingError);
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(storage->accessToken());
    EXPECT_EQ(userChangeCount, 0);

    // A notification without an address leaves the attempt pending.
    deliverCallbacks = false;
    runToCompletion(auth->startLogin());
    // A string in place of a `QUrl`, and then no entry at all. Neither is taken as a callback, so
    // the attempt goes on waiting.
    NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", QString("murmelo://auth/callback") } });
    NotificationCenter::shared().post(NotificationNames::authCallback, {});
    spinEvents();
    EXPECT_TRUE(auth->isLoading());
    // No query at all.
    NotificationCenter::shared().post(NotificationNames::authCallback, { { "url", QUrl("murmelo://auth/callback") } });
    ASSERT_TRUE(spinUntil([&] { return !auth->isLoading(); }));
    // Differs from a callback that has a query but no state, which is reported as a state
    // mismatch.
    EXPECT_EQ(auth->error(), AuthError::invalidCallback());
}

TEST_F(AuthServiceTest, SignInTimesOutAfterTwoMinutesAndCanBeCancelled)
{
    deliverCallbacks = false;
    runToCompletion(auth->startLogin());
    runToCompletion(auth->startLogin()); // a second start replaces the first attempt
    ASSERT_TRUE(auth->isLoading());
    EXPECT_TRUE(auth->hasCallbackObserver());
    // The first attempt's observer is gone. Otherwise one callback would be handled twice, the
    // first time against a state that has been replaced.
    EXPECT_EQ(NotificationCenter::shared().observerCount(NotificationNames::authCallback), 1);

    // One second short of the limit nothing happens; the next step reaches exactly 120 seconds and
    // ends the attempt.
    clock.advance(119s);
    EXPECT_TRUE(auth->isLoading());
    int errorChanges = 0;
    QObject::connect(auth.get(), &AuthService::errorChanged, [&] { ++errorChanges; });
    clock.advance(1s);
    EXPECT_FALSE(auth->isLoading());
    EXPECT_EQ(auth->error(), AuthError::timeout());
    // Exactly one change: the timeout of the replaced attempt, started at the same time, must not
    // fire as well.
    EXPECT_EQ(errorChanges, 1);
    EXPECT_FALSE(auth->hasCallbackObserver() || auth->hasAuthTimeoutTask() || auth->hasPendingState()
                 || auth->hasPendingPKCE());
    clock.advance(300s);
    EXPECT_EQ(errorChanges, 1);

    runToCompletion(auth->startLogin());
    auth->cancelAuth();
    EXPECT_EQ(auth->error(), AuthError::userCancelled());
    EXPECT_FALSE(auth->isLoading() || auth->hasCallbackObserver() || auth->hasAuthTimeoutTask());
    // A second cancellation has no attempt to end and leaves the earlier error in place.
    auth->cancelAuth(); // nothing pending: nothing changes
    EXPECT_EQ(auth->error(), AuthError::userCancelled());

    // No browser opens the address: the attempt waits for the page opened by
    // hand until the timeout, and then ends like any other.
    auth->setBrowserOpener(
        [](QUrl) -> QCoro::Task<WebBrowserOpener::Verdict> { co_return WebBrowserOpener::Verdict::failed; });
    runToCompletion(auth->startLogin());
    EXPECT_EQ(auth->error(), AuthError::sessionError("Failed to open browser"));
    EXPECT_FALSE(auth->isLoading());
    EXPECT_TRUE(auth->unopenedSignInAddress());
    // `isLoading` is false, yet the attempt is alive: its state and its PKCE values must remain,
    // or a page opened by hand could not complete the sign-in.
    EXPECT_TRUE(auth->hasCallbackObserver() && auth->hasPendingState() && auth->hasPendingPKCE());
    clock.advance(120s);
    EXPECT_EQ(auth->error(), AuthError::timeout());
    EXPECT_FALSE(auth->unopenedSignInAddress());
    EXPECT_FALSE(auth->hasCallbackObserver() || auth->hasPendingState() || auth->hasPendingPKCE());
}

// Without a web browser the sign-in page's address is offered to the user;
// opened by hand, its callback completes the sign-in.
TEST_F(AuthServiceTest, ASignInPageNoBrowserOpenedCompletesWhenOpenedByHand)
{
    // Replaces the fixture's opener: it records the address but sends no request and reports that
    // nothing was opened.
    auth->setBrowserOpener([this](QUrl url) -> QCoro::Task<WebBrowserOpener::Verdict> {
        openedURLs.append(url);
        co_return WebBrowserOpener::Verdict::failed;
    });
    int errorChanges = 0;
    // The check runs inside the signal, so it fails if the error is announced before the address
    // is set. Looking after `startLogin` would not show that.
    QObject::connect(auth.get(), &AuthService::errorChanged, [&] {
        ++errorChanges;
        // Announced together: whoever shows the error finds the address.
        if (auth->error() == AuthError::browserNotOpened()) {
            EXPECT_TRUE(auth->unopenedSignInAddress());
        }
    });
    runToCompletion(auth->startLogin());
    ASSERT_EQ(openedURLs.size(), 1);
    EXPECT_EQ(auth->unopenedSignInAddress(), openedURLs.last());
    EXPECT_EQ(auth->error(), AuthError::browserNotOpened());
    EXPECT_EQ(errorChanges, 1);

    // The user opens the page in a browser of their own choice.
    deliverCallbacks = true;
    // Half of the two minutes. The attempt keeps its time limit while it waits for the user.
    clock.advance(60s);
    ASSERT_TRUE(openThroughPeer(*auth->unopenedSignInAddress()));
    // Waits for the session itself, because `isLoading` was already false before the page was
    // opened.
    ASSERT_TRUE(spinUntil([&] { return auth->isAuthenticated(); }));
    EXPECT_FALSE(auth->error());
    EXPECT_FALSE(auth->unopenedSignInAddress());
    EXPECT_FALSE(auth->hasCallbackObserver() || auth->hasAuthTimeoutTask());
    EXPECT_EQ(tokenRequests(), 1);
    // Passes the original limit by far, which shows that the completed sign-in also stopped its
    // timeout.
    clock.advance(120s);
    EXPECT_FALSE(auth->error());

    // A new attempt forgets the address of the last one.
    runToCompletion(auth->startLogin());
    ASSERT_TRUE(auth->unopenedSignInAddress());
    EXPECT_EQ(*auth->unopenedSignInAddress(), openedURLs.last());
    auth->setBrowserOpener(
        [](QUrl) -> QCoro::Task<WebBrowserOpener::Verdict> { co_return WebBrowserOpener::Verdict::opened; });
    // The opener now reports success, so this attempt has neither an address to offer nor the
    // error of the last one.
    runToCompletion(auth->startLogin());
    EXPECT_FALSE(auth->unopenedSignInAddress());
    EXPECT_FALSE(auth->error());
}

// An opener that gave no answer in time may or may not have opened the page:
// the page is offered to be opened by hand as well, without an error, and the
// attempt completes when it is.
TEST_F(AuthServiceTest, ASignInPageTheOpenerLeftUndecidedIsOfferedAndCompletesWhenOpenedByHand)
{
    auth->setBrowserOpener([this](QUrl url) -> QCoro::Task<WebBrowserOpener::Verdict> {
        openedURLs.append(url);
        co_return WebBrowserOpener::Verdict::undecided;
    });
    runToCompletion(auth->startLogin());
    ASSERT_EQ(openedURLs.size(), 1);
    EXPECT_EQ(auth->unopenedSignInAddress(), openedURLs.last());
    // This is the difference to a failed opener: the address is offered in both cases, but here
    // the page may well be open, so no error is shown.
    EXPECT_FALSE(auth->error());
    EXPECT_FALSE(auth->isLoading());
    EXPECT_TRUE(auth->hasCallbackObserver() && auth->hasPendingState() && auth->hasAuthTimeoutTask());

    deliverCallbacks = true;
    ASSERT_TRUE(openThroughPeer(*auth->unopenedSignInAddress()));
    ASSERT_TRUE(spinUntil([&] { return auth->isAuthenticated(); }));
    EXPECT_FALSE(auth->unopenedSignInAddress());
    EXPECT_FALSE(auth->error());
    EXPECT_FALSE(auth->hasCallbackObserver() || auth->hasAuthTimeoutTask());
}

TEST_F(AuthServiceTest, SignOutKeepsTheDeviceAndHandsTheUserToSync)
{
    runToCompletion(auth->createAnonymousSession());
    const QString userId = auth->currentUser()->id;
    const QString deviceId = *storage->deviceId();
    runToCompletion(auth->logout());
    // Sync gets the id the user had before the sign-out, although the service has already
    // forgotten the user when this is checked.
    EXPECT_EQ(sync.calls, QStringList { userId });
    EXPECT_FALSE(auth->isAuthenticated() || auth->currentUser() || auth->error());
    EXPECT_FALSE(storage->accessToken() || storage->refreshToken() || storage->userData());
    EXPECT_EQ(storage->deviceId(), deviceId);
    // One change for the new session and one for the sign-out.
    EXPECT_EQ(userChangeCount, 2);

    // Signs in with a bare token for seven days (604,800 seconds). It sets no user and therefore
    // announces no user change.
    auth->injectTestAuth("e2e-token");
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(storage->accessTokenExpiresAt(), clock.wallNow().addSecs(604800));
    EXPECT_FALSE(auth->currentUser());
    EXPECT_EQ(userChangeCount, 2);
}

TEST_F(AuthServiceTest, AccountDeletionRemovesEveryTraceOnlyWhenConfirmed)
{
    // Without a session the deletion is refused at once with an error.
    EXPECT_THROW(runToCompletion(auth->deleteAccount()), AuthError);
    runToCompletion(auth->createAnonymousSession());
    const QString userId = auth->currentUser()->id;

    service.route("DELETE", FakeAuthPeer::apiPrefix + "/users/me", FakeAnswer::text(500, "boom"));
    try {
        runToCompletion(auth->deleteAccount());
        ADD_FAILURE() << "expected a refusal";
    } catch (const AuthError& error) {
        // The peer's text "boom" is not passed on; the error carries the status and a fixed
        // message.
        EXPECT_EQ(error, AuthError::serverError("500", QString("Failed to delete account")));
        EXPECT_EQ(error.httpStatusCode(), 500);
    }
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(storage->deviceId());
    EXPECT_TRUE(sync.calls.isEmpty());

    // Puts the peer's own routes back over the failing one, so that the next deletion really
    // removes the account.
    peer.installRoutes();
    const QString freshId = userId;
    const int changes = userChangeCount;
    runToCompletion(auth->deleteAccount());
    EXPECT_FALSE(peer.accountExists(freshId));
    EXPECT_EQ(sync.calls, QStringList { freshId });
    EXPECT_FALSE(auth->isAuthenticated() || auth->currentUser() || auth->error());
    // Unlike a sign-out, a confirmed deletion also removes the device id, by which the account
    // could be found again.
    EXPECT_FALSE(storage->accessToken() || storage->deviceId() || storage->userData());
    EXPECT_EQ(userChangeCount, changes + 1);
}

// An account deletion answered after a new session has begun on this device
// leaves that session alone, whatever began it.
TEST_F(AuthServiceTest, AccountDeletionAnsweredAfterANewSessionLeavesIt)
{
    enum class NewSession { signOutThenAnonymous, signIn, anonymousSession };
    const struct Row {
        const char* name;
        NewSession event;
    } rows[] = {
        { "sign-out, then a new anonymous session", NewSession::signOutThenAnonymous },
        { "sign-in by code exchange", NewSession::signIn },
        { "a new anonymous session", NewSession::anonymousSession },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeService();
        sync.calls.clear();
        runToCompletion(auth->createAnonymousSession());
        const QString deletedId = auth->currentUser()->id;
        const auto gate = std::make_shared<FakeGate>();
        // The deletion is accepted with 200, but its answer stays behind the gate until the new
        // session exists.
        service.route("DELETE", FakeAuthPeer::apiPrefix + "/users/me", FakeAnswer::json(200, QJsonObject {}).heldBy(gate));
        bool deleted = false;
        // The lambda captures nothing and gets pointers as parameters: parameters are kept in the
        // coroutine's frame across a suspension, while captures would belong to the lambda object.
        // The flag allows a wait with a limit, so a deletion that never ends fails the test
        // instead of blocking it.
        auto deleteAndNote = [](AuthService* service, bool* done) -> QCoro::Task<void> {
            try {
                co_await service->deleteAccount();
            } catch (...) {
                ADD_FAILURE() << "the deletion failed";
            }
            *done = true;
        };
        const int sent = service.requestCount("DELETE", FakeAuthPeer::apiPrefix + "/users/me");
        auto deleting = deleteAndNote(auth.get(), &deleted);
        ASSERT_TRUE(spinUntil(
            [&] { return service.requestCount("DELETE", FakeAuthPeer::apiPrefix + "/users/me") == sent + 1; }));

        switch (row.event) {
        case NewSession::signOutThenAnonymous:
            runToCompletion(auth->logout());
            runToCompletion(auth->createAnonymousSession());
            break;
        case NewSession::signIn: signInThroughBrowser(); break;
        case NewSession::anonymousSession: runToCompletion(auth->createAnonymousSession()); break;
        }
        // Taken before the gate opens, so that the values after the late answer can be compared
        // with the new session's.
        const QString newId = auth->currentUser()->id;
        const auto accessToken = storage->accessToken();
        gate->open();
        ASSERT_TRUE(spinUntil([&] { return deleted; })) << "the deletion never ended";

        EXPECT_TRUE(auth->isAuthenticated());
        ASSERT_TRUE(auth->currentUser());
        EXPECT_EQ(auth->currentUser()->id, newId);
        EXPECT_EQ(storage->accessToken(), accessToken);
        // A deletion that applied its answer here would have removed the device id, as the test
        // before this one shows.
        EXPECT_TRUE(storage->deviceId());
        // Sync dropped the deleted account's secrets on the sign-out only.
        EXPECT_EQ(sync.calls, row.event == NewSession::signOutThenAnonymous ? QStringList { deletedId } : QStringList {});
    }
    // Removes the held answer from the route, which would otherwise stay in place of the peer's
    // own.
    peer.installRoutes();
}

} // namespace
