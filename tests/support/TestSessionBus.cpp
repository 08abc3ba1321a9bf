#include "support/TestSessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QThread>

#include <csignal>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct ProcessFacts {
    qint64 parent = 0;
    bool alive = false;
    QList<QByteArray> environment;
};

// The parent, the state and the environment of a process; nothing when it is gone.
std::optional<ProcessFacts> factsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold spaces; the fields after it do not.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    ProcessFacts facts;
    facts.alive = fields[0] != "Z" && fields[0] != "X";
    facts.parent = fields[1].toLongLong();
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (environ.open(QIODevice::ReadOnly))
        facts.environment = environ.readAll().split('\0');
    return facts;
}

bool isAlive(qint64 pid)
{
    const auto facts = factsOf(pid);
    return facts && facts->alive;
}

bool namesBus(const QByteArray& entry, const QByteArray& address)
{
    for (const QByteArray& name : {QByteArrayLiteral("DBUS_SESSION_BUS_ADDRESS="), QByteArrayLiteral("DBUS_STARTER_ADDRESS=")}) {
        if (!entry.startsWith(name))
            continue;
        const QByteArray value = entry.mid(name.size());
        // The bus hands its services the address with its guid appended.
        if (value == address || value.startsWith(QByteArray(address).append(',')))
            return true;
    }
    return false;
}

// The living processes started on or with the bus: the daemon's descendants
// and every process whose environment names the bus, with their descendants.
QSet<qint64> processesOf(const QByteArray& address, qint64 daemonProcess)
{
    const qint64 self = qint64(::getpid());
    QHash<qint64, qint64> parents;
    QSet<qint64> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number || pid == self)
            continue;
        const auto facts = factsOf(pid);
        if (!facts || !facts->alive)
            continue;
        parents.insert(pid, facts->parent);
        if (pid == daemonProcess)
            found.insert(pid);
        for (const QByteArray& entry : facts->environment)
            if (namesBus(entry, address))
                found.insert(pid);
    }
    // Descendants, until no more are added.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
            if (!found.contains(it.key()) && found.contains(it.value())) {
                found.insert(it.key());
                grew = true;
            }
        }
    }
    return found;
}

bool waitUntilGone(const QSet<qint64>& pids, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        bool any = false;
        for (const qint64 pid : pids)
            any = any || isAlive(pid);
        if (!any)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

} // namespace

bool TestSessionBus::start(int timeoutMs)
{
    if (isRunning())
        return true;
    m_error.clear();
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("no folder for the bus's socket");
        return false;
    }
    m_address = QStringLiteral("unix:path=") + m_folder.filePath(QStringLiteral("bus"));
    // The daemon names itself as the session bus, so that everything it
    // starts, and everything those start, carries the address.
    m_daemon.setProcessEnvironment(environment());
    // What the bus and its services say goes to a file next to its socket:
    // the test's output stays the test's.
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.setStandardErrorFile(m_folder.filePath(QStringLiteral("bus.log")));
    m_daemon.start(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
            QStringLiteral("--address=") + m_address, QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return false;
    }
    // It prints its address once it takes connections.
    QDeadlineTimer deadline(timeoutMs);
    while (!m_daemon.canReadLine() && m_daemon.state() == QProcess::Running && !deadline.hasExpired())
        m_daemon.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    if (!m_daemon.canReadLine()) {
        m_error = m_daemon.state() == QProcess::Running ? QStringLiteral("the session bus did not come up in time")
                                                        : QStringLiteral("dbus-daemon exited at start");
        stop();
        return false;
    }
    return true;
}

void TestSessionBus::stop()
{
    if (m_address.isEmpty())
        return;
    endProcessesOf(m_address, m_daemon.state() == QProcess::NotRunning ? 0 : m_daemon.processId());
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(3000);
    }
    m_address.clear();
}

QProcessEnvironment TestSessionBus::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    addTo(env);
    return env;
}

void TestSessionBus::addTo(QProcessEnvironment& env) const
{
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
    env.remove(QStringLiteral("DBUS_STARTER_BUS_TYPE"));
}

QString TestSessionBus::accessibilityBusAddress(int timeoutMs)
{
    if (!isRunning())
        return {};
    const QString name = QStringLiteral("test-session-bus-%1").arg(quintptr(this), 0, 16);
    QString address;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        if (bus.isConnected()) {
            const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
                                                    QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
                                                    QStringLiteral("GetAddress")),
                QDBus::Block, timeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                address = reply.arguments().constFirst().toString();
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return address;
}

void TestSessionBus::endProcessesOf(const QString& address, qint64 daemonProcess)
{
    const QByteArray bus = address.toLocal8Bit();
    // A process that is being ended may still start another (a service
    // activated by a last call): look again until none is left.
    for (int round = 0; round < 3; ++round) {
        const QSet<qint64> pids = processesOf(bus, daemonProcess);
        if (pids.isEmpty())
            return;
        for (const qint64 pid : pids)
            ::kill(pid_t(pid), SIGTERM);
        if (waitUntilGone(pids, 5000))
            continue;
        for (const qint64 pid : pids)
            if (isAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
        waitUntilGone(pids, 3000);
    }
}
