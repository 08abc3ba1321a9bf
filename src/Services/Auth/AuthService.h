#pragma once

#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Platform/Desktop/WebBrowserOpener.h"
#include "Services/Auth/AuthServiceProtocol.h"
#include "Services/Auth/PKCE.h"
#include "Services/Auth/TokenStorageProtocol.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class HttpTransport;
class QJsonObject;
struct HttpResponse;
class SyncDeactivation;
struct AuthRefreshFlight;

// The account session of the application: whether a session is active, its
// user, the flags the sign-in views watch, and the token storage where the
// tokens, the expiry, the user record and the device identifier live. Lives on
// the main thread; every operation resumes there. Each observable property
// emits its change signal only when the written value differs.
class AuthService : public QObject, public AuthServiceProtocol {
    Q_OBJECT
public:
    struct Config {
        QString authBaseURL;
        QString apiBaseURL;
        QString callbackURLScheme;
        QString redirectURI;
        QString clientID;

        // Built once, on first use, from the server environment.
        static const Config& production();
    };

    // Opens an address in the user's browser; answers what became of it.
    using BrowserOpener = std::function<QCoro::Task<WebBrowserOpener::Verdict>(QUrl)>;

    static constexpr std::chrono::seconds loginTimeout { 120 };

    // A null storage means the environment's default (in-memory in the test
    // mode, the keychain otherwise); an absent config means production.
    explicit AuthService(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
                         std::optional<Config> config = std::nullopt, QObject* parent = nullptr);
    ~AuthService() override;

    static AuthService& shared();

    // The default storage for this process: in-memory in the test mode, the
    // keychain otherwise (the composition root installs the same choice as
    // ServiceContainer's keychain factory).
    static std::shared_ptr<TokenStorageProtocol> defaultTokenStorageForCurrentEnvironment();

    // Observable state.
    bool isAuthenticated() const override { return m_isAuthenticated; }
    bool isLoading() const override { return m_isLoading; }
    std::optional<AuthError> error() const override { return m_error; }
    std::optional<AuthUser> currentUser() const override { return m_currentUser; }
    bool isNewUser() const override { return m_isNewUser; }
    std::optional<QUrl> unopenedSignInAddress() const override { return m_unopenedAddress; }
    void setIsAuthenticated(bool value);
    void setIsLoading(bool value);
    void setError(const std::optional<AuthError>& value);
    void setCurrentUser(const std::optional<AuthUser>& value);
    void setIsNewUser(bool value);

    const Config& config() const { return m_config; }
    const std::shared_ptr<TokenStorageProtocol>& tokenStorage() const { return m_tokenStorage; }

    // Session operations.
    QCoro::Task<void> createAnonymousSession() override;
    QCoro::Task<void> checkExistingSession() override;
    // One refresh runs at a time for each token storage: a caller over the
    // same stored values arriving while one is in flight joins it and gets its
    // outcome, so a refresh token is never sent twice. The request belongs to
    // no caller: it goes on when the service that started it is destroyed,
    // and its answer is stored.
    QCoro::Task<void> refreshAccessToken() override;
    // As above; cancelling giveUp ends this call's wait only (it then fails as
    // cancelled). The request goes on, its tokens are stored, and later
    // callers join it until it ends.
    QCoro::Task<void> refreshAccessToken(CancellationToken giveUp);
    // A token answer is stored only for the session that sent its request.
    // Sign-out, account deletion, a sign-in (code exchange), a new anonymous
    // session and a test session each end the session before: a refresh,
    // anonymous session or code exchange sent before then stores nothing, and
    // its callers get a cancelled request (an anonymous session's caller
    // gets AnonymousSessionDropped). One exception: a sign-in outranks an
    // anonymous session begun while its code was being exchanged.
    QCoro::Task<void> logout() override;
    void injectTestAuth(const QString& accessToken, const std::optional<QString>& refreshToken = std::nullopt);
    QCoro::Task<void> syncDeviceInfo() override;
    QCoro::Task<void> deleteAccount() override;

    // Browser sign-in.
    QCoro::Task<void> startLogin() override;
    QCoro::Task<void> startLoginViaBrowser();
    QCoro::Task<void> startRegistration() override;
    void cancelAuth() override;

    // Token requests (renewals, code exchanges, anonymous sessions) of every
    // instance in flight now, from their sending until their answer has been
    // stored or dropped.
    static int tokenRequestsInFlight();
    // Completes once no token request is in flight (also those sent while it
    // waits); at once when none is. Awaited at quit, so that an answer that
    // rotates or creates tokens is stored before the process ends.
    static QCoro::Task<void> tokenRequestsEnded();

    // Device identity (see DeviceIdentity).
    static std::optional<QString> hardwareDeviceId();
    static std::optional<QString> generateUUIDv7();
    static std::optional<QString> deviceFingerprint();
    static std::optional<QString> deviceCountryCode();

    // Replaces the default browser (tests). A null opener restores it.
    void setBrowserOpener(BrowserOpener opener);
    // The sync engine's deactivation, called on sign-out and account deletion.
    void setSyncDeactivation(SyncDeactivation* deactivation) { m_syncDeactivation = deactivation; }

    // Diagnostics for tests: whether a callback observer is registered and a
    // sign-in timeout is live.
    bool hasCallbackObserver() const { return m_callbackObserver.has_value(); }
    bool hasAuthTimeoutTask() const { return m_authTimeoutTask.has_value(); }
    bool hasPendingState() const { return m_currentState.has_value(); }
    bool hasPendingPKCE() const { return m_currentPKCE.has_value(); }
    // The background device-information update of the last restore.
    std::optional<TaskHandle> deviceInfoTask() const { return m_deviceInfoTask; }

signals:
    void isAuthenticatedChanged(bool value);
    void isLoadingChanged(bool value);
    void errorChanged();
    void currentUserChanged();
    void isNewUserChanged(bool value);
    // Something the service wrote into the token storage.
    void tokenStorageChanged();
    // A sign-in ended in the browser: the application should come to the front.
    void activationRequested();

private:
    // Advanced whenever a session over the same stored values ends or a new one
    // begins (sign-out, account deletion, a sign-in, a new anonymous session, a
    // test session); an answer to a request sent under an older generation is
    // dropped.
    quint64 sessionGeneration() const;
    // Advanced by the same as the session generation except a new anonymous
    // session: a code exchange answered after one still signs the user in.
    quint64 accountGeneration() const;
    void endSession();
    void beginAnonymousSession();
    QCoro::Task<void> ensureStorageLoaded();
    QCoro::Task<void> startAuth(QString path);
    void cancelAuthFlow(const AuthError& error);
    QCoro::Task<void> openAuthURLInBrowser(QUrl url);
    void setupCallbackObserver();
    void removeCallbackObserver();
    void cancelAuthTimeout();
    QCoro::Task<void> handleCallback(QUrl callbackURL);
    QCoro::Task<void> exchangeCodeForTokens(QString code);
    std::shared_ptr<AuthRefreshFlight> startRefreshFlight(quint64 generation);
    static QCoro::Task<void> runRefreshFlight(std::shared_ptr<AuthRefreshFlight> flight,
                                              std::shared_ptr<TokenStorageProtocol> storage, Config config,
                                              QPointer<AuthService> starter);
    static QCoro::Task<AuthUser> performRefresh(std::shared_ptr<TokenStorageProtocol> storage, Config config,
                                                quint64 generation, QPointer<AuthService> starter);
    QCoro::Task<HttpResponse> postTokenRequest(QString path, QJsonObject body);
    QString resolveDeviceId();
    void storeTokens(const AuthTokens& tokens);
    void writeUserRecord(const AuthUser& user);
    std::optional<QString> signedOutUserId() const;
    void deactivateSync();

    bool m_isAuthenticated = false;
    bool m_isLoading = false;
    std::optional<AuthError> m_error;
    std::optional<AuthUser> m_currentUser;
    bool m_isNewUser = false;
    std::optional<QString> m_currentState;
    std::optional<PKCE::PKCEPair> m_currentPKCE;
    std::optional<QUrl> m_unopenedAddress;
    std::optional<NotificationCenter::Token> m_callbackObserver;
    std::optional<TaskHandle> m_authTimeoutTask;
    bool m_handlingCallback = false;
    std::optional<TaskHandle> m_deviceInfoTask;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    Config m_config;
    HttpTransport* m_http;
    BrowserOpener m_browserOpener;
    SyncDeactivation* m_syncDeactivation = nullptr;
};
