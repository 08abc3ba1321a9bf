#include "Async/TaskHandle.h"
#include "Services/Network/NetworkMonitorService.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using Reachability = NetworkMonitorService::Reachability;

void spin()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

// Reads a connectivity stream into values until the consumer is dropped.
struct Subscriber {
    explicit Subscriber(NetworkMonitorService& monitor)
        : channel(monitor.connectivityStream())
    {
        handle = TaskHandle::start([this](CancellationToken) -> QCoro::Task<void> {
            while (auto value = co_await channel.next())
                values.push_back(*value);
        });
        spin();
    }
    ~Subscriber()
    {
        channel.terminate(); // lets the reader end while this object still exists
        spin();
    }
    Channel<bool> channel;
    TaskHandle handle;
    std::vector<bool> values;
};

TEST(NetworkMonitorServiceTest, ReportsChangesOnlyAndStartsConnected)
{
    NetworkMonitorService monitor;
    EXPECT_TRUE(monitor.isConnected());
    Subscriber online(monitor);
    EXPECT_EQ(online.values, std::vector<bool> {true});

    // A failed connectivity probe (portal, proxy) still counts as online.
    monitor.applyReachability(Reachability::Site);
    monitor.applyReachability(Reachability::Local);
    spin();
    EXPECT_TRUE(monitor.isConnected());
    EXPECT_EQ(online.values, std::vector<bool> {true});

    monitor.applyReachability(Reachability::Disconnected);
    monitor.applyReachability(Reachability::Disconnected); // a repeat: no second event
    spin();
    EXPECT_EQ(monitor.currentPath(), Reachability::Disconnected);
    EXPECT_EQ(online.values, (std::vector<bool> {true, false}));

    Subscriber offline(monitor);
    EXPECT_EQ(offline.values, std::vector<bool> {false});

    monitor.applyReachability(Reachability::Online);
    spin();
    EXPECT_EQ(online.values, (std::vector<bool> {true, false, true}));
    EXPECT_EQ(offline.values, (std::vector<bool> {false, true}));

    // A subscriber that lets go receives nothing more; the others still do.
    offline.channel.terminate();
    spin();
    monitor.applyReachability(Reachability::Disconnected);
    spin();
    EXPECT_EQ(offline.values, (std::vector<bool> {false, true}));
    EXPECT_EQ(online.values.back(), false);

    for (const auto r : {Reachability::Unknown, Reachability::Local, Reachability::Site, Reachability::Online})
        EXPECT_TRUE(NetworkMonitorService::countsAsConnected(r)) << NetworkMonitorService::statusName(r).toStdString();
    EXPECT_EQ(NetworkMonitorService::statusName(Reachability::Disconnected), QStringLiteral("Disconnected"));
}

TEST(NetworkMonitorServiceTest, StartsOnceAndStaysConnectedWithoutABackend)
{
    NetworkMonitorService monitor;
    monitor.startMonitoring();
    monitor.startMonitoring();
    EXPECT_TRUE(monitor.isMonitoring());
    // The test machine may or may not have a backend; either way a fresh
    // monitor that has not seen a disconnected path reports connected.
    EXPECT_EQ(monitor.isConnected(), NetworkMonitorService::countsAsConnected(monitor.currentPath()));
}

} // namespace
