/*
 * Signs a user or an anonymous device in, renews the access token on request and ends sessions,
 * announcing changes through Qt signals and a notification. A browser sign-in runs from
 * startAuth() to the opened page, back through the callback observer to handleCallback(), and ends
 * in exchangeCodeForTokens(). Two counters per token storage mark where sessions end: a token
 * request notes one before it is sent and drops its answer if the counter has moved. Callers in
 * the same session share one renewal, which goes on without them. Counters and renewals are
 * process-wide and unlocked.
 */
#include "Services/Auth/AuthService.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Core/ServerEnvironment.h"
#include "Platform/Desktop/WebBrowserOpener.h"
#include "Services/ServiceContainer.h"
#include "Services/Auth/DeviceIdentity.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Auth/SyncDeactivation.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/HttpTransport.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringDecoder>
#include <QUrlQuery>

#include <utility>
#include <vector>

namespace {

const QString category = QStringLiteral("Auth");

// Secrets (tokens, codes, states, verifiers) and personal data never reach the
// log: only their length does.
QString redacted(const QString& secret)
{
    // A 43-character verifier is logged as "[43 chars]", enough to tell an empty or cut-off value
    // from a whole one.
    return QStringLiteral("[%1 chars]").arg(secret.size());
}

QString excerpt(const QString& text, int length)
{
    return text.left(length) + QStringLiteral("...");
}

// The sign-in address (state, challenge, anonymous user id) and the callback address (code, state)
// carry their sensitive values in the query, which is why the log gets the address without it.
QString urlWithoutQuery(const QUrl& url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

QString elapsedSeconds(Clock::TimePoint start)
{
    const auto elapsed = std::chrono::duration<double>(Clock::shared().now() - start).count();
    return QString::asprintf("%.2f", elapsed);
}

// The value of the first query item with exactly this name; an item without
// "=" counts as absent. Names and values are percent-decoded; "+" stays "+".
std::optional<QString> queryItem(const QString& encodedQuery, const QString& name)
{
    // The text is split before anything is decoded, so an encoded "&" or "=" inside a value cannot
    // cut it. With "code=a%26b&state=x" and the name "code", the first piece splits at index 4 and
    // gives "a&b"; decoding first would have ended the value at "a".
    const auto pieces = QStringView(encodedQuery).split(u'&');
    for (const auto piece : pieces) {
        const qsizetype eq = piece.indexOf(u'=');
        const QString itemName = QUrl::fromPercentEncoding(piece.left(eq < 0 ? piece.size() : eq).toUtf8());
        if (itemName != name)
            continue;
        // The search ends at the first item of that name even when it has no "=": "state&state=x"
        // gives no value, not "x".
        if (eq < 0)
            return std::nullopt;
        return QUrl::fromPercentEncoding(piece.mid(eq + 1).toUtf8());
    }
    return std::nullopt;
}

QString describeTransportFailure(const HttpResponse& response)
{
    // Cancellation gets the same words as requestCancelledError(), so the text is one whether the
    // transport or the waiting side gave up.
    if (response.error == HttpTransportError::Cancelled)
        return QStringLiteral("The request was cancelled.");
    return response.failureDescription();
}

AuthTransportError transportError(const HttpResponse& response)
{
    return AuthTransportError(describeTransportFailure(response));
}

// Sends an unauthenticated JSON POST that issues tokens; a request that got no
// answer from the server throws its transport error.
QCoro::Task<HttpResponse> sendTokenRequest(HttpTransport& transport, QString path, QJsonObject body)
{
    HttpRequest request = HttpRequest::make("POST", path);
    request.withJson(body).withoutAuthorization().withTimeout(std::chrono::seconds(30));
    // Arguments are built outside the co_await expression (g++ 12 may destroy
    // temporaries of a co_await expression twice).
    auto sending = transport.send(std::move(request));
    // A refusal by status code is returned like a success, so callers still have to test
    // statusCode. Only a missing answer becomes an exception here.
    HttpResponse response = co_await std::move(sending);
    if (!response.hasAnswer())
        throw transportError(response);
    co_return response;
}

void writeTokens(TokenStorageProtocol& storage, const AuthTokens& tokens)
{
    storage.setAccessToken(tokens.accessToken);
    storage.setRefreshToken(tokens.refreshToken);
    // The lifetime in seconds is stored as a point in wall-clock time: 3600 becomes 3,600,000 ms,
    // one hour from now. checkExistingSession() compares it with the same clock, possibly in a
    // later run of the program.
    storage.setAccessTokenExpiresAt(Clock::shared().wallNow().addMSecs(tokens.expiresIn * 1000));
}


} // namespace

// A token refresh in flight, shared by every caller over the same storage.
// It runs as a task of its own, so that no caller's end or give-up ends it.
struct AuthRefreshFlight {
    // Identity of the token storage and key in refreshFlights(); it is compared, not dereferenced,
    // and keeps nothing alive.
    const void* storage = nullptr;
    // Session counter at the start. Callers join only while it equals their own, and
    // performRefresh() drops its answer once the storage's counter differs.
    quint64 generation = 0;
    // Set by finishFlight() after either error or user has been filled in. A caller that wakes
    // while this is unset was woken by its own give-up.
    AsyncEvent done;
    std::exception_ptr error;
    std::optional<AuthUser> user;
    // One wake-up for each caller waiting; each is also woken by its own give-up.
    std::vector<AsyncEvent> waiters;
};

namespace {

// Main thread only, like the service itself. Keyed by storage identity.
QHash<const void*, std::shared_ptr<AuthRefreshFlight>>& refreshFlights()
{
    static QHash<const void*, std::shared_ptr<AuthRefreshFlight>> flights;
    return flights;
}

// Moves whenever a session begins or ends over a storage. A storage without an entry reads as 0
// and goes to 1 with the first change; the values are compared for equality only.
QHash<const void*, quint64>& sessionGenerations()
{
    static QHash<const void*, quint64> generations;
    return generations;
}

quint64 sessionGenerationOf(const TokenStorageProtocol& storage)
{
    return sessionGenerations().value(storage.storageIdentity());
}

// Moves with endSession() but not with beginAnonymousSession(), so a sign-in that measures itself
// by this counter survives an anonymous session starting beside it.
QHash<const void*, quint64>& accountGenerations()
{
    static QHash<const void*, quint64> generations;
    return generations;
}

// Token requests in flight over the whole process (renewals, code exchanges,
// anonymous sessions), each counted from the moment it is sent until its answer
// has been stored or dropped. Main thread only.
struct AuthTokenRequestsInFlight {
    int count = 0;
    AsyncEvent idle; // set while nothing is in flight

    // Nothing is in flight at first, so the event starts out set; otherwise tokenRequestsEnded()
    // would wait for a request that may never come.
    AuthTokenRequestsInFlight() { idle.set(); }
};

AuthTokenRequestsInFlight& tokenRequestsInFlightState()
{
    static AuthTokenRequestsInFlight state;
    return state;
}

} // namespace

// Counts one token request while it lives: held by the coroutine that sends the
// request and stores its answer, so it ends however that coroutine ends. Outside
// the unnamed namespace, as it lives in the member coroutines' frames.
class AuthTokenRequestMark {
public:
    AuthTokenRequestMark();
    ~AuthTokenRequestMark();
    AuthTokenRequestMark(const AuthTokenRequestMark&) = delete;
    AuthTokenRequestMark& operator=(const AuthTokenRequestMark&) = delete;
};

AuthTokenRequestMark::AuthTokenRequestMark()
{
    auto& state = tokenRequestsInFlightState();
    // Only the step from 0 to 1 puts a fresh, unset event in place. A second request alongside
    // finds the count at 1 and leaves alone the event that waiters may already hold.
    if (state.count++ == 0)
        state.idle = AsyncEvent();
}

AuthTokenRequestMark::~AuthTokenRequestMark()
{
    auto& state = tokenRequestsInFlightState();
    // Requests may end in any order: with two under way, the first to end takes the count from 2
    // to 1 and wakes nobody, the other takes it to 0 and sets the event.
    if (--state.count == 0)
        state.idle.set();
}

namespace {

// What a caller gets when it gave up its wait, or when the session its
// request was made for ended meanwhile.
AuthTransportError requestCancelledError()
{
    return AuthTransportError(QStringLiteral("The request was cancelled."));
}

// Ends a flight once: its callers wake with its outcome, and a new refresh
// over the same storage starts a new flight.
void finishFlight(const std::shared_ptr<AuthRefreshFlight>& flight)
{
    if (flight->done.isSet())
        return;
    auto& flights = refreshFlights();
    // After a sign-out a newer flight may already stand under the same key and must stay
    // registered, so only this flight's own entry is removed. The entry goes before the waiters
    // wake, or one that asks for another refresh at once would find this finished flight.
    if (flights.value(flight->storage) == flight)
        flights.remove(flight->storage);
    flight->done.set();
    // The list is moved out before the first wake-up, since a resumed caller could run straight
    // away and the loop must not read a vector that changes under it.
    for (const AsyncEvent& waiter : std::exchange(flight->waiters, {}))
        waiter.set();
}

} // namespace

const AuthService::Config& AuthService::Config::production()
{
    // Read once on the first call and kept for the process. The values are matched to the fields
    // by position, so their order must follow the declaration of Config.
    static const Config config {
        ServerEnvironment::authBaseURL(),
        ServerEnvironment::apiBaseURL(),
        QStringLiteral("murmelo"),
        QStringLiteral("murmelo://auth/callback"),
        QStringLiteral("murmelo-macos"),
    };
    return config;
}

AuthService::AuthService(std::shared_ptr<TokenStorageProtocol> tokenStorage, std::optional<Config> config,
                         QObject* parent)
    : QObject(parent)
    , m_tokenStorage(tokenStorage ? std::move(tokenStorage) : defaultTokenStorageForCurrentEnvironment())
    , m_config(config ? std::move(*config) : Config::production())
    , m_http(nullptr)
    , m_browserOpener(WebBrowserOpener::open)
{
    // The transport asks for the access token through this callback instead of holding a copy, so
    // a renewed token is picked up at the next call. The weak pointer keeps the transport from
    // extending the storage's life; a storage that is gone or an absent token gives an empty
    // string.
    const std::weak_ptr<TokenStorageProtocol> storage = m_tokenStorage;
    m_http = new HttpTransport(QUrl(m_config.apiBaseURL), [storage]() {
        const auto tokens = storage.lock();
        return tokens ? tokens->accessToken().value_or(QString()) : QString();
    }, this);
    logInfo(QStringLiteral("AuthService initialized with config: ") + m_config.authBaseURL, category);
}

AuthService::~AuthService()
{
    // A refresh this service started goes on without it (its tokens are
    // stored and its callers get its outcome).
    if (m_callbackObserver)
        NotificationCenter::shared().removeObserver(*m_callbackObserver);
    if (m_authTimeoutTask)
        m_authTimeoutTask->cancel();
}

AuthService& AuthService::shared()
{
    // Created on first use and not deleted, so its destructor does not reach for the notification
    // centre while other statics are being torn down at exit.
    static AuthService* instance = new AuthService();
    return *instance;
}

std::shared_ptr<TokenStorageProtocol> AuthService::defaultTokenStorageForCurrentEnvironment()
{
    // Test mode keeps the tokens in memory, so tests neither read nor change real keychain items.
    if (ServiceContainer::isTestMode())
        return std::make_shared<InMemoryTokenStorage>();
    return std::make_shared<KeychainTokenStorage>();
}

// Observable setters: a change signal only for a real change.

void AuthService::setIsAuthenticated(bool value)
{
    if (m_isAuthenticated == value)
        return;
    // The field changes before the signal goes out, so a slot that reads it back sees the new
    // value, and a slot that sets the same value again stops at the test above.
    m_isAuthenticated = value;
    emit isAuthenticatedChanged(value);
}

void AuthService::setIsLoading(bool value)
{
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    emit isLoadingChanged(value);
}

void AuthService::setError(const std::optional<AuthError>& value)
{
    if (m_error == value)
        return;
    m_error = value;
    emit errorChanged();
}

void AuthService::setCurrentUser(const std::optional<AuthUser>& value)
{
    if (m_currentUser == value)
        return;
    m_currentUser = value;
    emit currentUserChanged();
}

void AuthService::setIsNewUser(bool value)
{
    if (m_isNewUser == value)
        return;
    m_isNewUser = value;
    emit isNewUserChanged(value);
}

void AuthService::storeTokens(const AuthTokens& tokens)
{
    writeTokens(*m_tokenStorage, tokens);
    emit tokenStorageChanged();
}

void AuthService::writeUserRecord(const AuthUser& user)
{
    m_tokenStorage->setUserData(user.encode());
    emit tokenStorageChanged();
}

// Device identity

std::optional<QString> AuthService::hardwareDeviceId()
{
    return DeviceIdentity::hardwareDeviceId();
}

std::optional<QString> AuthService::generateUUIDv7()
{
    return DeviceIdentity::generateUUIDv7();
}

std::optional<QString> AuthService::deviceFingerprint()
{
    return DeviceIdentity::deviceFingerprint();
}

std::optional<QString> AuthService::deviceCountryCode()
{
    return DeviceIdentity::deviceCountryCode();
}

// The identifier should stay the same for this device, so a stored one wins over anything new.
// Without one the hardware id is taken, then a random UUID, and the result is stored before it is
// returned so that the next call finds it. When neither source delivers, this throws and
// createAnonymousSession() ends before sending anything.
QString AuthService::resolveDeviceId()
{
    if (const auto stored = m_tokenStorage->deviceId()) {
        logDebug(QStringLiteral("Using existing device_id: ") + excerpt(*stored, 20), category);
        return *stored;
    }
    QString made;
    if (const auto hardware = hardwareDeviceId()) {
        made = *hardware;
        logInfo(QStringLiteral("Generated device_id from hardware UUID: ") + excerpt(made, 20), category);
    } else if (const auto random = generateUUIDv7()) {
        made = *random;
        logWarning(QStringLiteral("Hardware UUID unavailable — generated random UUID v7: ") + excerpt(made, 20),
                   category);
    } else {
        logError(QStringLiteral("Secure random generator failed; no device identifier could be made"), category);
        throw AuthError::anonymousAuthFailed(QStringLiteral("No device identifier"));
    }
    m_tokenStorage->setDeviceId(made);
    emit tokenStorageChanged();
    return made;
}

// Anonymous device session

QCoro::Task<void> AuthService::ensureStorageLoaded()
{
    // The keychain is read asynchronously: a session must not be judged (or a
    // device identifier made) before the stored items are known.
    if (dynamic_cast<KeychainTokenStorage*>(m_tokenStorage.get()) && !KeychainTokenStorage::isLoaded()) {
        // Reached only for keychain storage that is not loaded yet; otherwise the method ends
        // without suspending.
        auto loading = KeychainTokenStorage::loadShared();
        co_await std::move(loading);
    }
}

QCoro::Task<HttpResponse> AuthService::postTokenRequest(QString path, QJsonObject body)
{
    auto sending = sendTokenRequest(*m_http, std::move(path), std::move(body));
    HttpResponse response = co_await std::move(sending);
    co_return response;
}

QCoro::Task<void> AuthService::createAnonymousSession()
{
    // The service can be destroyed while one of the waits below is pending. The QPointer lives in
    // the coroutine's frame and turns null then, so it has to be tested after each wait before a
    // member is used.
    QPointer<AuthService> self(this);
    {
        auto loading = ensureStorageLoaded();
        co_await std::move(loading);
        if (!self)
            co_return;
    }
    logInfo(QStringLiteral("Creating anonymous session"), category);
    const QString deviceId = resolveDeviceId();

    QJsonObject body {
        { QStringLiteral("device_id"), deviceId },
        { QStringLiteral("platform"), QStringLiteral("macos") },
        { QStringLiteral("app_version"), DeviceIdentity::appVersion() },
        { QStringLiteral("os_version"), DeviceIdentity::osVersion() },
    };
    if (const auto country = deviceCountryCode())
        body.insert(QStringLiteral("country"), *country);
    if (const auto fingerprint = deviceFingerprint())
        body.insert(QStringLiteral("device_fingerprint"), *fingerprint);

    const auto start = Clock::shared().now();
    // Taken right before sending, not at the start, so that a session change during the keychain
    // load does not count against this request, while one during the request does.
    const quint64 generation = sessionGeneration();
    // Lives until the coroutine ends, past storeTokens() and writeUserRecord(), so
    // tokenRequestsEnded() does not report quiet while this answer is still being written.
    const AuthTokenRequestMark inFlight;
    // Arguments are built outside the co_await expression (g++ 12 may destroy
    // temporaries of a co_await expression twice).
    auto sending = postTokenRequest(QStringLiteral("/auth/anonymous"), body);
    const HttpResponse response = co_await std::move(sending);
    if (!self)
        co_return;
    // Tested before the status: an answer for an ended session is dropped whether it succeeded or
    // failed.
    if (sessionGeneration() != generation) {
        logInfo(QStringLiteral("Anonymous session answer dropped: the session ended meanwhile"), category);
        // Whatever began since (a sign-in, another anonymous session, a
        // sign-out) shows itself: the caller learns that its answer changed nothing.
        throw AnonymousSessionDropped();
    }
    logDebug(QStringLiteral("Anonymous auth response: %1 in %2s").arg(response.statusCode).arg(elapsedSeconds(start)),
             category);
    if (response.statusCode != 200)
        throw AuthError::anonymousAuthFailed(QStringLiteral("Status %1").arg(response.statusCode));
    // Decoding throws on a malformed body. It comes before the counter moves or anything is
    // written, so a bad answer leaves the current session as it was.
    const AuthResponse answer = AuthResponse::decode(response.body);

    // A new session begins: whatever an earlier one still has in flight stores
    // nothing (but a sign-in under way still completes).
    beginAnonymousSession();
    // Storage first, then the published properties, then the notification: whoever reacts to a
    // later step can already read the tokens and the user record.
    storeTokens(answer.tokens);
    const AuthUser user = answer.user();
    writeUserRecord(user);
    setCurrentUser(user);
    setIsAuthenticated(true);
    setIsNewUser(answer.isNewUser);
    logInfo(QStringLiteral("Anonymous session created, isNewUser: %1")
                .arg(answer.isNewUser ? QStringLiteral("true") : QStringLiteral("false")),
            category);
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
}

// Session restore at launch

QCoro::Task<void> AuthService::checkExistingSession()
{
    QPointer<AuthService> self(this);
    {
        auto loading = ensureStorageLoaded();
        co_await std::move(loading);
        if (!self)
            co_return;
    }
    logDebug(QStringLiteral("Checking for existing session"), category);
    const auto accessToken = m_tokenStorage->accessToken();
    if (!accessToken) {
        logDebug(QStringLiteral("No existing access token found"), category);
        co_return;
    }
    // A token without a stored expiry skips this block and is taken as usable.
    if (const auto expiresAt = m_tokenStorage->accessTokenExpiresAt()) {
        // The comparison is strict: with an expiry of 12:00:00 the token still counts as valid at
        // exactly 12:00:00 and as expired right after it.
        const bool expired = *expiresAt < Clock::shared().wallNow();
        logDebug(QStringLiteral("Token expires at: ")
                     + expiresAt->toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000")
                     + QStringLiteral(", expired: ") + (expired ? QStringLiteral("true") : QStringLiteral("false")),
                 category);
        if (expired) {
            logInfo(QStringLiteral("Access token expired, attempting refresh"), category);
            const quint64 generation = sessionGeneration();
            // The failure is carried out of the handler so that the test for a vanished service or
            // a changed session covers success and failure alike before either is acted on.
            std::exception_ptr failure;
            try {
                co_await refreshAccessToken();
            } catch (...) {
                failure = std::current_exception();
            }
            // A sign-out or a new session meanwhile decided the session: nothing
            // left to restore or clear.
            if (!self || sessionGeneration() != generation)
                co_return;
            if (!failure) {
                // The refresh has already stored the tokens and set the current user; only the
                // flag is left to raise.
                setIsAuthenticated(true);
                logInfo(QStringLiteral("Session restored via token refresh"), category);
                co_return;
            }
            logWarning(QStringLiteral("Failed to refresh token: ") + describeAuthFailure(failure), category);
            // Only a failure that calls for a new sign-in clears the storage. After another one
            // the tokens stay for a later attempt. In both cases isAuthenticated is not raised
            // here.
            if (failureRequiresReauthentication(failure)) {
                m_tokenStorage->clear();
                emit tokenStorageChanged();
                logWarning(QStringLiteral("Refresh failed with auth error. Local session cleared."), category);
            } else {
                logWarning(QStringLiteral("Refresh failed with non-auth error. Keeping local session for retry."),
                           category);
            }
            co_return;
        }
    }

    setIsAuthenticated(true);
    if (const auto data = m_tokenStorage->userData()) {
        // A record that cannot be decoded is skipped: the session is restored all the same, just
        // without a current user.
        if (const auto user = AuthUser::decodeIfValid(*data)) {
            setCurrentUser(*user);
            logDebug(QStringLiteral("User data restored from storage: ")
                         + (user->email ? QStringLiteral("account with e-mail") : QStringLiteral("anonymous")),
                     category);
        }
    }
    logInfo(QStringLiteral("Existing session restored, token: ") + redacted(*accessToken), category);
    // Runs as a task of its own, so the restore is complete without waiting for the server. The
    // QPointer test covers a service that is gone before the task gets to run.
    m_deviceInfoTask = TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        if (self)
            co_await self->syncDeviceInfo();
    });
}

// Access-token refresh

QCoro::Task<void> AuthService::refreshAccessToken()
{
    // Nobody cancels this default token, so this variant waits until the flight ends.
    auto refreshing = refreshAccessToken(CancellationToken {});
    co_await std::move(refreshing);
}

QCoro::Task<void> AuthService::refreshAccessToken(CancellationToken giveUp)
{
    QPointer<AuthService> self(this);
    const quint64 generation = sessionGeneration();
    // A flight from another session counter is not joined, as its answer will be dropped. Say a
    // flight began at 3 and a sign-out moved the counter to 4: a caller at 4 starts its own
    // flight, which takes over the map entry, while the callers at 3 go on waiting on the flight
    // object they hold.
    std::shared_ptr<AuthRefreshFlight> flight = refreshFlights().value(m_tokenStorage->storageIdentity());
    if (flight && flight->generation == generation)
        logDebug(QStringLiteral("Token refresh already in flight; waiting for its result"), category);
    else
        flight = startRefreshFlight(generation);
    if (!flight->done.isSet()) {
        // Giving up ends this wait only: the request goes on without it.
        const AsyncEvent wake;
        // Copies of an AsyncEvent stand for the same event: the one in the waiter list and the one
        // in the cancel hook both wake this coroutine. One wait thus has two possible causes, told
        // apart below by the flight's done event.
        flight->waiters.push_back(wake);
        const int giveUpHook = giveUp.onCancel([wake]() { wake.set(); });
        co_await wake;
        // The hook comes off after either kind of wake-up, or a token that lives on would keep it
        // for a wait that is over.
        giveUp.removeOnCancel(giveUpHook);
    }
    // If the outcome and the give-up arrive together, done is set and the outcome wins.
    if (!flight->done.isSet())
        throw requestCancelledError();
    if (flight->error)
        std::rethrow_exception(flight->error);
    // The flight itself updates only the service that started it. Other services over the same
    // storage take the user here, unless the session has moved on since they asked.
    if (self && flight->user && self->sessionGeneration() == generation)
        self->setCurrentUser(flight->user);
}

std::shared_ptr<AuthRefreshFlight> AuthService::startRefreshFlight(quint64 generation)
{
    auto flight = std::make_shared<AuthRefreshFlight>();
    flight->storage = m_tokenStorage->storageIdentity();
    flight->generation = generation;
    // Registered before the task starts, so that callers arriving from then on join it and
    // finishFlight() finds the entry even if the task ends at once.
    refreshFlights().insert(flight->storage, flight);
    // The flight holds what it needs itself: the storage, the configuration
    // and a transport of its own.
    TaskHandle::start([flight, storage = m_tokenStorage, config = m_config,
                       starter = QPointer<AuthService>(this)](CancellationToken) {
        // The arguments go by value into the coroutine's frame, so the running flight depends
        // neither on this lambda nor on the service.
        return runRefreshFlight(flight, storage, config, starter);
    });
    return flight;
}

QCoro::Task<void> AuthService::runRefreshFlight(std::shared_ptr<AuthRefreshFlight> flight,
                                                std::shared_ptr<TokenStorageProtocol> storage, Config config,
                                                QPointer<AuthService> starter)
{
    const AuthTokenRequestMark inFlight;
    try {
        auto refreshing = performRefresh(storage, config, flight->generation, starter);
        flight->user = co_await std::move(refreshing);
    } catch (...) {
        // An exception that escaped would skip finishFlight(): the callers would stay asleep, and
        // the dead flight would stay in the map for later ones to join.
        flight->error = std::current_exception();
    }
    finishFlight(flight);
}

QCoro::Task<AuthUser> AuthService::performRefresh(std::shared_ptr<TokenStorageProtocol> storage, Config config,
                                                  quint64 generation, QPointer<AuthService> starter)
{
    logDebug(QStringLiteral("Attempting to refresh access token"), category);
    // Read once for all callers of the flight, so that several of them do not send the same
    // refresh token side by side.
    const auto refreshToken = storage->refreshToken();
    if (!refreshToken) {
        logWarning(QStringLiteral("No refresh token available"), category);
        throw AuthError::notAuthenticated();
    }
    const QJsonObject body {
        { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
        { QStringLiteral("refresh_token"), *refreshToken },
        { QStringLiteral("client_id"), config.clientID },
    };
    const auto start = Clock::shared().now();
    // This transport belongs to the coroutine. The starter's own one is its child object and would
    // go with it in the middle of the request.
    HttpTransport transport(QUrl(config.apiBaseURL));
    // Arguments are built outside the co_await expression (g++ 12 may destroy
    // temporaries of a co_await expression twice).
    auto sending = sendTokenRequest(transport, QStringLiteral("/oauth/token"), body);
    const HttpResponse response = co_await std::move(sending);
    // Checked before the status and before any write: a sign-out may have cleared the storage by
    // now, and storing this answer would bring the ended session back.
    if (sessionGenerationOf(*storage) != generation) {
        logInfo(QStringLiteral("Token refresh answer dropped: the session ended meanwhile"), category);
        throw requestCancelledError();
    }
    logDebug(QStringLiteral("Token refresh response: %1 in %2s").arg(response.statusCode).arg(elapsedSeconds(start)),
             category);
    if (response.statusCode != 200) {
        logWarning(QStringLiteral("Token refresh failed with status: %1").arg(response.statusCode), category);
        throw AuthError::tokenExchangeFailed(QStringLiteral("Status %1").arg(response.statusCode));
    }
    const AuthResponse answer = AuthResponse::decode(response.body);
    writeTokens(*storage, answer.tokens);
    // The tokens are written with or without the starter; only the signals need it. Further
    // callers get the user from the flight.
    if (starter) {
        emit starter->tokenStorageChanged();
        starter->setCurrentUser(answer.user());
    }
    logInfo(QStringLiteral("Token refreshed successfully"), category);
    co_return answer.user();
}

int AuthService::tokenRequestsInFlight()
{
    return tokenRequestsInFlightState().count;
}

QCoro::Task<void> AuthService::tokenRequestsEnded()
{
    // A loop, because a new request may start before this coroutine runs again after its wake-up.
    // The event is copied for the wait, since the next request puts another one into the shared
    // state.
    while (!tokenRequestsInFlightState().idle.isSet()) {
        const AsyncEvent idle = tokenRequestsInFlightState().idle;
        co_await idle;
    }
}

// Sign-out and test sessions

std::optional<QString> AuthService::signedOutUserId() const
{
    if (m_currentUser)
        return m_currentUser->id;
    // Before a session has been restored there is no current user in memory, but the stored record
    // may still name one. Sign-out empties both sources, so the id must be asked for before that.
    if (const auto data = m_tokenStorage->userData()) {
        if (const auto user = AuthUser::decodeIfValid(*data))
            return user->id;
    }
    return std::nullopt;
}

void AuthService::deactivateSync()
{
    if (m_syncDeactivation)
        m_syncDeactivation->deactivate(signedOutUserId());
}

quint64 AuthService::sessionGeneration() const
{
    return sessionGenerations().value(m_tokenStorage->storageIdentity());
}

quint64 AuthService::accountGeneration() const
{
    return accountGenerations().value(m_tokenStorage->storageIdentity());
}

// Moves both counters, which drops all three kinds of token answer still under way. A renewal sent
// at session 5 finds 6 afterwards, and a code exchange sent at account 2 finds 3; neither stores
// anything.
void AuthService::endSession()
{
    ++sessionGenerations()[m_tokenStorage->storageIdentity()];
    ++accountGenerations()[m_tokenStorage->storageIdentity()];
}

// Moves the session counter alone. From session 5 and account 2 it goes to 6 and 2: a renewal sent
// at 5 is dropped, a code exchange sent at 2 still completes.
void AuthService::beginAnonymousSession()
{
    ++sessionGenerations()[m_tokenStorage->storageIdentity()];
}

QCoro::Task<void> AuthService::logout()
{
    logInfo(QStringLiteral("Logging out user"), category);
    // The counters move first, so that no answer still under way writes tokens after the clear.
    // Sync comes next because it is given the user's id, which is looked up in the current user or
    // the storage, both emptied below.
    endSession();
    deactivateSync();
    m_tokenStorage->clear();
    emit tokenStorageChanged();
    setIsAuthenticated(false);
    setCurrentUser(std::nullopt);
    setError(std::nullopt);
    logInfo(QStringLiteral("User logged out successfully"), category);
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    co_return;
}

void AuthService::injectTestAuth(const QString& accessToken, const std::optional<QString>& refreshToken)
{
    // The given tokens are a session of their own.
    endSession();
    m_tokenStorage->setAccessToken(accessToken);
    if (refreshToken)
        m_tokenStorage->setRefreshToken(*refreshToken);
    // 604,800 seconds are 7 × 24 × 3600, one week, so checkExistingSession() takes the token as
    // valid during that time instead of trying a refresh.
    m_tokenStorage->setAccessTokenExpiresAt(Clock::shared().wallNow().addSecs(604'800));
    emit tokenStorageChanged();
    setIsAuthenticated(true);
    logInfo(QStringLiteral("Test auth injected"), category);
}

// Device information update

QCoro::Task<void> AuthService::syncDeviceInfo()
{
    const auto accessToken = m_tokenStorage->accessToken();
    if (!accessToken)
        co_return;
    // Only an identifier that is already stored gets reported; making one is left to
    // resolveDeviceId().
    const auto deviceId = m_tokenStorage->deviceId();
    if (!deviceId)
        co_return;
    const QString appVersion = DeviceIdentity::appVersion();
    const QString osVersion = DeviceIdentity::osVersion();
    QJsonObject body {
        { QStringLiteral("device_id"), *deviceId },
        { QStringLiteral("platform"), QStringLiteral("macos") },
        { QStringLiteral("app_version"), appVersion },
        { QStringLiteral("os_version"), osVersion },
    };
    if (const auto country = deviceCountryCode())
        body.insert(QStringLiteral("country"), *country);
    HttpRequest request = HttpRequest::make("PATCH", QStringLiteral("/users/me/device"));
    request.withJson(body).withTimeout(std::chrono::seconds(10));
    // Arguments are built outside the co_await expression (g++ 12 may destroy
    // temporaries of a co_await expression twice).
    auto sending = m_http->send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    // A best-effort update: neither a missing answer nor an error status is passed on to the
    // caller. After the wait only locals are read, so the method does without a QPointer.
    if (!response.hasAnswer()) {
        logDebug(QStringLiteral("Device info sync failed: ") + describeTransportFailure(response), category);
        co_return;
    }
    if (response.statusCode == 200)
        logDebug(QStringLiteral("Device info synced: ") + appVersion + QStringLiteral(", ") + osVersion, category);
}

// Account deletion

QCoro::Task<void> AuthService::deleteAccount()
{
    QPointer<AuthService> self(this);
    logInfo(QStringLiteral("Deleting user account"), category);
    const auto accessToken = m_tokenStorage->accessToken();
    if (!accessToken)
        throw AuthError::notAuthenticated();
    const quint64 generation = sessionGeneration();
    HttpRequest request = HttpRequest::make("DELETE", QStringLiteral("/users/me"));
    request.withTimeout(std::chrono::seconds(30));
    // Arguments are built outside the co_await expression (g++ 12 may destroy
    // temporaries of a co_await expression twice).
    auto sending = m_http->send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    // Without an answer it is unknown whether the server deleted the account, so the local session
    // stays and the caller gets the error.
    if (!response.hasAnswer())
        throw transportError(response);
    if (!self)
        co_return;
    // A refusal is reported even if the session changed meanwhile; only a confirmed deletion goes
    // on to the counter test.
    if (response.statusCode != 200) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The conversion to QString is what runs the decoder, so hasError() has a meaning only
        // after this line. A body that is not valid UTF-8 is logged as 0 characters, and the text
        // itself stays out of the log.
        QString text = decoder.decode(response.body);
        if (decoder.hasError())
            text.clear();
        logError(QStringLiteral("Delete account failed: %1 (body of %2 characters)").arg(response.statusCode).arg(text.size()), category);
        throw AuthError::serverError(QString::number(response.statusCode), QStringLiteral("Failed to delete account"));
    }
    // A sign-out, a sign-in or a new anonymous session while the request ran
    // already ended the deleted account's session on this device; what is
    // stored now belongs to the session begun since.
    if (sessionGeneration() != generation) {
        logInfo(QStringLiteral("Account deleted after its session had ended here"), category);
        co_return;
    }
    // Sync is told whose secrets to drop before the session's traces go.
    endSession();
    deactivateSync();
    m_tokenStorage->clear();
    // A plain sign-out makes no such call. Here the device identifier goes as well, so a later
    // anonymous session has to resolve one again.
    m_tokenStorage->setDeviceId(std::nullopt);
    emit tokenStorageChanged();
    setIsAuthenticated(false);
    setCurrentUser(std::nullopt);
    setError(std::nullopt);
    logInfo(QStringLiteral("Account deleted successfully"), category);
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
}

// Browser sign-in

QCoro::Task<void> AuthService::startLogin()
{
    logInfo(QStringLiteral("Starting login flow"), category);
    // Not a coroutine itself: it hands on the task of startAuth(), which takes the path by value
    // and so keeps it in its own frame.
    return startAuth(QStringLiteral("/login"));
}

QCoro::Task<void> AuthService::startLoginViaBrowser()
{
    logInfo(QStringLiteral("Starting login flow (browser-only, for testing)"), category);
    return startAuth(QStringLiteral("/login"));
}

QCoro::Task<void> AuthService::startRegistration()
{
    logInfo(QStringLiteral("Starting registration flow"), category);
    return startAuth(QStringLiteral("/register"));
}

void AuthService::cancelAuthTimeout()
{
    if (m_authTimeoutTask) {
        // The task tests its token after sleeping, so a cancelled timeout does not end an attempt
        // begun later.
        m_authTimeoutTask->cancel();
        m_authTimeoutTask.reset();
    }
}

QCoro::Task<void> AuthService::startAuth(QString path)
{
    // Clears what an earlier attempt left behind. Its state is overwritten further down, so a late
    // callback from the old page fails the comparison.
    m_unopenedAddress.reset();
    setIsLoading(true);
    setError(std::nullopt);
    cancelAuthTimeout();
    QPointer<AuthService> self(this);
    // Armed before the page is opened and stopped in handleCallback(), so one limit covers both
    // the browser's start and the user's time on the page.
    m_authTimeoutTask = TaskHandle::start([self](CancellationToken token) -> QCoro::Task<void> {
        auto sleeping = sleepFor(loginTimeout, token);
        co_await std::move(sleeping);
        // The attempt ended already, unless its page waits to be opened by hand.
        if (token.isCancelled() || !self || !(self->m_isLoading || self->m_unopenedAddress))
            co_return;
        logWarning(QStringLiteral("Auth flow timeout after %1s").arg(double(loginTimeout.count()), 0, 'f', 1),
                   category);
        self->cancelAuthFlow(AuthError::timeout());
    });

    // The verifier stays in memory until the code exchange; the page address carries just the
    // challenge derived from it. The state goes out with the address and has to come back
    // unchanged in the callback.
    const auto verifier = PKCE::generateCodeVerifier(32);
    const auto state = PKCE::generateState(16);
    if (!verifier || !state) {
        // Without secure random values there is no safe attempt to make.
        logError(QStringLiteral("Secure random generator failed; sign-in not started"), category);
        cancelAuthTimeout();
        setError(AuthError::sessionError(QStringLiteral("Failed to generate secure random values")));
        setIsLoading(false);
        co_return;
    }
    const QString challenge = PKCE::generateCodeChallenge(*verifier, PKCE::ChallengeMethod::s256);
    m_currentPKCE = PKCE::PKCEPair { *verifier, challenge, PKCE::ChallengeMethod::s256 };
    logDebug(QStringLiteral("Generated PKCE pair, challenge: ") + redacted(challenge), category);
    m_currentState = *state;
    logDebug(QStringLiteral("Generated state: ") + redacted(*state), category);

    QUrl url(m_config.authBaseURL + path, QUrl::StrictMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), m_config.clientID);
    query.addQueryItem(QStringLiteral("redirect_uri"), m_config.redirectURI);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("code_challenge"), challenge);
    query.addQueryItem(QStringLiteral("code_challenge_method"), PKCE::rawValue(PKCE::ChallengeMethod::s256));
    query.addQueryItem(QStringLiteral("state"), *state);
    // Only an anonymous user is named, for the merge into the account; the id of a user with an
    // account is not added.
    if (m_currentUser && m_currentUser->isAnonymous) {
        query.addQueryItem(QStringLiteral("anonymous_user_id"), m_currentUser->id);
        logInfo(QStringLiteral("Including anonymous_user_id in OAuth request for account merge"), category);
    }
    // StrictMode makes a malformed address an invalid QUrl instead of a repaired one. Scheme and
    // host are tested as well, because a bare path such as "/login" is a valid relative URL.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        logError(QStringLiteral("Failed to build authorization URL"), category);
        setError(AuthError::invalidURL());
        setIsLoading(false);
        co_return;
    }
    url.setQuery(HttpTransport::encodedQuery(query), QUrl::StrictMode);
    logInfo(QStringLiteral("Opening auth URL in default browser: ") + urlWithoutQuery(url) + QStringLiteral("..."),
            category);
    auto opening = openAuthURLInBrowser(url);
    co_await std::move(opening);
}

QCoro::Task<void> AuthService::openAuthURLInBrowser(QUrl url)
{
    QPointer<AuthService> self(this);
    // The observer must stand before the opener runs: the page could redirect back before the
    // verdict arrives, and that callback would be lost.
    setupCallbackObserver();
    // The opener's verdict takes a moment; by then the attempt may have been
    // cancelled, replaced or completed, and its answer is of no use.
    const std::optional<QString> attempt = m_currentState;
    const BrowserOpener opener = m_browserOpener;
    auto opening = opener(url);
    const WebBrowserOpener::Verdict verdict = co_await std::move(opening);
    if (!self || !attempt || self->m_currentState != attempt || !self->m_isLoading)
        co_return;
    switch (verdict) {
    case WebBrowserOpener::Verdict::opened:
        // Loading stays on: the attempt now waits for its callback, a cancel or the timeout.
        logDebug(QStringLiteral("Auth URL opened in default browser successfully"), category);
        co_return;
    case WebBrowserOpener::Verdict::undecided:
        // Maybe a browser opened the page, maybe the opener hangs: the page is
        // offered to be opened by hand as well, and the attempt stays ready
        // for its callback (observer, state, pair, timeout).
        logInfo(QStringLiteral("Browser opener still running after %1s; auth URL offered to open by hand")
                    .arg(WebBrowserOpener::verdictWait.count()),
            category);
        // Set before loading is switched off: cancelAuth(), the timeout and handleCallback() take
        // an attempt as alive while either holds, so there must be no moment with neither. No
        // error is set, as the page may well be open.
        m_unopenedAddress = url;
        setIsLoading(false);
        co_return;
    case WebBrowserOpener::Verdict::failed: break;
    }
    logError(QStringLiteral("Failed to open URL in default browser"), category);
    // The user may still open the page by hand: the attempt stays ready for
    // its callback (observer, state, pair, timeout) while nothing is loading.
    m_unopenedAddress = url;
    // handleCallback() clears this error again when the page, opened by hand, comes back.
    setError(AuthError::browserNotOpened());
    setIsLoading(false);
}

void AuthService::setBrowserOpener(BrowserOpener opener)
{
    // An empty function restores the default opener, so the member can be called without a test.
    m_browserOpener = opener ? std::move(opener) : BrowserOpener(WebBrowserOpener::open);
}

void AuthService::setupCallbackObserver()
{
    // A repeated attempt would otherwise leave two observers, and one callback would be handled
    // twice.
    removeCallbackObserver();
    QPointer<AuthService> self(this);
    m_callbackObserver = NotificationCenter::shared().observe(
        NotificationNames::authCallback, this, [self](const Notification& notification) {
            if (!self)
                return;
            const QVariant value = notification.userInfo.value(QStringLiteral("url"));
            // The exact type is required because toUrl() would also convert a string. A
            // notification without the entry yields an invalid variant and ends here too.
            if (value.metaType() != QMetaType::fromType<QUrl>())
                return;
            // Handling spans the code exchange, so a second callback may arrive in between. Its
            // state is already used up, and it would report a mismatch over a sign-in that may
            // still succeed.
            if (self->m_handlingCallback) {
                logDebug(QStringLiteral("Callback ignored: another callback is being handled"), category);
                return;
            }
            const QUrl url = value.toUrl();
            TaskHandle::start([self, url](CancellationToken) -> QCoro::Task<void> {
                if (!self)
                    co_return;
                auto handling = self->handleCallback(url);
                co_await std::move(handling);
            });
        });
    logDebug(QStringLiteral("Callback observer setup for URL scheme"), category);
}

void AuthService::removeCallbackObserver()
{
    if (!m_callbackObserver)
        return;
    NotificationCenter::shared().removeObserver(*m_callbackObserver);
    m_callbackObserver.reset();
}

void AuthService::cancelAuth()
{
    // An attempt whose address waits to be opened by hand is still under way.
    if (!m_isLoading && !m_unopenedAddress)
        return;
    logInfo(QStringLiteral("Auth cancelled by user"), category);
    cancelAuthFlow(AuthError::userCancelled());
}

// Common end for the user's cancel and the timeout. Without state and observer a late callback has
// no effect, and openAuthURLInBrowser(), if still waiting for its verdict, sees the changed state
// and stops. The reason is published last, when nothing of the attempt is left.
void AuthService::cancelAuthFlow(const AuthError& error)
{
    m_unopenedAddress.reset();
    removeCallbackObserver();
    cancelAuthTimeout();
    m_currentState.reset();
    m_currentPKCE.reset();
    setIsLoading(false);
    setError(error);
}

QCoro::Task<void> AuthService::handleCallback(QUrl callbackURL)
{
    QPointer<AuthService> self(this);
    // From here the 30-second limit of the token request applies; the attempt's own timer could
    // otherwise cancel a sign-in in the middle of the exchange.
    cancelAuthTimeout();
    m_handlingCallback = true;
    // A state is good for one callback: it is taken here, whatever follows.
    const bool attemptPending = m_isLoading || m_unopenedAddress;
    // Copied before the reset. A repeated callback, or one with no attempt behind it, finds no
    // state and is rejected as a mismatch.
    const std::optional<QString> expectedState = m_currentState;
    m_currentState.reset();
    // A page opened by hand came back: the browser's failure is overcome.
    if (m_unopenedAddress) {
        m_unopenedAddress.reset();
        setError(std::nullopt);
    }

    // Closes the run and ends the observer, so a further callback needs a new attempt. It works on
    // this, so after the exchange it may be called only once the QPointer has been tested.
    const auto endRun = [this]() {
        m_handlingCallback = false;
        setIsLoading(false);
        removeCallbackObserver();
    };

    logInfo(QStringLiteral("Received callback URL: ") + urlWithoutQuery(callbackURL) + QStringLiteral("..."), category);
    if (!callbackURL.isValid() || !callbackURL.hasQuery()) {
        logError(QStringLiteral("Failed to parse callback URL"), category);
        setError(AuthError::invalidCallback());
        endRun();
        co_return;
    }
    // The fully encoded form keeps "%26" and "%3D" inside values as they are, which queryItem()
    // needs to split at the right places.
    const QString query = callbackURL.query(QUrl::FullyEncoded);

    const auto returnedState = queryItem(query, QStringLiteral("state"));
    // Runs before the error and the code are read, so a callback that does not belong to this
    // attempt can supply neither. A missing part fails like a wrong one: no pending attempt, no
    // expected state or no returned state.
    if (!attemptPending || !expectedState || !returnedState || *returnedState != *expectedState) {
        logError(QStringLiteral("State mismatch - possible CSRF attack. Expected: ")
                     + (expectedState ? redacted(*expectedState) : QStringLiteral("nil"))
                     + QStringLiteral(", received: ")
                     + (returnedState ? redacted(*returnedState) : QStringLiteral("nil")),
                 category);
        setError(AuthError::stateMismatch());
        endRun();
        co_return;
    }
    logDebug(QStringLiteral("State verification passed"), category);

    // An error takes precedence: if the query holds both an error and a code, the code is not
    // used.
    if (const auto serverError = queryItem(query, QStringLiteral("error"))) {
        const auto description = queryItem(query, QStringLiteral("error_description"));
        logError(QStringLiteral("Server returned error: ") + *serverError + QStringLiteral(" - ")
                     + description.value_or(QStringLiteral("no description")),
                 category);
        setError(AuthError::serverError(*serverError, description));
        endRun();
        co_return;
    }

    const auto code = queryItem(query, QStringLiteral("code"));
    if (!code) {
        logError(QStringLiteral("No authorization code in callback"), category);
        setError(AuthError::noAuthorizationCode());
        endRun();
        co_return;
    }
    logInfo(QStringLiteral("Received authorization code: ") + redacted(*code), category);

    std::exception_ptr failure;
    try {
        auto exchanging = exchangeCodeForTokens(*code);
        co_await std::move(exchanging);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        emit activationRequested();
        endRun();
        co_return;
    }
    // Rethrown to sort the failure by type. An AuthError is published as it is, a transport error
    // becomes tokenExchangeUnanswered, which tells it from a refusal by the server, and the rest
    // becomes tokenExchangeFailed.
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError& error) {
        logError(QStringLiteral("Token exchange failed: ") + error.debugDescription(), category);
        setError(error);
        emit activationRequested();
    } catch (const AuthTransportError& error) {
        logError(QStringLiteral("Token exchange failed: ") + error.localizedDescription(), category);
        setError(AuthError::tokenExchangeUnanswered(error.localizedDescription()));
    } catch (...) {
        const QString description = describeAuthFailure(failure);
        logError(QStringLiteral("Token exchange failed: ") + description, category);
        setError(AuthError::tokenExchangeFailed(description));
    }
    endRun();
}

QCoro::Task<void> AuthService::exchangeCodeForTokens(QString code)
{
    QPointer<AuthService> self(this);
    // The server can match the code to the challenge it was sent only with this attempt's
    // verifier, so without the pair no request is made.
    if (!m_currentPKCE) {
        logError(QStringLiteral("Missing PKCE data during token exchange"), category);
        throw AuthError::missingCodeVerifier();
    }
    const QJsonObject body {
        { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
        { QStringLiteral("code"), code },
        { QStringLiteral("code_verifier"), m_currentPKCE->verifier },
        { QStringLiteral("redirect_uri"), m_config.redirectURI },
        { QStringLiteral("client_id"), m_config.clientID },
    };
    logInfo(QStringLiteral("Exchanging authorization code for tokens..."), category);
    const auto start = Clock::shared().now();
    // An anonymous session begun meanwhile (its request was already out) does
    // not undo the sign-in; a sign-out, a deletion or another sign-in does.
    const quint64 generation = accountGeneration();
    const AuthTokenRequestMark inFlight;
    // Arguments are built outside the co_await expression (g++ 12 may destroy
    // temporaries of a co_await expression twice).
    auto sending = postTokenRequest(QStringLiteral("/oauth/token"), body);
    const HttpResponse response = co_await std::move(sending);
    if (!self)
        co_return;
    if (accountGeneration() != generation) {
        logInfo(QStringLiteral("Token exchange answer dropped: the session ended meanwhile"), category);
        throw requestCancelledError();
    }
    logDebug(QStringLiteral("Token exchange response: %1 in %2s").arg(response.statusCode).arg(elapsedSeconds(start)),
             category);
    if (response.statusCode != 200) {
        std::optional<QString> detail;
        // An error body in another format is no failure of its own: the decoding error is
        // swallowed, detail stays empty and the status is reported instead, for example "Status
        // 502".
        try {
            detail = ErrorResponse::decode(response.body).detail;
        } catch (const AuthDecodingError&) {
        }
        if (detail) {
            logError(QStringLiteral("Token exchange failed: detail of %1 characters").arg(detail->size()), category);
            throw AuthError::tokenExchangeFailed(*detail);
        }
        logError(QStringLiteral("Token exchange failed with status: %1").arg(response.statusCode), category);
        throw AuthError::tokenExchangeFailed(QStringLiteral("Status %1").arg(response.statusCode));
    }
    AuthResponse answer;
    // Decoded before the session changes, so a 200 answer with an unreadable body leaves an
    // earlier session's tokens in place.
    try {
        answer = AuthResponse::decode(response.body);
    } catch (const AuthDecodingError& error) {
        logError(QStringLiteral("Failed to decode auth response: ") + error.localizedDescription(), category);
        throw AuthError::decodingError(error.localizedDescription());
    }
    // The signed-in account's session begins: a renewal or another request of
    // the session before it still in flight stores nothing.
    endSession();
    storeTokens(answer.tokens);
    logDebug(QStringLiteral("Tokens stored in keychain"), category);
    const AuthUser user = answer.user();
    writeUserRecord(user);
    setCurrentUser(user);
    setIsAuthenticated(true);
    // The verifier has served its one exchange; with the pair gone, another call of this method
    // throws missingCodeVerifier.
    m_currentState.reset();
    m_currentPKCE.reset();
    logInfo(QStringLiteral("Authentication successful for user: ")
                + (user.email ? QStringLiteral("account with e-mail") : QStringLiteral("anonymous")),
            category);
    // Posted when storage, user and flag already describe the signed-in account; loading is
    // switched off only afterwards, when handleCallback() ends its run.
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
}
