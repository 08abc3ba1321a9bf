#pragma once

#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthUser.h"

#include <QCoro/QCoroTask>

// The session object's interface: the observable state and the operations
// that the rest of the application calls.
class AuthServiceProtocol {
public:
    virtual ~AuthServiceProtocol() = default;

    virtual bool isAuthenticated() const = 0;
    virtual bool isLoading() const = 0;
    virtual std::optional<AuthError> error() const = 0;
    virtual std::optional<AuthUser> currentUser() const = 0;
    virtual bool isNewUser() const = 0;

    virtual QCoro::Task<void> startLogin() = 0;
    virtual QCoro::Task<void> startRegistration() = 0;
    virtual QCoro::Task<void> logout() = 0;
    virtual QCoro::Task<void> checkExistingSession() = 0;
    virtual void cancelAuth() = 0;
    virtual QCoro::Task<void> createAnonymousSession() = 0;
    virtual QCoro::Task<void> refreshAccessToken() = 0;
    virtual QCoro::Task<void> deleteAccount() = 0;
    virtual QCoro::Task<void> syncDeviceInfo() = 0;
};
