/*
 * Drives the shared token refresh through three states (none installed, one that throws, one that
 * completes) and checks that attempt() carries the failure in its result while run() reduces the
 * same outcome to a bool.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <stdexcept>

#include "Services/Auth/AuthError.h"
#include "Services/Network/AccessTokenRefresh.h"

namespace {

QString failureText(const AccessTokenRefresh::Result& result)
{
    return result.failure ? describeAuthFailure(result.failure) : QString();
}

TEST(AccessTokenRefresh, AttemptHandsBackTheRefreshsOwnFailure)
{
    AccessTokenRefresh::setShared({});
    const AccessTokenRefresh::Result none = QCoro::waitFor(AccessTokenRefresh::attempt());
    EXPECT_EQ(failureText(none), AuthError::notAuthenticated().errorDescription());
    EXPECT_FALSE(QCoro::waitFor(AccessTokenRefresh::run()));

    AccessTokenRefresh::setShared([]() -> QCoro::Task<void> {
        throw AuthError::tokenExchangeFailed(QStringLiteral("Status 400"));
        // Unreachable, but its presence makes the lambda a coroutine, so the throw is stored in
        // the task instead of leaving the call.
        co_return;
    });
    const AccessTokenRefresh::Result refused = QCoro::waitFor(AccessTokenRefresh::attempt());
    EXPECT_EQ(failureText(refused), AuthError::tokenExchangeFailed(QStringLiteral("Status 400")).errorDescription());
    EXPECT_FALSE(QCoro::waitFor(AccessTokenRefresh::run()));

    AccessTokenRefresh::setShared([]() -> QCoro::Task<void> { co_return; });
    EXPECT_FALSE(QCoro::waitFor(AccessTokenRefresh::attempt()).failure);
    EXPECT_TRUE(QCoro::waitFor(AccessTokenRefresh::run()));
    // The refresh is static state, so it is cleared for whatever runs next.
    AccessTokenRefresh::setShared({});
}

} // namespace
