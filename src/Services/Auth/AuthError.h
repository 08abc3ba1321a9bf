#pragma once

#include <QString>

#include <exception>
#include <optional>

// The one error type of the authentication service. Its user-facing text is
// errorDescription(); httpStatusCode() reads back the HTTP status that the
// producers put into serverError's code and into tokenExchangeFailed's
// "Status <n>" message.
class AuthError {
public:
    enum class Kind {
        invalidURL,
        userCancelled,
        sessionError,
        noCallback,
        invalidCallback,
        stateMismatch,
        serverError,
        noAuthorizationCode,
        missingCodeVerifier,
        tokenExchangeFailed,
        notAuthenticated,
        networkError,
        decodingError,
        timeout,
        anonymousAuthFailed,
        accountLinkFailed,
        accountAlreadyLinked,
    };

    static AuthError invalidURL() { return AuthError(Kind::invalidURL); }
    static AuthError userCancelled() { return AuthError(Kind::userCancelled); }
    static AuthError sessionError(const QString& message) { return AuthError(Kind::sessionError, message); }
    static AuthError noCallback() { return AuthError(Kind::noCallback); }
    static AuthError invalidCallback() { return AuthError(Kind::invalidCallback); }
    static AuthError stateMismatch() { return AuthError(Kind::stateMismatch); }
    static AuthError serverError(const QString& code, const std::optional<QString>& message);
    static AuthError noAuthorizationCode() { return AuthError(Kind::noAuthorizationCode); }
    static AuthError missingCodeVerifier() { return AuthError(Kind::missingCodeVerifier); }
    static AuthError tokenExchangeFailed(const QString& message) { return AuthError(Kind::tokenExchangeFailed, message); }
    // An exchange whose request got no answer from the service (no connection,
    // TLS failure, timeout); cause is the transport's description. It equals
    // tokenExchangeFailed(cause) and only reads differently to the user.
    static AuthError tokenExchangeUnanswered(const QString& cause)
    {
        AuthError error(Kind::tokenExchangeFailed, cause);
        error.m_unanswered = true;
        return error;
    }
    static AuthError notAuthenticated() { return AuthError(Kind::notAuthenticated); }
    static AuthError networkError(const QString& message) { return AuthError(Kind::networkError, message); }
    static AuthError decodingError(const QString& message) { return AuthError(Kind::decodingError, message); }
    static AuthError timeout() { return AuthError(Kind::timeout); }
    static AuthError anonymousAuthFailed(const QString& message) { return AuthError(Kind::anonymousAuthFailed, message); }
    static AuthError accountLinkFailed(const QString& message) { return AuthError(Kind::accountLinkFailed, message); }
    static AuthError accountAlreadyLinked() { return AuthError(Kind::accountAlreadyLinked); }
    // The sign-in page could not be opened: no web browser answered.
    static AuthError browserNotOpened() { return sessionError(QStringLiteral("Failed to open browser")); }

    Kind kind() const { return m_kind; }
    // The text payload (the code for serverError); empty for cases without one.
    const QString& payload() const { return m_payload; }
    // serverError's optional message.
    const std::optional<QString>& serverMessage() const { return m_serverMessage; }

    QString errorDescription() const;
    // What the user reads: a sentence in the interface language that says
    // what happened and what to do, without the technical cause (which goes
    // to the log where the error arises).
    QString userMessage() const;
    std::optional<qint64> httpStatusCode() const;
    bool requiresReauthentication() const;
    // The case name and its payload, e.g. tokenExchangeFailed("Status 400").
    QString debugDescription() const;

    bool operator==(const AuthError& other) const;
    bool operator!=(const AuthError& other) const { return !(*this == other); }

    // Reads a base-10 signed 64-bit integer: an optional sign, then digits only.
    static std::optional<qint64> parseInteger(const QString& text);

private:
    explicit AuthError(Kind kind, QString payload = {}) : m_kind(kind), m_payload(std::move(payload)) { }

    Kind m_kind;
    QString m_payload;
    std::optional<QString> m_serverMessage;
    bool m_unanswered = false;
};

// A request that got no HTTP answer (no connection, TLS failure, timeout,
// cancellation). Thrown unchanged to the callers, as the transport's own error.
class AuthTransportError : public std::exception {
public:
    explicit AuthTransportError(QString description) : m_description(std::move(description)), m_utf8(m_description.toUtf8()) { }
    const QString& localizedDescription() const { return m_description; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// The answer to a request for an anonymous device session came after the
// session it was asked for had ended (a sign-out, a sign-in, another session
// begun since): it was dropped and nothing was stored. A cancelled request to
// callers that take it as a transport error.
class AnonymousSessionDropped : public AuthTransportError {
public:
    AnonymousSessionDropped() : AuthTransportError(QStringLiteral("The request was cancelled.")) { }
};

// A body that does not decode as the expected record.
class AuthDecodingError : public std::exception {
public:
    explicit AuthDecodingError(QString description) : m_description(std::move(description)), m_utf8(m_description.toUtf8()) { }
    const QString& localizedDescription() const { return m_description; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// The user-facing description of any error the service throws.
QString describeAuthFailure(std::exception_ptr error);

// Whether a failed refresh means the user must sign in again: an AuthError
// that requires it (no refresh token, or the service refused with 401 or 403).
bool failureRequiresReauthentication(std::exception_ptr error);
