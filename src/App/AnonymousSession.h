#pragma once

#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthError.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

// Why an anonymous device session could not be made: the technical cause for
// the log, and the sentence the user reads in the interface language.
struct AnonymousSessionFailure {
    QString cause;
    QString message;
    // The service answered after a session begun since (or a sign-out):
    // nothing was stored, and what began since shows itself; the caller
    // shows nothing of it.
    bool dropped = false;
};

// Asks the account service (anything with createAnonymousSession()) for an
// anonymous device session: its failure, or nothing when it worked. A request
// that got no answer asks the user to check the connection; a refusal by the
// service, or any other failure, to try again in a moment.
template <class Auth> QCoro::Task<std::optional<AnonymousSessionFailure>> tryCreateAnonymousSession(Auth& auth)
{
    const auto sentence = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    try {
        co_await auth.createAnonymousSession();
    } catch (const AnonymousSessionDropped& error) {
        co_return AnonymousSessionFailure {error.localizedDescription(), QString(), true};
    } catch (const AuthTransportError& error) {
        co_return AnonymousSessionFailure {error.localizedDescription(), sentence("auth.error.serviceUnreachable")};
    } catch (const AuthError& error) {
        co_return AnonymousSessionFailure {error.debugDescription(), sentence("auth.error.sessionNotStarted")};
    } catch (const std::exception& error) {
        co_return AnonymousSessionFailure {QString::fromUtf8(error.what()), sentence("auth.error.sessionNotStarted")};
    } catch (...) {
        co_return AnonymousSessionFailure {QStringLiteral("unknown failure"), sentence("auth.error.sessionNotStarted")};
    }
    co_return std::nullopt;
}
