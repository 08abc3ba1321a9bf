// The session bus the end-to-end tests give the programs they start: ending
// it ends everything started on it, as a desktop's programs start things
// there (the accessibility bus launcher, its bus and registry, a daemon that
// detaches from its parent), so that no process of a test outlives it and
// the next test on the display finds none of them.
#include "support/TestSessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// Running, sleeping or stopped; a zombie counts as gone.
bool isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() && line[close + 2] != 'Z';
}

qint64 ownerProcess(const QString& address, const QString& connectionName, const QString& service)
{
    qint64 pid = 0;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        // Asking for the service starts it when it is not running yet.
        bus.call(QDBusMessage::createMethodCall(service, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
                     QStringLiteral("Ping")),
            QDBus::Block, 10000);
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"))
                << service,
            QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            pid = reply.arguments().constFirst().toLongLong();
    }
    QDBusConnection::disconnectFromBus(connectionName);
    return pid;
}

TEST(SessionBusTest, EndingTheBusEndsEverythingStartedOnIt)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "needs dbus-daemon";
    TestSessionBus bus;
    ASSERT_TRUE(bus.start()) << bus.errorString().toStdString();

    const QString accessibility = bus.accessibilityBusAddress();
    ASSERT_FALSE(accessibility.isEmpty());
    const qint64 launcher = ownerProcess(bus.address(), QStringLiteral("session-bus-test"), QStringLiteral("org.a11y.Bus"));
    const qint64 registry = ownerProcess(accessibility, QStringLiteral("session-bus-test-a11y"),
        QStringLiteral("org.a11y.atspi.Registry"));
    // A daemon that leaves its parent and its session, as a keyring started
    // with --daemonize does.
    QProcess starter;
    starter.setProcessEnvironment(bus.environment());
    starter.start(QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!")});
    ASSERT_TRUE(starter.waitForFinished(10000));
    const qint64 detached = starter.readAllStandardOutput().trimmed().toLongLong();
    for (const qint64 pid : {launcher, registry, detached}) {
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(isAlive(pid)) << pid;
    }

    bus.stop();
    for (const qint64 pid : {launcher, registry, detached})
        EXPECT_FALSE(isAlive(pid)) << pid << " outlived the bus";
}

} // namespace
