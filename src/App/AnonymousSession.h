#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

// Asks the account service (anything with createAnonymousSession()) for an
// anonymous device session: the failure's description, or nothing when it worked.
template <class Auth> QCoro::Task<std::optional<QString>> tryCreateAnonymousSession(Auth& auth)
{
    try {
        co_await auth.createAnonymousSession();
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    } catch (...) {
        co_return QStringLiteral("The operation couldn’t be completed.");
    }
    co_return std::nullopt;
}
