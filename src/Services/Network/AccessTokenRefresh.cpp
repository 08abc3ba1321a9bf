/*
 * Keeps one process-wide refresh function behind a mutex and runs it on request. attempt() turns
 * an exception from the refresh into a value, and run() reduces that value to a bool.
 */
#include "Services/Network/AccessTokenRefresh.h"

#include "Services/Auth/AuthError.h"

#include <QMutex>

namespace {
QMutex g_mutex;
AccessTokenRefresh::Function g_refresh;
} // namespace

void AccessTokenRefresh::setShared(Function refresh)
{
    QMutexLocker lock(&g_mutex);
    g_refresh = std::move(refresh);
}

bool AccessTokenRefresh::isInstalled()
{
    QMutexLocker lock(&g_mutex);
    return bool(g_refresh);
}

QCoro::Task<AccessTokenRefresh::Result> AccessTokenRefresh::attempt()
{
    Function refresh;
    {
        // The lock covers just the copy: held across the co_await below, it would block
        // setShared() for as long as the refresh is suspended.
        QMutexLocker lock(&g_mutex);
        refresh = g_refresh;
    }
    if (!refresh)
        co_return Result {std::make_exception_ptr(AuthError::notAuthenticated())};
    // The copy lives in this frame for as long as its coroutine runs.
    std::exception_ptr failure;
    try {
        co_await refresh();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Result {failure};
}

QCoro::Task<bool> AccessTokenRefresh::run()
{
    const Result result = co_await attempt();
    co_return !result.failure;
}
