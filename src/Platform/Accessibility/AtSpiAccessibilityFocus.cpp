#include "Platform/Accessibility/AtSpiAccessibilityFocus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QHash>
#include <QSet>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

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
const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString nullPath = QStringLiteral("/org/a11y/atspi/null");

// State bits (AtspiStateType).
constexpr quint64 stateActive = quint64(1) << 1;
constexpr quint64 stateEditable = quint64(1) << 7;
constexpr quint64 stateFocused = quint64(1) << 12;
constexpr quint64 stateShowing = quint64(1) << 25;
constexpr quint64 stateManagesDescendants = quint64(1) << 31;

// Deeper than any real window; ends a walk through a tree that loops.
constexpr int maximumDepth = 64;

// How long a registry that lists no application is left before it is asked again.
constexpr int registryPollMs = 10;

// The registries that have listed an application of another process at
// least once, each known by its bus's identifier and its name on that bus.
// Kept for the whole process: what a registry has done does not depend on
// which connection asked it. Main thread only, as every question.
QSet<QString>& registriesThatListed()
{
    static QSet<QString> registries;
    return registries;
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

// The calls of one question, each given what is left of the question's time.
class Question {
public:
    explicit Question(std::chrono::milliseconds budget) : deadline(budget) {}

    bool expired() const { return deadline.hasExpired(); }

    // The reply's arguments; sender, when given, is set to the name on the
    // bus of the connection that answered.
    std::optional<QList<QVariant>> call(const QDBusConnection& bus, const QString& service, const QString& path,
        const QString& interface, const QString& method, const QVariantList& arguments = {}, QString* sender = nullptr)
    {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return std::nullopt;
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = bus.call(message, QDBus::Block, int(qMax<qint64>(1, left)));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
                brokenConnection = true;
            return std::nullopt;
        }
        if (sender)
            *sender = reply.service();
        return reply.arguments();
    }

    // The registered applications. A registry that has never listed one of
    // another process has just started (the bus is started on demand, by the
    // first question that looks for it) and the applications are still
    // registering, or they never do: its list is asked again while the
    // question has time, whichever connection asks. A registry that has
    // listed one before answers with its list as it is.
    QList<ObjectRef> applications(const QDBusConnection& bus, const QString& busId, qint64 ownProcess)
    {
        const ObjectRef registry {registryService, QDBusObjectPath(rootPath)};
        for (;;) {
            QString registryName;
            const QList<ObjectRef> listed = children(bus, registry, &registryName);
            const bool another = std::any_of(listed.cbegin(), listed.cend(), [&](const ObjectRef& application) {
                const auto process = processOf(bus, application.service);
                return process && *process != ownProcess;
            });
            // A registry is known by its bus and its own name there: one
            // started again on the same bus has listed nothing yet.
            const QString known = registryName.isEmpty() ? QString() : busId + QLatin1Char(' ') + registryName;
            if (another && !known.isEmpty())
                registriesThatListed().insert(known);
            if (another || brokenConnection || deadline.remainingTime() <= registryPollMs
                || (!known.isEmpty() && registriesThatListed().contains(known)))
                return listed;
            QThread::msleep(registryPollMs);
        }
    }

    QList<ObjectRef> children(const QDBusConnection& bus, const ObjectRef& ref, QString* sender = nullptr)
    {
        const auto reply
            = call(bus, ref.service, ref.path.path(), accessibleInterface, QStringLiteral("GetChildren"), {}, sender);
        if (!reply)
            return {};
        QList<ObjectRef> out;
        for (const ObjectRef& child : qdbus_cast<QList<ObjectRef>>(reply->first())) {
            if (!child.service.isEmpty() && child.path.path() != nullPath)
                out << child;
        }
        return out;
    }

    std::optional<quint64> state(const QDBusConnection& bus, const ObjectRef& ref)
    {
        const auto reply = call(bus, ref.service, ref.path.path(), accessibleInterface, QStringLiteral("GetState"));
        if (!reply)
            return std::nullopt;
        const auto words = qdbus_cast<QList<uint>>(reply->first());
        quint64 bits = 0;
        for (qsizetype i = 0; i < words.size() && i < 2; ++i)
            bits |= quint64(words[i]) << (32 * i);
        return bits;
    }

    // The bus's own identifier: another bus, or the same address served
    // again by a new bus, has another.
    QString busId(const QDBusConnection& bus)
    {
        const auto reply = call(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
        return reply ? reply->first().toString() : QString();
    }

    // The process of an application's connection; asked once per question.
    std::optional<qint64> processOf(const QDBusConnection& bus, const QString& service)
    {
        if (const auto known = processes.constFind(service); known != processes.cend())
            return *known;
        std::optional<qint64> process;
        if (const auto reply
            = call(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {service}))
            process = qint64(reply->first().toUInt());
        processes.insert(service, process);
        return process;
    }

    // Depth first through what is showing. Descendants that their parent
    // makes on demand (large tables and lists) are not walked: there are too
    // many, and the parent is what holds the focus state for them.
    std::optional<std::pair<ObjectRef, quint64>> findFocused(const QDBusConnection& bus, const ObjectRef& node,
                                                             int depth)
    {
        const auto bits = state(bus, node);
        if (!bits)
            return std::nullopt;
        if (*bits & stateFocused)
            return std::pair {node, *bits};
        if (depth >= maximumDepth || (depth > 0 && !(*bits & stateShowing)) || (*bits & stateManagesDescendants))
            return std::nullopt;
        for (const ObjectRef& child : children(bus, node)) {
            if (auto found = findFocused(bus, child, depth + 1))
                return found;
            if (expired())
                return std::nullopt;
        }
        return std::nullopt;
    }

    AccessibleElement describe(const QDBusConnection& bus, const ObjectRef& ref, quint64 bits)
    {
        AccessibleElement element;
        element.editable = bits & stateEditable;
        const QString path = ref.path.path();
        if (const auto role = call(bus, ref.service, path, accessibleInterface, QStringLiteral("GetRole")))
            element.role = role->first().toUInt();
        if (const auto name = call(bus, ref.service, path, accessibleInterface, QStringLiteral("GetRoleName")))
            element.roleName = name->first().toString();
        if (const auto interfaces = call(bus, ref.service, path, accessibleInterface, QStringLiteral("GetInterfaces"))) {
            const QStringList names = interfaces->first().toStringList();
            element.hasText = names.contains(QStringLiteral("org.a11y.atspi.Text"));
            element.hasEditableText = names.contains(QStringLiteral("org.a11y.atspi.EditableText"));
        }
        return element;
    }

    QDeadlineTimer deadline;
    bool brokenConnection = false;
    QHash<QString, std::optional<qint64>> processes;
};

} // namespace AtSpiBus

AtSpiAccessibilityFocus::AtSpiAccessibilityFocus(QDBusConnection sessionBus, std::chrono::milliseconds budget)
    : m_sessionBus(std::move(sessionBus))
    , m_budget(budget)
    , m_connectionName(QStringLiteral("murmelo-accessibility-%1").arg(quintptr(this), 0, 16))
{
    AtSpiBus::registerTypes();
}

AtSpiAccessibilityFocus::~AtSpiAccessibilityFocus()
{
    disconnect();
}

void AtSpiAccessibilityFocus::disconnect()
{
    if (m_connected)
        QDBusConnection::disconnectFromBus(m_connectionName);
    m_connected = false;
    m_busId.clear();
}

std::optional<QDBusConnection> AtSpiAccessibilityFocus::connection(AtSpiBus::Question& question)
{
    if (m_connected) {
        QDBusConnection bus(m_connectionName);
        if (bus.isConnected())
            return bus;
        disconnect();
    }
    const BusAddressSources sources {
        [] { return qEnvironmentVariable("AT_SPI_BUS_ADDRESS"); },
        [] { return rootWindowBusAddress(); },
        [&]() -> QString {
            if (!m_sessionBus.isConnected())
                return {};
            const auto reply = question.call(m_sessionBus, QStringLiteral("org.a11y.Bus"),
                                             QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
                                             QStringLiteral("GetAddress"));
            return reply ? reply->first().toString() : QString();
        },
    };
    const QString address = findBus(sources, [&](const QString& candidate) {
        if (question.expired())
            return false;
        m_connected = QDBusConnection::connectToBus(candidate, m_connectionName).isConnected();
        if (!m_connected)
            QDBusConnection::disconnectFromBus(m_connectionName);
        return m_connected;
    });
    if (address.isEmpty())
        return std::nullopt;
    ++m_connections;
    return QDBusConnection(m_connectionName);
}

QString AtSpiAccessibilityFocus::findBus(const BusAddressSources& sources,
                                         const std::function<bool(const QString&)>& connects)
{
    for (const auto* source : {&sources.environment, &sources.rootWindow, &sources.sessionBus}) {
        if (!*source)
            continue;
        const QString address = (*source)();
        if (!address.isEmpty() && connects(address))
            return address;
    }
    return {};
}

QString AtSpiAccessibilityFocus::rootWindowBusAddress()
{
    // As the desktop's accessibility library: only on an X11 display that is
    // not the compatibility display of a Wayland session.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    Display* display = nullptr;
    bool own = false;
    if (qGuiApp && QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            display = x11->display();
    }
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

std::optional<AccessibleElement> AtSpiAccessibilityFocus::focusedElement(qint64 processId)
{
    const qint64 ownProcess = QCoreApplication::applicationPid();
    if (processId == ownProcess)
        return std::nullopt;
    using namespace AtSpiBus;
    Question question(m_budget);
    const auto bus = connection(question);
    if (!bus)
        return std::nullopt;

    // The bus is asked who it is once per connection; one that does not say
    // is known by this connection alone.
    if (m_busId.isEmpty())
        m_busId = question.busId(*bus);
    const QString busId
        = !m_busId.isEmpty() ? m_busId : m_connectionName + QLatin1Char('/') + QString::number(m_connections);

    std::optional<AccessibleElement> answer;
    for (const ObjectRef& application : question.applications(*bus, busId, ownProcess)) {
        const auto process = question.processOf(*bus, application.service);
        if (!process || *process == ownProcess || (processId != 0 && *process != processId))
            continue;
        // The active window first; the others of the process only when it
        // was named and none of its windows is active.
        QList<ObjectRef> active;
        QList<ObjectRef> others;
        for (const ObjectRef& window : question.children(*bus, application)) {
            const auto bits = question.state(*bus, window);
            if (bits && (*bits & stateActive))
                active << window;
            else if (processId != 0)
                others << window;
        }
        for (const ObjectRef& window : active + others) {
            if (const auto found = question.findFocused(*bus, window, 0)) {
                answer = question.describe(*bus, found->first, found->second);
                break;
            }
        }
        if (answer || processId != 0 || question.expired())
            break;
    }
    if (question.brokenConnection)
        disconnect();
    return answer;
}
