#include "App/AccountLaunchAuthentication.h"

#include <stdexcept>

// Stand-in until the account service is part of the build: no session can be
// restored or created, so the launch ends at the connection-error view.
AccountLaunchAuthentication::AccountLaunchAuthentication(QObject* parent)
    : LaunchAuthentication(parent)
{
}

bool AccountLaunchAuthentication::isAuthenticated() const
{
    return false;
}

bool AccountLaunchAuthentication::isNewUser() const
{
    return false;
}

std::optional<QString> AccountLaunchAuthentication::currentUserId() const
{
    return std::nullopt;
}

std::optional<bool> AccountLaunchAuthentication::currentUserIsAnonymous() const
{
    return std::nullopt;
}

QCoro::Task<void> AccountLaunchAuthentication::checkExistingSession()
{
    co_return;
}

QCoro::Task<void> AccountLaunchAuthentication::createAnonymousSession()
{
    throw std::runtime_error("The account service is not available.");
    co_return;
}
