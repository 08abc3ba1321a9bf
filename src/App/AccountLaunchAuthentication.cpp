/*
 * Answers the launch's questions about the signed-in account by asking the AuthService it holds by
 * reference, and keeps no copy of the answers. The getters therefore read the service's state at
 * the moment of the call, and its three change signals are merged into one that tells listeners to
 * ask again. The two session calls are coroutines that end in the service, which must outlive this
 * object.
 */
#include "App/AccountLaunchAuthentication.h"

#include "Services/ServiceContainer.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/KeychainTokenStorage.h"

#include <QPointer>

#include <exception>
#include <stdexcept>

AccountLaunchAuthentication::AccountLaunchAuthentication(AuthService& service, QObject* parent)
    : LaunchAuthentication(parent)
    , m_service(service)
{
    connect(&m_service, &AuthService::isAuthenticatedChanged, this, &LaunchAuthentication::changed);
    connect(&m_service, &AuthService::isNewUserChanged, this, &LaunchAuthentication::changed);
    connect(&m_service, &AuthService::currentUserChanged, this, &LaunchAuthentication::changed);
}

bool AccountLaunchAuthentication::isAuthenticated() const
{
    return m_service.isAuthenticated();
}

bool AccountLaunchAuthentication::isNewUser() const
{
    return m_service.isNewUser();
}

std::optional<QString> AccountLaunchAuthentication::currentUserId() const
{
    const auto user = m_service.currentUser();
    return user ? std::optional<QString>(user->id) : std::nullopt;
}

std::optional<AuthUser> AccountLaunchAuthentication::currentUser() const
{
    return m_service.currentUser();
}

std::optional<bool> AccountLaunchAuthentication::currentUserIsAnonymous() const
{
    const auto user = m_service.currentUser();
    // An empty result means that nobody is signed in, which is not the same as false, a signed-in
    // user with a full account.
    return user ? std::optional<bool>(user->isAnonymous) : std::nullopt;
}

std::optional<QString> AccountLaunchAuthentication::currentUserEmail() const
{
    const auto user = m_service.currentUser();
    // The address is itself optional, so an empty result means either no user or a user without
    // one; currentUserId tells the two apart.
    return user ? user->email : std::nullopt;
}

QCoro::Task<void> AccountLaunchAuthentication::checkExistingSession()
{
    // Loading the keychain may suspend, and this object may be destroyed meanwhile; m_service must
    // not be reached through it then.
    QPointer<AccountLaunchAuthentication> self(this);
    if (!ServiceContainer::isTestMode() && !KeychainTokenStorage::isLoaded())
        co_await KeychainTokenStorage::loadShared();
    if (!self)
        co_return;
    co_await m_service.checkExistingSession();
}

QCoro::Task<void> AccountLaunchAuthentication::createAnonymousSession()
{
    std::exception_ptr failure;
    try {
        co_await m_service.createAnonymousSession();
    } catch (const AnonymousSessionDropped&) {
        // The launch's two checks may both ask for a session: one begun
        // since is what the other wanted. After a sign-out there is none.
        if (!m_service.isAuthenticated())
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Both handlers end here, so a caller sees a std::runtime_error with the described cause, not
    // the service's own exception type.
    if (failure)
        throw std::runtime_error(describeAuthFailure(failure).toStdString());
}

void AccountLaunchAuthentication::injectTestAuth(const QString& accessToken, const std::optional<QString>& refreshToken)
{
    m_service.injectTestAuth(accessToken, refreshToken);
}
