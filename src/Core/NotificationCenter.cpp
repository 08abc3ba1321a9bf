/*
 * Delivers named notifications to registered handlers on the main thread. A post from that thread
 * calls the handlers before it returns; one from another thread is queued to the center's own
 * thread. One mutex guards the observer list, but handlers run with it released, so they may
 * observe, remove or post themselves.
 */
#include "Core/NotificationCenter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>

NotificationCenter& NotificationCenter::shared()
{
    static NotificationCenter* center = [] {
        auto* c = new NotificationCenter;
        // The first use may come from another thread, while queued deliveries run on the thread
        // this object lives on.
        if (auto* app = QCoreApplication::instance())
            c->moveToThread(app->thread());
        return c;
    }();
    return *center;
}

NotificationCenter::NotificationCenter(QObject* parent)
    : QObject(parent)
{
}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::observe(const QString& name, QObject* context, Handler handler)
{
    QMutexLocker lock(&m_mutex);
    Observer observer;
    observer.token = m_nextToken++;
    observer.name = name;
    // Tells an observer registered without a context from one whose context has been destroyed;
    // the QPointer is null in both cases.
    observer.hasContext = context != nullptr;
    observer.context = context;
    // Shared with the list that deliver() copies, so a handler that removes its own observer is
    // not destroyed while it runs.
    observer.handler = std::make_shared<Handler>(std::move(handler));
    m_observers.push_back(std::move(observer));
    return m_observers.back().token;
}

void NotificationCenter::removeObserver(Token token)
{
    QMutexLocker lock(&m_mutex);
    std::erase_if(m_observers, [token](const Observer& o) { return o.token == token; });
}

int NotificationCenter::observerCount(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    return int(std::count_if(m_observers.begin(), m_observers.end(), [&](const Observer& o) {
        return o.name == name && (!o.hasContext || o.context);
    }));
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    Notification notification{name, userInfo};
    QThread* mainThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : thread();
    if (QThread::currentThread() == mainThread) {
        deliver(notification);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, notification] { deliver(notification); }, Qt::QueuedConnection);
}

void NotificationCenter::deliver(const Notification& notification)
{
    // Observers of this name at the time of posting; ones added while
    // delivering wait for the next post.
    std::vector<std::pair<Token, std::shared_ptr<Handler>>> targets;
    {
        QMutexLocker lock(&m_mutex);
        // Observers whose context has gone are dropped here, at the next delivery of any name;
        // until then observerCount() skips them.
        std::erase_if(m_observers, [](const Observer& o) { return o.hasContext && !o.context; });
        for (const Observer& o : m_observers) {
            if (o.name == notification.name)
                targets.emplace_back(o.token, o.handler);
        }
    }
    for (const auto& [token, handler] : targets) {
        // Looked up again before each call, because an earlier handler may have removed this
        // observer or destroyed its context.
        bool alive = false;
        {
            QMutexLocker lock(&m_mutex);
            for (const Observer& o : m_observers) {
                if (o.token == token) {
                    alive = !o.hasContext || o.context;
                    break;
                }
            }
        }
        if (alive)
            (*handler)(notification);
    }
}
