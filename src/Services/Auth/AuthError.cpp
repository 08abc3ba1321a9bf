/*
 * Builds the texts and decisions that depend on an authentication error's kind and payload: a
 * technical description, a translated sentence for the user, a debug form and the question of
 * whether to sign in again. That last decision rests on the HTTP status, which httpStatusCode()
 * recovers from the payload text through parseInteger(). Two free functions at the end apply the
 * same logic to an exception_ptr of any type.
 */
#include "Services/Auth/AuthError.h"

#include "Localization/LocalizationManager.h"

#include <QStringList>

#include <limits>

AuthError AuthError::serverError(const QString& code, const std::optional<QString>& message)
{
    // The constructor takes only the kind and payload, so the optional message is set afterwards;
    // when it is absent, errorDescription() falls back to "Unknown error".
    AuthError error(Kind::serverError, code);
    error.m_serverMessage = message;
    return error;
}

QString AuthError::errorDescription() const
{
    switch (m_kind) {
    case Kind::invalidURL: return QStringLiteral("Invalid authorization URL");
    case Kind::userCancelled: return QStringLiteral("Login cancelled");
    case Kind::sessionError: return QStringLiteral("Session error: ") + m_payload;
    case Kind::noCallback: return QStringLiteral("No callback received");
    case Kind::invalidCallback: return QStringLiteral("Invalid callback URL");
    case Kind::stateMismatch: return QStringLiteral("Security validation failed");
    case Kind::serverError:
        return QStringLiteral("Server error (") + m_payload + QStringLiteral("): ")
            + m_serverMessage.value_or(QStringLiteral("Unknown error"));
    case Kind::noAuthorizationCode: return QStringLiteral("No authorization code received");
    case Kind::missingCodeVerifier: return QStringLiteral("Missing code verifier");
    case Kind::tokenExchangeFailed: return QStringLiteral("Token exchange failed: ") + m_payload;
    case Kind::notAuthenticated: return QStringLiteral("Not authenticated");
    case Kind::networkError: return QStringLiteral("Network error: ") + m_payload;
    case Kind::decodingError: return QStringLiteral("Failed to decode response: ") + m_payload;
    case Kind::timeout: return QStringLiteral("Login timed out. Please try again.");
    case Kind::anonymousAuthFailed: return QStringLiteral("Anonymous authentication failed: ") + m_payload;
    case Kind::accountLinkFailed: return QStringLiteral("Failed to link account: ") + m_payload;
    case Kind::accountAlreadyLinked: return QStringLiteral("Account is already linked to an email");
    }
    return {};
}

QString AuthError::userMessage() const
{
    const auto t = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    switch (m_kind) {
    case Kind::userCancelled: return t("auth.error.cancelled");
    case Kind::timeout: return t("auth.error.timedOut");
    case Kind::accountAlreadyLinked: return t("auth.error.alreadyLinked");
    case Kind::sessionError:
        // The browser case has no kind of its own and is recognised by its payload text, so
        // changing the text in browserNotOpened() is harmless only while producers build the error
        // through that function.
        if (*this == browserNotOpened())
            return t("auth.error.noBrowser");
        return t("auth.error.failed");
    // The service answered and refused the exchange (a status, its own
    // detail), or the request never reached it.
    case Kind::tokenExchangeFailed: return t(m_unanswered ? "auth.error.connection" : "auth.error.failed");
    case Kind::networkError: return t("auth.error.connection");
    case Kind::anonymousAuthFailed: return t("auth.error.sessionNotStarted");
    default: return t("auth.error.failed");
    }
}

std::optional<qint64> AuthError::parseInteger(const QString& text)
{
    // The whole text must be a number: an empty text, a lone sign, a space or any trailing
    // character gives nullopt. "-12" passes through -1 and -12 and is returned as is, while "401"
    // passes through -4, -40 and -401 and is negated at the end.
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size())
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tests for overflow before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580, a next digit of 8 gives exactly the minimum and passes, while 9
        // makes the limit -922337203685477579 and is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart in 64 bits, so 9223372036854775808 without a
        // minus sign is out of range.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<qint64> AuthError::httpStatusCode() const
{
    if (m_kind == Kind::serverError)
        return parseInteger(m_payload);
    if (m_kind == Kind::tokenExchangeFailed) {
        // Looks for the exact, case-sensitive word "Status" and reads the word after it: "Status
        // 400" gives 400, while a payload without that word, or with nothing after it, gives
        // nullopt.
        const QStringList words = m_payload.split(u' ', Qt::SkipEmptyParts);
        const int at = words.indexOf(QStringLiteral("Status"));
        if (at < 0 || at + 1 >= words.size())
            return std::nullopt;
        return parseInteger(words[at + 1]);
    }
    return std::nullopt;
}

bool AuthError::requiresReauthentication() const
{
    switch (m_kind) {
    case Kind::notAuthenticated:
        return true;
    case Kind::serverError:
    case Kind::tokenExchangeFailed: {
        const auto status = httpStatusCode();
        // A payload with no readable status gives false, so a failed exchange that never got an
        // answer does not force a new sign-in. "Status 403" gives true, "Status 500" false.
        return status && (*status == 401 || *status == 403);
    }
    default:
        return false;
    }
}

QString AuthError::debugDescription() const
{
    // Indexed by the numeric value of Kind, so the entries must stay in the enum's order and a new
    // kind needs its name at the same position.
    static const char* const names[] = {
        "invalidURL", "userCancelled", "sessionError", "noCallback", "invalidCallback", "stateMismatch",
        "serverError", "noAuthorizationCode", "missingCodeVerifier", "tokenExchangeFailed", "notAuthenticated",
        "networkError", "decodingError", "timeout", "anonymousAuthFailed", "accountLinkFailed",
        "accountAlreadyLinked",
    };
    const QString name = QString::fromLatin1(names[static_cast<int>(m_kind)]);
    switch (m_kind) {
    case Kind::serverError:
        // The quotes tell an empty message, shown as "", from an absent one, shown as nil.
        return name + QStringLiteral("(code: \"") + m_payload + QStringLiteral("\", message: ")
            + (m_serverMessage ? QStringLiteral("\"") + *m_serverMessage + QStringLiteral("\"") : QStringLiteral("nil"))
            + QStringLiteral(")");
    case Kind::sessionError:
    case Kind::tokenExchangeFailed:
    case Kind::networkError:
    case Kind::decodingError:
    case Kind::anonymousAuthFailed:
    case Kind::accountLinkFailed:
        return name + QStringLiteral("(\"") + m_payload + QStringLiteral("\")");
    default:
        return name;
    }
}

bool AuthError::operator==(const AuthError& other) const
{
    // m_unanswered is left out, so two errors that compare equal can still give different user
    // messages.
    return m_kind == other.m_kind && m_payload == other.m_payload && m_serverMessage == other.m_serverMessage;
}

bool failureRequiresReauthentication(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined, so a null one is answered here as no failure.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.requiresReauthentication();
    } catch (...) {
        return false;
    }
}

QString describeAuthFailure(std::exception_ptr error)
{
    try {
        // Needs a non-null pointer. The transport and decoding handlers must stay ahead of the
        // std::exception one, which is their base and would otherwise catch them; AuthError has no
        // such base and needs its own handler.
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.errorDescription();
    } catch (const AuthTransportError& e) {
        return e.localizedDescription();
    } catch (const AuthDecodingError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
