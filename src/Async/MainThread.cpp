/*
 * Hands work to the thread the QCoreApplication lives on; without an application, posted work is
 * dropped and isMainThread() is false everywhere.
 */
#include "Async/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

void postToMainThread(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
