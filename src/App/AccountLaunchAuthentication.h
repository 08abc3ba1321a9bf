#pragma once

#include "App/LaunchAuthentication.h"

// The launch decision's view of the application's account service.
class AccountLaunchAuthentication : public LaunchAuthentication {
    Q_OBJECT
public:
    explicit AccountLaunchAuthentication(QObject* parent = nullptr);

    bool isAuthenticated() const override;
    bool isNewUser() const override;
    std::optional<QString> currentUserId() const override;
    std::optional<bool> currentUserIsAnonymous() const override;
    QCoro::Task<void> checkExistingSession() override;
    QCoro::Task<void> createAnonymousSession() override;
};
