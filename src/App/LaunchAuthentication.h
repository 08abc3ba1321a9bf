#pragma once

#include "Services/Auth/AuthUser.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

// What the launch decision needs of the account service. The application
// wires the real service behind it; tests use a fake. Lives on the main
// thread and emits changed() when any of the observed values changes.
class LaunchAuthentication : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LaunchAuthentication() override = default;

    virtual bool isAuthenticated() const = 0;
    virtual bool isNewUser() const = 0;
    // The current user's identifier and anonymous flag; nullopt without a user.
    virtual std::optional<QString> currentUserId() const = 0;
    virtual std::optional<bool> currentUserIsAnonymous() const = 0;
    // The current user, for the onboarding's greeting; none by default.
    virtual std::optional<AuthUser> currentUser() const { return std::nullopt; }
    // The current user's e-mail address, when the account has one.
    virtual std::optional<QString> currentUserEmail() const { return std::nullopt; }

    // Restores a stored session when there is one; never throws.
    virtual QCoro::Task<void> checkExistingSession() = 0;
    // Asks the service for an anonymous device session. Throws a
    // std::exception whose what() is the failure's description (UTF-8).
    virtual QCoro::Task<void> createAnonymousSession() = 0;
    // Installs a session from tokens that an automated test run hands over.
    virtual void injectTestAuth(const QString& accessToken, const std::optional<QString>& refreshToken) = 0;

signals:
    void changed();
};
