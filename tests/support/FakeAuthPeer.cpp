/*
 * Plays an account service in memory: it creates accounts, hands out access and refresh tokens and
 * checks them on later requests. A session starts from a device id, a browser sign-in or
 * issueSession, and its rotated tokens share one family, so reuse of a refresh token can end the
 * whole session. Browser sign-in takes two steps: the page stores a single-use code with its
 * challenge, then the token endpoint exchanges it. The handlers share the maps of accounts, tokens
 * and codes and capture the peer, so it must live as long as the service answers its routes.
 */
#include "FakeAuthPeer.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

namespace {

FakeAnswer detail(int status, const QString& text)
{
    return FakeAnswer::json(status, QJsonObject { { QStringLiteral("detail"), text } });
}

QJsonObject userJson(const FakeAuthPeer::Account& account)
{
    QJsonObject object { { QStringLiteral("user_id"), account.userId },
                         { QStringLiteral("is_anonymous"), account.isAnonymous } };
    if (account.email)
        object.insert(QStringLiteral("email"), *account.email);
    if (account.fullName)
        object.insert(QStringLiteral("full_name"), *account.fullName);
    return object;
}

} // namespace

FakeAuthPeer::FakeAuthPeer(FakeService& service, QObject* parent) : QObject(parent), m_service(service)
{
    installRoutes();
}

void FakeAuthPeer::installRoutes()
{
    // The gate is read at each request, so setting or clearing it takes effect without
    // reinstalling the routes.
    m_service.route("POST", apiPrefix + "/auth/anonymous", [this](const FakeRequest& r) {
        FakeAnswer answer = anonymous(r);
        if (anonymousGate)
            answer.heldBy(anonymousGate);
        return answer;
    });
    m_service.route("POST", apiPrefix + "/oauth/token", [this](const FakeRequest& r) {
        FakeAnswer answer = token(r);
        if (tokenGate)
            answer.heldBy(tokenGate);
        return answer;
    });
    m_service.route("GET", "/auth/login", [this](const FakeRequest& r) { return signInPage(r); });
    m_service.route("GET", "/auth/register", [this](const FakeRequest& r) { return signInPage(r); });
    m_service.route("GET", apiPrefix + "/auth/me", [this](const FakeRequest& r) { return me(r); });
    m_service.route("PATCH", apiPrefix + "/users/me/device", [this](const FakeRequest& r) { return device(r); });
    m_service.route("DELETE", apiPrefix + "/users/me", [this](const FakeRequest& r) {
        FakeAnswer answer = deleteMe(r);
        if (deletionGate)
            answer.heldBy(deletionGate);
        return answer;
    });
}

int FakeAuthPeer::refreshRequests(const QString& refreshToken) const
{
    int count = 0;
    // Only the request bodies matter here, not the outcome, so refused attempts with this token
    // are included.
    for (const FakeRequest& request : m_service.requests("POST", apiPrefix + "/oauth/token")) {
        const QJsonObject body = request.json().object();
        if (body.value(QStringLiteral("grant_type")).toString() == QLatin1String("refresh_token")
            && body.value(QStringLiteral("refresh_token")).toString() == refreshToken)
            ++count;
    }
    return count;
}

// One counter serves every kind, so no number comes twice. On a fresh peer a new device's first
// session gets anon-1, family-2, access-3 and refresh-4; a refresh then gives access-5 and
// refresh-6, still in family-2.
QString FakeAuthPeer::nextToken(const QString& kind)
{
    return kind + QStringLiteral("-") + QString::number(++m_counter);
}

FakeAuthPeer::Session FakeAuthPeer::issueSession(const Account& account)
{
    // Storing the account replaces one with the same id and makes a deleted one exist again.
    m_accounts.insert(account.userId, account);
    const QString family = nextToken(QStringLiteral("family"));
    const QString access = nextToken(QStringLiteral("access"));
    const QString refresh = nextToken(QStringLiteral("refresh"));
    m_accessTokens.insert(access, account.userId);
    m_accessFamilies.insert(access, family);
    m_refreshTokens.insert(refresh, RefreshRecord { family, account.userId, false });
    return Session { access, refresh };
}

// The caller chooses the family: a refresh passes the old one on, the other callers a new one, and
// that alone ties a token pair to earlier ones.
FakeAnswer FakeAuthPeer::tokenAnswer(const Account& account, bool isNewUser, const QString& family)
{
    const QString access = nextToken(QStringLiteral("access"));
    const QString refresh = nextToken(QStringLiteral("refresh"));
    m_accessTokens.insert(access, account.userId);
    m_accessFamilies.insert(access, family);
    m_refreshTokens.insert(refresh, RefreshRecord { family, account.userId, false });
    QJsonObject body = userJson(account);
    body.insert(QStringLiteral("tokens"),
                QJsonObject { { QStringLiteral("access_token"), access },
                              { QStringLiteral("refresh_token"), refresh },
                              { QStringLiteral("expires_in"), accessTokenLifetime } });
    body.insert(QStringLiteral("is_new_user"), isNewUser);
    return FakeAnswer::json(200, body);
}

// Takes the family by value because token() passes the string inside a record that the first loop
// erases; a reference would dangle halfway through. Used records go as well, so a third use of the
// same token finds nothing and is answered as invalid, without another revocation.
void FakeAuthPeer::revokeFamily(QString family)
{
    ++m_revokedFamilies;
    for (auto it = m_refreshTokens.begin(); it != m_refreshTokens.end();)
        it = it->family == family ? m_refreshTokens.erase(it) : std::next(it);
    for (auto it = m_accessFamilies.begin(); it != m_accessFamilies.end();) {
        if (*it == family) {
            m_accessTokens.remove(it.key());
            it = m_accessFamilies.erase(it);
        } else {
            ++it;
        }
    }
}

FakeAnswer FakeAuthPeer::anonymous(const FakeRequest& request)
{
    const QJsonObject body = request.json().object();
    const QString deviceId = body.value(QStringLiteral("device_id")).toString();
    if (deviceId.isEmpty() || body.value(QStringLiteral("platform")).toString().isEmpty())
        return detail(422, QStringLiteral("device_id and platform are required"));
    bool isNew = false;
    // The device entry outlives a deleted account, so the account is looked up too: after deleteMe
    // the same device gets a fresh account with is_new_user true, and its entry is overwritten.
    if (!m_deviceAccounts.contains(deviceId) || !m_accounts.contains(m_deviceAccounts.value(deviceId))) {
        const Account account { nextToken(QStringLiteral("anon")), std::nullopt, std::nullopt, true };
        m_accounts.insert(account.userId, account);
        m_deviceAccounts.insert(deviceId, account.userId);
        isNew = true;
    }
    return tokenAnswer(m_accounts.value(m_deviceAccounts.value(deviceId)), isNew, nextToken(QStringLiteral("family")));
}

FakeAnswer FakeAuthPeer::token(const FakeRequest& request)
{
    const QJsonObject body = request.json().object();
    const QString grant = body.value(QStringLiteral("grant_type")).toString();
    if (body.value(QStringLiteral("client_id")).toString() != clientId)
        return detail(401, QStringLiteral("unknown client"));

    if (grant == QLatin1String("refresh_token")) {
        const QString presented = body.value(QStringLiteral("refresh_token")).toString();
        const auto it = m_refreshTokens.find(presented);
        if (it == m_refreshTokens.end())
            return detail(401, QStringLiteral("invalid refresh token"));
        if (it->used) {
            // A rotated token came back: the whole family is revoked.
            revokeFamily(it->family);
            return detail(401, QStringLiteral("refresh token reused"));
        }
        // Marked, not erased, so that a second use can be told from an unknown token. This comes
        // before the account check, so a refresh refused for a deleted account uses the token up
        // too.
        it->used = true;
        // A copy, since tokenAnswer adds to the same map while it still reads the family.
        const RefreshRecord record = *it;
        if (!m_accounts.contains(record.userId))
            return detail(401, QStringLiteral("account gone"));
        return tokenAnswer(m_accounts.value(record.userId), false, record.family);
    }

    if (grant == QLatin1String("authorization_code")) {
        const QString code = body.value(QStringLiteral("code")).toString();
        if (!m_codes.contains(code))
            return detail(400, QStringLiteral("invalid or used authorization code"));
        // Taken out before the checks below, so a wrong verifier or redirect_uri also spends the
        // code and a retry needs a new sign-in.
        const PendingCode pending = m_codes.take(code); // single use
        const QByteArray verifier = body.value(QStringLiteral("code_verifier")).toString().toUtf8();
        // The S256 method of PKCE: the raw 32-byte digest in base64url without padding, which
        // makes 43 characters. A hex digest or a trailing "=" would not match the client's
        // challenge.
        const QString challenge = QString::fromLatin1(
            QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        if (challenge != pending.challenge)
            return detail(400, QStringLiteral("PKCE verification failed"));
        if (body.value(QStringLiteral("redirect_uri")).toString() != pending.redirectUri)
            return detail(400, QStringLiteral("redirect_uri mismatch"));
        return tokenAnswer(m_accounts.value(pending.userId), false, nextToken(QStringLiteral("family")));
    }
    return detail(400, QStringLiteral("unsupported grant_type"));
}

FakeAnswer FakeAuthPeer::signInPage(const FakeRequest& request)
{
    const QString redirect = request.queryValue(QStringLiteral("redirect_uri"));
    const QString state = request.queryValue(QStringLiteral("state"));
    // Checked before anything is stored, and answered in place with 400, because an address that
    // does not match must not be redirected to.
    if (request.queryValue(QStringLiteral("client_id")) != clientId || redirect != redirectUri
        || request.queryValue(QStringLiteral("response_type")) != QLatin1String("code")
        || request.queryValue(QStringLiteral("code_challenge_method")) != QLatin1String("S256"))
        return FakeAnswer::text(400, "bad authorization request");

    QUrlQuery answer;
    if (signInError) {
        answer.addQueryItem(QStringLiteral("error"), *signInError);
        if (signInErrorDescription)
            answer.addQueryItem(QStringLiteral("error_description"), *signInErrorDescription);
    } else {
        if (const auto anonymousId = request.queryItem(QStringLiteral("anonymous_user_id")))
            m_mergedAnonymousIds.append(*anonymousId);
        // Stored at each sign-in, so changes to signInAccount apply and a deleted account exists
        // again before its code is exchanged.
        m_accounts.insert(signInAccount.userId, signInAccount);
        const QString code = nextToken(QStringLiteral("code"));
        m_codes.insert(code, PendingCode { request.queryValue(QStringLiteral("code_challenge")), redirect,
                                           request.queryValue(QStringLiteral("client_id")), signInAccount.userId });
        answer.addQueryItem(QStringLiteral("code"), code);
    }
    // Sent back with errors as well, so the client can match either outcome to its own request.
    answer.addQueryItem(QStringLiteral("state"), state);
    QUrl location(redirect);
    location.setQuery(answer);
    return FakeAnswer::text(302, QByteArray()).withHeader("Location", location.toEncoded());
}

std::optional<QString> FakeAuthPeer::bearerUser(const FakeRequest& request) const
{
    const QByteArray header = request.header("Authorization");
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    // 7 is the length of "Bearer " with its space.
    const QString token = QString::fromUtf8(header.mid(7));
    if (!m_accessTokens.contains(token))
        return std::nullopt;
    return m_accessTokens.value(token);
}

FakeAnswer FakeAuthPeer::me(const FakeRequest& request)
{
    const auto user = bearerUser(request);
    if (!user || !m_accounts.contains(*user))
        return detail(401, QStringLiteral("not authenticated"));
    return FakeAnswer::json(200, userJson(m_accounts.value(*user)));
}

FakeAnswer FakeAuthPeer::device(const FakeRequest& request)
{
    if (!bearerUser(request))
        return detail(401, QStringLiteral("not authenticated"));
    if (request.json().object().value(QStringLiteral("device_id")).toString().isEmpty())
        return detail(422, QStringLiteral("device_id is required"));
    // The device id is checked but not kept, so it is not tied to the account here.
    return FakeAnswer::json(200, QJsonObject { { QStringLiteral("ok"), true } });
}

FakeAnswer FakeAuthPeer::deleteMe(const FakeRequest& request)
{
    const auto user = bearerUser(request);
    if (!user || !m_accounts.contains(*user))
        return detail(401, QStringLiteral("not authenticated"));
    // The user's access tokens go in all sessions, not just the one presented. Refresh tokens
    // stay, so an unused one later gets "account gone" and not "invalid refresh token".
    m_accounts.remove(*user);
    for (auto it = m_accessTokens.begin(); it != m_accessTokens.end();)
        it = *it == *user ? m_accessTokens.erase(it) : std::next(it);
    return FakeAnswer::json(200, QJsonObject { { QStringLiteral("deleted"), true } });
}
