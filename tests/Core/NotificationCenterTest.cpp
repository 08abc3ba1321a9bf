/*
 * Exercises an observer registry through a center built anew in each test: callbacks are
 * registered under a name with an optional context object, then reached by posting that name. A
 * post from the main thread has run its callbacks by the time it returns, while one from another
 * thread leaves them waiting for the main event loop. The callbacks capture local counters by
 * reference, so a test reads those after the post, and after drainEvents where delivery is queued.
 */
#include "Core/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Runs several passes because handling one event may queue another.
void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

TEST(NotificationCenter, DeliversSynchronouslyOnMainThreadWithUserInfo)
{
    NotificationCenter center;
    QObject context;
    QStringList seen;
    center.observe("murmelo.a", &context, [&](const Notification& n) {
        seen << n.name + ":" + n.userInfo.value("k").toString();
    });
    center.observe("murmelo.b", &context, [&](const Notification& n) { seen << n.name; });
    center.post("murmelo.a", {{"k", "v"}});
    EXPECT_EQ(seen, QStringList{"murmelo.a:v"}); // before any event loop turn
}

TEST(NotificationCenter, PostFromOtherThreadIsQueuedToMainThread)
{
    NotificationCenter center;
    QObject context;
    QThread* deliveredOn = nullptr;
    int count = 0;
    center.observe("murmelo.x", &context, [&](const Notification&) {
        deliveredOn = QThread::currentThread();
        ++count;
    });
    std::thread worker([&] { center.post("murmelo.x"); });
    // With the post finished, a count of 0 shows that delivery is waiting, not that the worker has
    // yet to run.
    worker.join();
    EXPECT_EQ(count, 0);
    drainEvents();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(deliveredOn, QCoreApplication::instance()->thread());
}

TEST(NotificationCenter, RemovedTokenAndDeadContextAreSkipped)
{
    NotificationCenter center;
    QObject keep;
    auto* dying = new QObject;
    int kept = 0, removed = 0, dead = 0, noContext = 0;
    center.observe("murmelo.n", &keep, [&](const Notification&) { ++kept; });
    const auto token = center.observe("murmelo.n", &keep, [&](const Notification&) { ++removed; });
    center.observe("murmelo.n", dying, [&](const Notification&) { ++dead; });
    center.observe("murmelo.n", nullptr, [&](const Notification&) { ++noContext; });
    center.removeObserver(token);
    delete dying;
    center.post("murmelo.n");
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(dead, 0);
    EXPECT_EQ(noContext, 1);
    // The two left are the kept observer and the one without a context; a dead context no longer
    // counts.
    EXPECT_EQ(center.observerCount("murmelo.n"), 2);
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalledAndAddedOneWaits)
{
    NotificationCenter center;
    QObject context;
    int second = 0, added = 0;
    NotificationCenter::Token secondToken = 0;
    // secondToken is captured by reference, since it gets its value after this callback is
    // registered.
    center.observe("murmelo.r", &context, [&](const Notification&) {
        center.removeObserver(secondToken);
        center.observe("murmelo.r", &context, [&](const Notification&) { ++added; });
    });
    secondToken = center.observe("murmelo.r", &context, [&](const Notification&) { ++second; });
    center.post("murmelo.r");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(added, 0);
    // This round reaches the observer added in the first one and adds another, which waits in
    // turn, so added is 1 and not 2.
    center.post("murmelo.r");
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenter, ContextDyingBeforeQueuedDeliverySkipsObserver)
{
    NotificationCenter center;
    auto* context = new QObject;
    int count = 0;
    center.observe("murmelo.q", context, [&](const Notification&) { ++count; });
    std::thread worker([&] { center.post("murmelo.q"); });
    worker.join();
    // The delivery is already queued here, so the context has to be checked again when it runs.
    delete context;
    drainEvents();
    EXPECT_EQ(count, 0);
}
