#pragma once

// The account side of the test peer: anonymous device accounts, the OAuth token
// endpoint (authorization-code grant with PKCE, refresh grant with rotation and
// reuse detection), the browser sign-in and registration pages (answering with
// a redirect to the callback address), the user and device resources and the
// account deletion. Installs its routes on a FakeService; tests replace single
// routes on the service to script failures.

#include "FakeService.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class FakeAuthPeer : public QObject {
    Q_OBJECT
public:
    static inline const QString apiPrefix = QStringLiteral("/api/v1");
    static inline const QString clientId = QStringLiteral("murmelo-macos");
    static inline const QString redirectUri = QStringLiteral("murmelo://auth/callback");

    struct Account {
        QString userId;
        std::optional<QString> email;
        std::optional<QString> fullName;
        bool isAnonymous = false;
    };

    explicit FakeAuthPeer(FakeService& service, QObject* parent = nullptr);

    // (Re)installs the peer's own routes, replacing scripted ones.
    void installRoutes();

    QString apiBaseURL() const { return m_service.baseUrl() + apiPrefix; }
    QString authBaseURL() const { return m_service.baseUrl() + QStringLiteral("/auth"); }

    // The account the browser pages sign in to.
    Account signInAccount { QStringLiteral("user-signed-in"), QStringLiteral("ada@example.org"),
                            QStringLiteral("Ada Lovelace"), false };
    // When set, the sign-in page redirects with this "error" (and description).
    std::optional<QString> signInError;
    std::optional<QString> signInErrorDescription;
    qint64 accessTokenLifetime = 3600;
    // When set, the token endpoint's answers are held back until it opens. The
    // peer decides each answer when the request arrives (a refresh token is
    // used up then), as a service does that answers late.
    std::shared_ptr<FakeGate> tokenGate;
    // The same for the anonymous device session's answers, and the account
    // deletion's.
    std::shared_ptr<FakeGate> anonymousGate;
    std::shared_ptr<FakeGate> deletionGate;
    int refreshRequests(const QString& refreshToken) const;

    // Issues a session for an account directly (tests that start signed in).
    struct Session {
        QString accessToken;
        QString refreshToken;
    };
    Session issueSession(const Account& account);

    bool isAccessTokenValid(const QString& token) const { return m_accessTokens.contains(token); }
    // The account an access token belongs to.
    std::optional<QString> userIdForAccessToken(const QString& token) const
    {
        const auto it = m_accessTokens.constFind(token);
        return it == m_accessTokens.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    bool accountExists(const QString& userId) const { return m_accounts.contains(userId); }
    // The anonymous account ids named in sign-in requests, in order.
    QStringList mergedAnonymousIds() const { return m_mergedAnonymousIds; }
    int revokedFamilies() const { return m_revokedFamilies; }

private:
    struct RefreshRecord {
        QString family;
        QString userId;
        bool used = false;
    };
    struct PendingCode {
        QString challenge;
        QString redirectUri;
        QString clientId;
        QString userId;
    };

    FakeAnswer anonymous(const FakeRequest& request);
    FakeAnswer token(const FakeRequest& request);
    FakeAnswer signInPage(const FakeRequest& request);
    FakeAnswer me(const FakeRequest& request);
    FakeAnswer device(const FakeRequest& request);
    FakeAnswer deleteMe(const FakeRequest& request);

    std::optional<QString> bearerUser(const FakeRequest& request) const;
    FakeAnswer tokenAnswer(const Account& account, bool isNewUser, const QString& family);
    QString nextToken(const QString& kind);
    void revokeFamily(QString family);

    FakeService& m_service;
    int m_counter = 0;
    int m_revokedFamilies = 0;
    QMap<QString, Account> m_accounts;          // by user id
    QMap<QString, QString> m_deviceAccounts;    // device id -> user id
    QMap<QString, QString> m_accessTokens;      // token -> user id
    QMap<QString, QString> m_accessFamilies;    // token -> family
    QMap<QString, RefreshRecord> m_refreshTokens;
    QMap<QString, PendingCode> m_codes;
    QStringList m_mergedAnonymousIds;
};
