#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

// The one access-token refresh of the process that HTTP clients run after a
// 401 answer. The composition root installs the account service's refresh
// (which keeps one refresh in flight for the whole process); until something
// is installed a refresh fails at once (with AuthError::notAuthenticated).
class AccessTokenRefresh {
public:
    // Throws when the refresh fails.
    using Function = std::function<QCoro::Task<void>()>;

    static void setShared(Function refresh);
    static bool isInstalled();

    struct Result {
        std::exception_ptr failure; // the refresh's own error; null when it succeeded
    };

    // Runs the installed refresh on the main thread. Never throws.
    static QCoro::Task<Result> attempt();

    // As attempt(), for callers that only need to know whether it worked.
    static QCoro::Task<bool> run();
};
