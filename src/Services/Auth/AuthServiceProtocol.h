#pragma once

#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthUser.h"

#include <QUrl>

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
    // The sign-in page of the current attempt when no web browser could open
    // it, or when the desktop's opener had not answered in time, for the user
    // to open by hand; its callback still completes the attempt. It carries
    // the attempt's secrets: shown to the user only, never logged. Announced
    // with the end of loading; the opener's failure also sets `error` to
    // `AuthError::browserNotOpened()`.
    virtual std::optional<QUrl> unopenedSignInAddress() const { return std::nullopt; }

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
