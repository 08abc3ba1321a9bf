#pragma once

#include "App/LaunchAuthentication.h"

class AuthService;

// The launch decision's view of the account service.
class AccountLaunchAuthentication : public LaunchAuthentication {
    Q_OBJECT
public:
    explicit AccountLaunchAuthentication(AuthService& service, QObject* parent = nullptr);

    bool isAuthenticated() const override;
    bool isNewUser() const override;
    std::optional<QString> currentUserId() const override;
    std::optional<bool> currentUserIsAnonymous() const override;
    std::optional<AuthUser> currentUser() const override;
    std::optional<QString> currentUserEmail() const override;
    // Loads the keychain's items first, once, when the keychain is in use.
    QCoro::Task<void> checkExistingSession() override;
    QCoro::Task<void> createAnonymousSession() override;
    void injectTestAuth(const QString& accessToken, const std::optional<QString>& refreshToken) override;

private:
    AuthService& m_service;
};
