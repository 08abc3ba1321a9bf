#include "Platform/Accessibility/AtSpiAccessibilityFocus.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Platform/Input/X11Session.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QHash>
#include <QObject>
#include <QSet>

#include <QFile>

#include <ctime>
#include <utility>
#include <vector>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Every argument of a coroutine called in an await is a named value here:
// g++ 12 destroys a temporary there twice.

namespace AtSpiBus {

// A reference to an object on the bus: the application's connection and the
// object's path.
struct ObjectRef {
    QString service;
    QDBusObjectPath path;
};

} // namespace AtSpiBus

Q_DECLARE_METATYPE(AtSpiBus::ObjectRef)

namespace AtSpiBus {

QDBusArgument& operator<<(QDBusArgument& argument, const ObjectRef& ref)
{
    argument.beginStructure();
    argument << ref.service << ref.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ObjectRef& ref)
{
    argument.beginStructure();
    argument >> ref.service >> ref.path;
    argument.endStructure();
    return argument;
}

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString objectEventInterface = QStringLiteral("org.a11y.atspi.Event.Object");
const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString nullPath = QStringLiteral("/org/a11y/atspi/null");
const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");
const QString launcherService = QStringLiteral("org.a11y.Bus");
const QString launcherPath = QStringLiteral("/org/a11y/bus");
const QString methodChildren = QStringLiteral("GetChildren");
const QString methodState = QStringLiteral("GetState");
const QString methodRole = QStringLiteral("GetRole");
const QString methodRoleName = QStringLiteral("GetRoleName");
const QString methodInterfaces = QStringLiteral("GetInterfaces");
const QString methodBusId = QStringLiteral("GetId");
const QString methodProcessId = QStringLiteral("GetConnectionUnixProcessID");
const QString methodAddress = QStringLiteral("GetAddress");
const QString methodNameOwner = QStringLiteral("GetNameOwner");
const QString methodNameHasOwner = QStringLiteral("NameHasOwner");
const QString methodListNames = QStringLiteral("ListNames");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString editableTextInterface = QStringLiteral("org.a11y.atspi.EditableText");
const QVariantList noArguments;

// State bits (AtspiStateType).
constexpr quint64 stateActive = quint64(1) << 1;
constexpr quint64 stateEditable = quint64(1) << 7;
constexpr quint64 stateFocused = quint64(1) << 12;
constexpr quint64 stateShowing = quint64(1) << 25;
constexpr quint64 stateManagesDescendants = quint64(1) << 31;

// Deeper than any real window; ends a walk through a tree that loops.
constexpr int maximumDepth = 64;

// The registries that have listed an application of another process at
// least once, each known by its bus's identifier and its name on that bus.
// Kept for the whole process: what a registry has done does not depend on
// which connection asked it. Main thread only, as every question.
QSet<QString>& registriesThatListed()
{
    static QSet<QString> registries;
    return registries;
}

// How long ago the process started, from the kernel's record of it; none
// when it cannot be read.
std::optional<Clock::Duration> processAge(qint64 process)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(process));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.readAll();
    // The fields after the command name (which may hold spaces): the state
    // first, the start time (in clock ticks since boot) twentieth.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    bool ok = false;
    const qulonglong startTicks = fields.value(19).toULongLong(&ok);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    timespec sinceBoot {};
    if (!ok || ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return std::nullopt;
    const qint64 nowMs = qint64(sinceBoot.tv_sec) * 1000 + sinceBoot.tv_nsec / 1000000;
    const qint64 startMs = qint64(startTicks * 1000 / qulonglong(ticksPerSecond));
    return Clock::Duration(qMax<qint64>(0, nowMs - startMs));
}

// Set once the call has ended. Its watcher stays until then, also when
// nobody waits for the call any more.
AsyncEvent whenEnded(const QDBusPendingCall& pending)
{
    const AsyncEvent ended;
    auto* watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [ended, watcher] {
        ended.set();
        watcher->deleteLater();
    });
    return ended;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ObjectRef>();
        qDBusRegisterMetaType<QList<ObjectRef>>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The connection to the bus, shared by the object that asks and the questions
// under way, so that a question outlives neither. Closed when the last of
// them lets go.
struct Connection {
    Connection(QDBusConnection session)
        : sessionBus(std::move(session))
    {
        static int opened = 0;
        name = QStringLiteral("murmelo-accessibility-%1").arg(++opened);
    }
    ~Connection() { disconnect(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void disconnect()
    {
        if (connected)
            QDBusConnection::disconnectFromBus(name);
        connected = false;
        busId.clear();
        launchedAt.reset();
        registryOwner.clear();
        registryStarted.reset();
        awaited.clear();
    }

    QDBusConnection sessionBus;
    QString name;
    bool connected = false;
    // The identifier of the bus the connection reaches, once it has said it.
    QString busId;
    // How many connections have been opened: a bus that does not say who it
    // is is known by its connection.
    int connections = 0;
    // Whether an opening is under way, and what the questions that wait for
    // it are woken by (each its own: a question whose time is up ends only
    // its own wait).
    bool opening = false;
    std::vector<AsyncEvent> waitingForOpening;
    // Set once the opening under way has told whether the bus's launcher
    // was running; launchedAt is when this program started it, if it did.
    AsyncEvent launchKnown;
    std::optional<Clock::TimePoint> launchedAt;
    bool askedLauncher = false;
    // The registry of the bus as last seen: its name there (empty while it
    // was not running) and when it started, as far as that is known.
    QString registryOwner;
    std::optional<Clock::TimePoint> registryStarted;
    // Processes that a question on the new bus did not see registered: the
    // next question about each waits for it as on a new bus.
    QSet<qint64> awaited;
};

// The calls of one question, each within what is left of the question's time
// on the clock. Its waits end when their answer comes or its time is up,
// whichever is first. Its time has two ends: the wait for the registry to
// list the process ends first (the budget after the start, unless moved
// later), and everything ends answerBound after that.
class Question {
public:
    // Without a budget the registry's first list is the answer, unless the
    // wait is moved later.
    explicit Question(std::chrono::milliseconds budget)
        : m_clock(Clock::shared())
        , m_start(m_clock.now())
        , m_listingEnd(m_start + budget)
        , m_listingTimer(budget > std::chrono::milliseconds::zero()
                             ? m_clock.schedule(budget, nullptr, [this] { listingIsOver(); })
                             : 0)
        , m_deadline(m_clock.schedule(budget + AtSpiAccessibilityFocus::answerBound, nullptr, [this] { timeIsUp(); }))
        , m_listingOver(budget <= std::chrono::milliseconds::zero())
    {
    }
    ~Question()
    {
        if (!m_listingOver)
            m_clock.cancelScheduled(m_listingTimer);
        if (!m_expired)
            m_clock.cancelScheduled(m_deadline);
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    bool expired() const { return m_expired; }
    Clock::TimePoint start() const { return m_start; }

    // Moves the end of the wait for the listing to when (also once the
    // wait was over, as the calls before it may outlast the budget on a
    // loaded machine), and the end of the question's time to answerBound
    // after it; never earlier than they are.
    void listUntil(Clock::TimePoint when)
    {
        if (m_expired || when <= m_listingEnd)
            return;
        m_listingEnd = when;
        if (!m_listingOver)
            m_clock.cancelScheduled(m_listingTimer);
        m_listingOver = false;
        m_clock.cancelScheduled(m_deadline);
        const auto left = std::chrono::duration_cast<Clock::Duration>(when - m_clock.now());
        m_listingTimer = m_clock.schedule(qMax(left, Clock::Duration::zero()), nullptr, [this] { listingIsOver(); });
        m_deadline = m_clock.schedule(qMax(left, Clock::Duration::zero()) + AtSpiAccessibilityFocus::answerBound,
                                      nullptr, [this] { timeIsUp(); });
    }

    // Returns once the event is set or the question's time is up.
    QCoro::Task<void> until(AsyncEvent event)
    {
        if (m_expired || event.isSet())
            co_return;
        m_waiting = event;
        co_await event;
        m_waiting.reset();
    }

    // As until(), and also returns once the wait for the listing is over.
    QCoro::Task<void> untilListed(AsyncEvent event)
    {
        if (m_listingOver)
            co_return;
        m_waitsForListing = true;
        co_await until(event);
        m_waitsForListing = false;
    }
    bool listingOver() const { return m_listingOver; }

    // The reply's arguments; sender, when given, is set to the name on the
    // bus of the connection that answered.
    QCoro::Task<std::optional<QList<QVariant>>> call(QDBusConnection bus, QString service, QString path,
        QString interface, QString method, QVariantList arguments, QString* sender = nullptr)
    {
        if (m_expired)
            co_return std::nullopt;
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        const QDBusPendingCall pending = bus.asyncCall(message);
        const AsyncEvent answered = whenEnded(pending);
        co_await until(answered);
        if (!answered.isSet())
            co_return std::nullopt;
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
                brokenConnection = true;
            co_return std::nullopt;
        }
        if (sender)
            *sender = reply.service();
        co_return reply.arguments();
    }

    // The registered applications, once the registry lists one that the
    // question can take: one of the process asked about, or of any other
    // process than this one when none is; until then the registry is asked
    // again each time it announces a change, while the question has time.
    // A registry that has listed an application of another process before
    // answers a question without a process at once, with its list as it is.
    QCoro::Task<QList<ObjectRef>> applications(QDBusConnection bus, QString busId, qint64 processId,
                                               qint64 ownProcess);

    QCoro::Task<QList<ObjectRef>> children(QDBusConnection bus, ObjectRef ref, QString* sender = nullptr)
    {
        const QString path = ref.path.path();
        const auto reply
            = co_await call(bus, ref.service, path, accessibleInterface, methodChildren, noArguments, sender);
        if (!reply)
            co_return QList<ObjectRef> {};
        QList<ObjectRef> out;
        for (const ObjectRef& child : qdbus_cast<QList<ObjectRef>>(reply->first())) {
            if (!child.service.isEmpty() && child.path.path() != nullPath)
                out << child;
        }
        co_return out;
    }

    QCoro::Task<std::optional<quint64>> state(QDBusConnection bus, ObjectRef ref)
    {
        const QString path = ref.path.path();
        const auto reply = co_await call(bus, ref.service, path, accessibleInterface, methodState, noArguments);
        if (!reply)
            co_return std::nullopt;
        const auto words = qdbus_cast<QList<uint>>(reply->first());
        quint64 bits = 0;
        for (qsizetype i = 0; i < words.size() && i < 2; ++i)
            bits |= quint64(words[i]) << (32 * i);
        co_return bits;
    }

    // The bus's own identifier: another bus, or the same address served
    // again by a new bus, has another.
    QCoro::Task<QString> busId(QDBusConnection bus)
    {
        const auto reply = co_await call(bus, busService, busPath, busService, methodBusId, noArguments);
        co_return reply ? reply->first().toString() : QString();
    }

    // The process of an application's connection; asked once per question.
    QCoro::Task<std::optional<qint64>> processOf(QDBusConnection bus, QString service)
    {
        if (const auto known = processes.constFind(service); known != processes.cend())
            co_return *known;
        std::optional<qint64> process;
        QVariantList connection;
        connection << service;
        const auto reply = co_await call(bus, busService, busPath, busService, methodProcessId, connection);
        if (reply)
            process = qint64(reply->first().toUInt());
        processes.insert(service, process);
        co_return process;
    }

    // Depth first through what is showing. Descendants that their parent
    // makes on demand (large tables and lists) are not walked: there are too
    // many, and the parent is what holds the focus state for them.
    QCoro::Task<std::optional<std::pair<ObjectRef, quint64>>> findFocused(QDBusConnection bus, ObjectRef node,
                                                                         int depth)
    {
        const auto bits = co_await state(bus, node);
        if (!bits)
            co_return std::nullopt;
        if (*bits & stateFocused)
            co_return std::pair {node, *bits};
        if (depth >= maximumDepth || (depth > 0 && !(*bits & stateShowing)) || (*bits & stateManagesDescendants))
            co_return std::nullopt;
        const QList<ObjectRef> nodes = co_await children(bus, node);
        for (const ObjectRef& child : nodes) {
            auto found = co_await findFocused(bus, child, depth + 1);
            if (found)
                co_return found;
            if (expired())
                co_return std::nullopt;
        }
        co_return std::nullopt;
    }

    QCoro::Task<AccessibleElement> describe(QDBusConnection bus, ObjectRef ref, quint64 bits)
    {
        AccessibleElement element;
        element.editable = bits & stateEditable;
        const QString path = ref.path.path();
        const auto role = co_await call(bus, ref.service, path, accessibleInterface, methodRole, noArguments);
        if (role)
            element.role = role->first().toUInt();
        const auto name = co_await call(bus, ref.service, path, accessibleInterface, methodRoleName, noArguments);
        if (name)
            element.roleName = name->first().toString();
        const auto interfaces
            = co_await call(bus, ref.service, path, accessibleInterface, methodInterfaces, noArguments);
        if (interfaces) {
            const QStringList names = interfaces->first().toStringList();
            element.hasText = names.contains(textInterface);
            element.hasEditableText = names.contains(editableTextInterface);
        }
        co_return element;
    }

    // When the bus's registry started: a registry the connection saw
    // missing started when it was first seen so (the question's own calls
    // start it); one first seen running is as old as its process.
    QCoro::Task<std::optional<Clock::TimePoint>> registryStart(QDBusConnection bus, Connection& connection)
    {
        QVariantList registryName;
        registryName << registryService;
        const auto owner = co_await call(bus, busService, busPath, busService, methodNameOwner, registryName);
        if (expired() || brokenConnection)
            co_return connection.registryStarted;
        if (!owner) {
            if (!connection.registryStarted || !connection.registryOwner.isEmpty())
                connection.registryStarted = m_clock.now();
            connection.registryOwner.clear();
            co_return connection.registryStarted;
        }
        const QString unique = owner->first().toString();
        if (unique == connection.registryOwner)
            co_return connection.registryStarted;
        const bool sawItStart = connection.registryOwner.isEmpty() && connection.registryStarted;
        connection.registryOwner = unique;
        if (sawItStart)
            co_return connection.registryStarted;
        const auto process = co_await processOf(bus, unique);
        const auto age = process ? processAge(*process) : std::nullopt;
        connection.registryStarted = age ? std::optional(m_clock.now() - *age) : std::nullopt;
        co_return connection.registryStarted;
    }

    // Whether the process holds a connection to the bus; none when that
    // cannot be told in the question's time.
    QCoro::Task<std::optional<bool>> connectedToTheBus(QDBusConnection bus, qint64 processId)
    {
        const auto names = co_await call(bus, busService, busPath, busService, methodListNames, noArguments);
        if (!names)
            co_return std::nullopt;
        const QStringList list = names->first().toStringList();
        for (const QString& name : list) {
            if (!name.startsWith(QLatin1Char(':')))
                continue;
            const auto process = co_await processOf(bus, name);
            if (process && *process == processId)
                co_return true;
        }
        if (expired())
            co_return std::nullopt;
        co_return false;
    }

    bool brokenConnection = false;
    QHash<QString, std::optional<qint64>> processes;

private:
    void timeIsUp()
    {
        m_expired = true;
        if (m_waiting)
            m_waiting->set();
    }

    void listingIsOver()
    {
        m_listingOver = true;
        if (m_waitsForListing && m_waiting)
            m_waiting->set();
    }

    Clock& m_clock;
    Clock::TimePoint m_start;
    Clock::TimePoint m_listingEnd;
    quint64 m_listingTimer;
    quint64 m_deadline;
    bool m_expired = false;
    bool m_listingOver = false;
    bool m_waitsForListing = false;
    // What the question waits for now: it ends the wait when time is up.
    std::optional<AsyncEvent> m_waiting;
};

// The registry's announcements of applications that came or went
// (ChildrenChanged of its root), counted while this lives.
class RegistryAnnouncements : public QObject {
    Q_OBJECT
public:
    explicit RegistryAnnouncements(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
        // Any sender: naming the registry would make the bus be asked who
        // owns its name, and the registry is the only one that announces its
        // applications there.
        m_bus.connect(QString(), rootPath, objectEventInterface, QStringLiteral("ChildrenChanged"), this,
                      SLOT(announced()));
    }
    ~RegistryAnnouncements() override
    {
        m_bus.disconnect(QString(), rootPath, objectEventInterface, QStringLiteral("ChildrenChanged"), this,
                         SLOT(announced()));
    }

    int count() const { return m_count; }
    // Set at the next announcement.
    AsyncEvent next()
    {
        if (!m_next)
            m_next.emplace();
        return *m_next;
    }

private slots:
    void announced()
    {
        ++m_count;
        if (m_next)
            std::exchange(m_next, std::nullopt)->set();
    }

private:
    QDBusConnection m_bus;
    int m_count = 0;
    std::optional<AsyncEvent> m_next;
};

QCoro::Task<QList<ObjectRef>> Question::applications(QDBusConnection bus, QString busId, qint64 processId,
                                                     qint64 ownProcess)
{
    const ObjectRef registry {registryService, QDBusObjectPath(rootPath)};
    std::unique_ptr<RegistryAnnouncements> announcements;
    for (;;) {
        const int announced = announcements ? announcements->count() : 0;
        QString registryName;
        const QList<ObjectRef> listed = co_await children(bus, registry, &registryName);
        bool another = false;
        bool wanted = false;
        for (const ObjectRef& application : listed) {
            const auto process = co_await processOf(bus, application.service);
            if (!process || *process == ownProcess)
                continue;
            another = true;
            wanted = processId == 0 || *process == processId;
            if (wanted)
                break;
        }
        // A registry is known by its bus and its own name there: one
        // started again on the same bus has listed nothing yet.
        const QString known = registryName.isEmpty() ? QString() : busId + QLatin1Char(' ') + registryName;
        if (another && !known.isEmpty())
            registriesThatListed().insert(known);
        if (wanted || brokenConnection || expired() || listingOver()
            || (processId == 0 && !known.isEmpty() && registriesThatListed().contains(known)))
            co_return listed;
        if (!announcements) {
            // Listened to from now on; the registry is asked once more at
            // once, for an application that registered before.
            announcements = std::make_unique<RegistryAnnouncements>(bus);
            continue;
        }
        if (announcements->count() == announced) {
            const AsyncEvent next = announcements->next();
            co_await untilListed(next);
        }
    }
}

// The connection, opened when there is none: one opening at a time, which
// every question that needs it waits for within its own budget.
QCoro::Task<void> open(std::shared_ptr<Connection> connection)
{
    const QDBusConnection sessionBus = connection->sessionBus;
    const QString name = connection->name;
    // Whether the bus's launcher runs: when it does not, asking it for the
    // address below starts it, and the bus is new.
    if (sessionBus.isConnected()) {
        QDBusMessage hasOwner
            = QDBusMessage::createMethodCall(busService, busPath, busService, methodNameHasOwner);
        hasOwner << launcherService;
        const QDBusPendingCall pending = sessionBus.asyncCall(hasOwner);
        const AsyncEvent answered = whenEnded(pending);
        co_await answered;
        const QDBusMessage reply = pending.reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && !reply.arguments().constFirst().toBool())
            connection->launchedAt = Clock::shared().now();
    }
    connection->launchKnown.set();
    AtSpiAccessibilityFocus::BusAddressSources sources {
        [] { return qEnvironmentVariable("AT_SPI_BUS_ADDRESS"); },
        [] { return AtSpiAccessibilityFocus::rootWindowBusAddress(); },
        [sessionBus, connection]() -> QCoro::Task<QString> {
            connection->askedLauncher = true;
            return AtSpiAccessibilityFocus::requestBus(sessionBus);
        },
    };
    // Connecting to a local socket: a bus that is gone refuses at once.
    const std::function<QCoro::Task<bool>(QString)> connects = [name](QString candidate) -> QCoro::Task<bool> {
        const bool connected = QDBusConnection::connectToBus(candidate, name).isConnected();
        if (!connected)
            QDBusConnection::disconnectFromBus(name);
        co_return connected;
    };
    connection->askedLauncher = false;
    const QString address = co_await AtSpiAccessibilityFocus::findBus(sources, connects);
    // A bus found elsewhere was not started by asking the launcher.
    if (!connection->askedLauncher)
        connection->launchedAt.reset();
    connection->connected = !address.isEmpty();
    if (connection->connected)
        ++connection->connections;
    connection->opening = false;
    for (const AsyncEvent& waiting : std::exchange(connection->waitingForOpening, {}))
        waiting.set();
}

// The connection once it is open, or none when it cannot be had within the
// question's time.
QCoro::Task<std::optional<QDBusConnection>> reach(std::shared_ptr<Connection> connection, Question& question)
{
    if (connection->connected) {
        const QDBusConnection bus(connection->name);
        if (bus.isConnected())
            co_return bus;
        connection->disconnect();
    }
    const AsyncEvent opened;
    connection->waitingForOpening.push_back(opened);
    if (!connection->opening) {
        connection->opening = true;
        connection->launchKnown = AsyncEvent();
        connection->launchedAt.reset();
        open(connection);
    }
    // A bus that this program is starting may take long to come up.
    const AsyncEvent launchKnown = connection->launchKnown;
    co_await question.until(launchKnown);
    if (connection->launchedAt)
        question.listUntil(*connection->launchedAt + AtSpiAccessibilityFocus::newBusBound);
    co_await question.until(opened);
    if (!connection->connected)
        co_return std::nullopt;
    co_return QDBusConnection(connection->name);
}

QCoro::Task<FocusAnswer> ask(std::shared_ptr<Connection> connection, std::chrono::milliseconds budget,
                             qint64 processId, qint64 ownProcess)
{
    Question question(budget);
    FocusAnswer result;
    const std::optional<QDBusConnection> bus = co_await reach(connection, question);
    if (!bus) {
        // A bus still opening when the time ran out may hold the process;
        // one that could not be had holds none.
        result.onTheBus = processId != 0 && connection->opening;
        co_return result;
    }

    // The bus is asked who it is once per connection; one that does not say
    // is known by this connection alone.
    if (connection->busId.isEmpty())
        connection->busId = co_await question.busId(*bus);
    const QString busId = !connection->busId.isEmpty()
        ? connection->busId
        : connection->name + QLatin1Char('/') + QString::number(connection->connections);

    // While the bus is new, the applications on the display may not have
    // registered yet: the question waits for them until the bus's bound has
    // run. So does the next question about a process that such a wait did
    // not see register (it may have been held meanwhile and not have run).
    // On a settled bus the wait lasts the budget.
    const auto registryStarted = co_await question.registryStart(*bus, *connection);
    const auto busStarted = registryStarted ? registryStarted : connection->launchedAt;
    const bool newBus = busStarted && *busStarted + AtSpiAccessibilityFocus::newBusBound > question.start();
    if (busStarted)
        question.listUntil(*busStarted + AtSpiAccessibilityFocus::newBusBound);
    if (!newBus && processId != 0 && connection->awaited.remove(processId))
        question.listUntil(question.start() + AtSpiAccessibilityFocus::newBusBound);

    bool listed = false;
    const QList<ObjectRef> applications = co_await question.applications(*bus, busId, processId, ownProcess);
    for (const ObjectRef& application : applications) {
        const auto process = co_await question.processOf(*bus, application.service);
        if (!process || *process == ownProcess || (processId != 0 && *process != processId))
            continue;
        listed = true;
        // The active window first; the others of the process only when it
        // was named and none of its windows is active.
        QList<ObjectRef> active;
        QList<ObjectRef> others;
        const QList<ObjectRef> windows = co_await question.children(*bus, application);
        for (const ObjectRef& window : windows) {
            const auto bits = co_await question.state(*bus, window);
            if (bits && (*bits & stateActive))
                active << window;
            else if (processId != 0)
                others << window;
        }
        const QList<ObjectRef> candidates = active + others;
        for (const ObjectRef& window : candidates) {
            const auto found = co_await question.findFocused(*bus, window, 0);
            if (found) {
                result.element = co_await question.describe(*bus, found->first, found->second);
                break;
            }
        }
        if (result.element || processId != 0 || question.expired())
            break;
    }
    if (processId == 0) {
        result.onTheBus = result.element.has_value();
    } else if (listed || result.element) {
        result.onTheBus = true;
    } else if (!question.brokenConnection) {
        if (newBus) {
            connection->awaited.insert(processId);
            result.mayRegisterLater = true;
        }
        const std::optional<bool> connected = co_await question.connectedToTheBus(*bus, processId);
        result.onTheBus = !connected || *connected;
    }
    if (question.brokenConnection)
        connection->disconnect();
    co_return result;
}

} // namespace AtSpiBus

AtSpiAccessibilityFocus::AtSpiAccessibilityFocus(QDBusConnection sessionBus, std::chrono::milliseconds budget)
    : m_connection(std::make_shared<AtSpiBus::Connection>(std::move(sessionBus)))
    , m_budget(budget)
{
    AtSpiBus::registerTypes();
}

AtSpiAccessibilityFocus::~AtSpiAccessibilityFocus() = default;

QCoro::Task<QString> AtSpiAccessibilityFocus::findBus(BusAddressSources sources,
                                                      std::function<QCoro::Task<bool>(QString)> connects)
{
    for (int place = 0; place < 3; ++place) {
        QString address;
        if (place == 0 && sources.environment)
            address = sources.environment();
        else if (place == 1 && sources.rootWindow)
            address = sources.rootWindow();
        else if (place == 2 && sources.sessionBus)
            address = co_await sources.sessionBus();
        if (address.isEmpty())
            continue;
        const bool connected = co_await connects(address);
        if (connected)
            co_return address;
    }
    co_return QString();
}

QCoro::Task<QString> AtSpiAccessibilityFocus::requestBus(QDBusConnection sessionBus, QString* error)
{
    if (!sessionBus.isConnected()) {
        if (error)
            *error = QStringLiteral("no session bus");
        co_return QString();
    }
    const QDBusPendingCall pending = sessionBus.asyncCall(QDBusMessage::createMethodCall(
        AtSpiBus::launcherService, AtSpiBus::launcherPath, AtSpiBus::launcherService, AtSpiBus::methodAddress));
    const AsyncEvent answered = AtSpiBus::whenEnded(pending);
    co_await answered;
    const QDBusMessage reply = pending.reply();
    const QString address = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        ? reply.arguments().constFirst().toString()
        : QString();
    if (error)
        *error = address.isEmpty() ? (reply.errorName().isEmpty() ? QStringLiteral("no address") : reply.errorName())
                                   : QString();
    co_return address;
}

QCoro::Task<bool> AtSpiAccessibilityFocus::startRegistry(QString address)
{
    static int started = 0;
    const QString name = QStringLiteral("murmelo-accessibility-registry-%1").arg(++started);
    bool answered = false;
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (bus.isConnected()) {
            const QDBusPendingCall pending = bus.asyncCall(QDBusMessage::createMethodCall(AtSpiBus::registryService,
                AtSpiBus::rootPath, AtSpiBus::accessibleInterface, AtSpiBus::methodChildren));
            const AsyncEvent ended = AtSpiBus::whenEnded(pending);
            co_await ended;
            answered = pending.reply().type() == QDBusMessage::ReplyMessage;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    co_return answered;
}

QString AtSpiAccessibilityFocus::rootWindowBusAddress()
{
    // As the desktop's accessibility library: only on an X11 display that is
    // not the compatibility display of a Wayland session.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    Display* display = X11Session::qtDisplay();
    bool own = false;
    if (!display) {
        display = XOpenDisplay(nullptr);
        own = true;
    }
    if (!display)
        return {};
    QString address;
    const Atom property = XInternAtom(display, "AT_SPI_BUS", True);
    if (property != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING, &type,
                               &format, &count, &remaining, &data)
                == Success
            && data) {
            if (type == XA_STRING && format == 8)
                address = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(count));
            XFree(data);
        }
    }
    if (own)
        XCloseDisplay(display);
    return address;
}

QCoro::Task<FocusAnswer> AtSpiAccessibilityFocus::focusAnswer(qint64 processId)
{
    const qint64 ownProcess = QCoreApplication::applicationPid();
    if (processId == ownProcess)
        co_return FocusAnswer {};
    co_return co_await AtSpiBus::ask(m_connection, m_budget, processId, ownProcess);
}

#include "AtSpiAccessibilityFocus.moc"
