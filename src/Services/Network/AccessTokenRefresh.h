#pragma once

#include <QCoro/QCoroTask>

#include <functional>

// The one access-token refresh of the process that HTTP clients run after a
// 401 answer. The composition root installs the account service's refresh
// (which keeps one refresh in flight for the whole process); until something
// is installed a refresh fails at once.
class AccessTokenRefresh {
public:
    // Throws when the refresh fails.
    using Function = std::function<QCoro::Task<void>()>;

    static void setShared(Function refresh);
    static bool isInstalled();

    // Runs the installed refresh on the main thread; true when it succeeded.
    // Never throws.
    static QCoro::Task<bool> run();
};
