#include "Services/Network/AccessTokenRefresh.h"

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

QCoro::Task<bool> AccessTokenRefresh::run()
{
    Function refresh;
    {
        QMutexLocker lock(&g_mutex);
        refresh = g_refresh;
    }
    if (!refresh)
        co_return false;
    // The copy lives in this frame for as long as its coroutine runs.
    try {
        co_await refresh();
    } catch (...) {
        co_return false;
    }
    co_return true;
}
