/*
 * Groups the window manager's client list into applications and reports when a new one appears.
 * One X connection, opened with the object, serves both the listing and the watch. The watch
 * selects property changes on the root window, and a socket notifier wakes the reader when the
 * connection has data. The reader then builds the set of application keys again and compares it
 * with the set kept from before; a key that was not there counts as a launch. Without a display
 * the list is empty and no watch starts.
 */
#include "Platform/Workspace/RunningApplications.h"

#include "Platform/Input/X11ErrorTrap.h"

#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>

namespace {

// All items of a 32-bit property (a window list, an atom list, a cardinal).
std::vector<unsigned long> longProperty(Display* display, Window window, Atom property, Atom type)
{
    std::vector<unsigned long> values;
    if (property == None)
        return values;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so at most 4096 items are read.
    if (XGetWindowProperty(
            display, window, property, 0, 4096, False, type, &actualType, &format, &count, &remaining, &data)
            == Success
        && data) {
        if (actualType == type && format == 32) {
            // Xlib hands out format 32 items as C longs, which take 8 bytes each on 64-bit Linux,
            // so the buffer must be read as unsigned long and not as a 32-bit type.
            const auto* items = reinterpret_cast<unsigned long*>(data);
            values.assign(items, items + count);
        }
        // A property of another type still yields a buffer, so it is freed whether or not its
        // values were taken.
        XFree(data);
    }
    return values;
}

QString stringProperty(Display* display, Window window, Atom property, Atom type)
{
    QString value;
    if (property == None)
        return value;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units here too: 1024 of them allow up to 4096 bytes of text.
    if (XGetWindowProperty(
            display, window, property, 0, 1024, False, type, &actualType, &format, &count, &remaining, &data)
            == Success
        && data) {
        if (actualType == type && format == 8)
            value = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    return value;
}

// What tells two applications apart: the process and the application's own
// name for itself. The WM_CLASS class comes first, since every window of a
// toolkit application carries it (the GTK application id only its main
// windows); then the instance, then the toolkit id.
using ApplicationKey = std::pair<qint64, QString>;

QString applicationIdentity(const QString& className, const QString& instanceName, const QString& toolkitId)
{
    if (!className.isEmpty())
        return className;
    if (!instanceName.isEmpty())
        return instanceName;
    return toolkitId;
}

bool processExists(qint64 pid)
{
    // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but
    // belongs to another user. An unknown id (0) counts as existing; it must not reach kill(),
    // where 0 and negative values address process groups.
    return pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

class X11RunningApplications final : public RunningApplications {
public:
    X11RunningApplications() { m_display = XOpenDisplay(nullptr); }
    ~X11RunningApplications() override
    {
        // The notifier watches the connection's socket, so it has to go before the connection is
        // closed.
        m_notifier.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }

    std::vector<RunningApplication> list() const override { return read(nullptr); }

    void setOnApplicationLaunched(std::function<void()> callback) override
    {
        m_onLaunched = std::move(callback);
        if (!m_display)
            return;
        if (!m_onLaunched) {
            if (m_notifier) {
                // Unwatched root events would pile up in the connection's queue.
                m_notifier.reset();
                XSelectInput(m_display, DefaultRootWindow(m_display), NoEventMask);
                XSync(m_display, True);
            }
            return;
        }
        // Already watching: only the callback was exchanged, and the known applications stay as
        // they are.
        if (m_notifier)
            return;
        // Applications that are already open form the baseline and are not reported as launches.
        // One that appears just after this snapshot is missing from it, so the next change of the
        // client list reveals it.
        m_knownApplications = applicationSet();
        XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
        // Sends the selection out now; it could otherwise stay in Xlib's output buffer while the
        // notifier waits for events.
        XFlush(m_display);
        m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    }

private:
    // The applications, and with `applicationKeys` the key of each.
    std::vector<RunningApplication> read(std::vector<ApplicationKey>* applicationKeys) const
    {
        std::vector<RunningApplication> apps;
        if (!m_display)
            return apps;
        Display* d = m_display;
        X11ErrorTrap trap(d); // a window may vanish between two requests
        const Window root = DefaultRootWindow(d);
        const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
        const Atom activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
        const Atom stateAtom = XInternAtom(d, "_NET_WM_STATE", False);
        const Atom hiddenAtom = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
        const Atom typeAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        const Atom normalAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
        const Atom dialogAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        const Atom gtkIdAtom = XInternAtom(d, "_GTK_APPLICATION_ID", False);
        const Atom utf8Atom = XInternAtom(d, "UTF8_STRING", False);

        const auto active = longProperty(d, root, activeAtom, XA_WINDOW);
        // None is no window's id, so without an active window no application is marked active.
        const Window activeWindow = active.empty() ? None : Window(active.front());

        std::vector<ApplicationKey> keys; // one per entry of apps
        for (unsigned long item : longProperty(d, root, clientList, XA_WINDOW)) {
            const Window window = Window(item);
            XClassHint hint {nullptr, nullptr};
            QString className, instanceName;
            if (XGetClassHint(d, window, &hint)) {
                if (hint.res_class)
                    className = QString::fromUtf8(hint.res_class);
                if (hint.res_name)
                    instanceName = QString::fromUtf8(hint.res_name);
                // Xlib allocates the two strings separately and leaves both to the caller to free.
                if (hint.res_name)
                    XFree(hint.res_name);
                if (hint.res_class)
                    XFree(hint.res_class);
            }
            QStringList ids;
            if (!className.isEmpty())
                ids.append(className);
            if (!instanceName.isEmpty())
                ids.append(instanceName);
            const QString toolkitId = stringProperty(d, window, gtkIdAtom, utf8Atom);
            if (!toolkitId.isEmpty())
                ids.append(toolkitId);
            ids.removeDuplicates();
            const auto pidValues = longProperty(d, window, pidAtom, XA_CARDINAL);
            // Windows that do not tell their process share the id 0, so only their names keep them
            // apart.
            const qint64 pid = pidValues.empty() ? 0 : qint64(pidValues.front());

            bool visible = false;
            XWindowAttributes attributes;
            // A viewable window is mapped together with all its ancestors. The two property
            // requests below are spared for windows that are not.
            if (XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable) {
                const auto states = longProperty(d, window, stateAtom, XA_ATOM);
                const bool hidden = std::find(states.begin(), states.end(), hiddenAtom) != states.end();
                const auto types = longProperty(d, window, typeAtom, XA_ATOM);
                // A window without a type counts as normal, and so does a dialog. If several types
                // are given, only the first one decides.
                const bool normal = types.empty() || types.front() == normalAtom || types.front() == dialogAtom;
                visible = !hidden && normal;
            }

            // One entry per application: a process id alone does not name one,
            // since sandboxed applications (Flatpak) report their pid inside
            // the sandbox, mostly 2, so windows also go by their class.
            const ApplicationKey key {pid, applicationIdentity(className, instanceName, toolkitId)};
            // Finds the entry this window belongs to. Two windows with process 2 and the classes
            // "A" and "B" give two entries; two with process 500 and the class "A" share one. The
            // pointer is looked up for each window because push_back may move the entries.
            RunningApplication* app = nullptr;
            for (std::size_t i = 0; i < apps.size(); ++i) {
                if (keys[i] == key) {
                    app = &apps[i];
                    break;
                }
            }
            if (!app) {
                apps.push_back(RunningApplication {});
                // Keys and applications grow together, so the same index means the same
                // application in both.
                keys.push_back(key);
                app = &apps.back();
                app->processId = pid;
                app->isTerminated = !processExists(pid);
            }
            for (const QString& id : ids) {
                // Windows of one application may carry different names, so the entry collects the
                // names of all its windows.
                if (!app->applicationIds.contains(id))
                    app->applicationIds.append(id);
            }
            // One active window makes the whole application active, and later windows must not
            // clear that. Visibility adds up the same way.
            app->isActive = app->isActive || window == activeWindow;
            app->hasVisibleWindow = app->hasVisibleWindow || visible;
        }
        if (applicationKeys)
            *applicationKeys = std::move(keys);
        return apps;
    }

    std::set<ApplicationKey> applicationSet() const
    {
        std::vector<ApplicationKey> keys;
        read(&keys);
        return std::set<ApplicationKey>(keys.begin(), keys.end());
    }

    void readEvents()
    {
        const Atom clientList = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
        bool listChanged = false;
        // Empties the queue before comparing, so a burst of changes costs a single comparison.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == PropertyNotify && event.xproperty.atom == clientList)
                listChanged = true;
        }
        // The root window also reports changes of other properties, such as the active window;
        // those need no new listing.
        if (!listChanged)
            return;
        const auto now = applicationSet();
        bool launched = false;
        for (const ApplicationKey& key : now)
            launched = launched || !m_knownApplications.count(key);
        // Replaced even when nothing was launched. An application whose windows have all closed
        // thereby leaves the set, and its next window counts as a launch again.
        m_knownApplications = now;
        if (launched && m_onLaunched)
            m_onLaunched();
    }

    Display* m_display = nullptr;
    std::function<void()> m_onLaunched;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::set<ApplicationKey> m_knownApplications;
};

} // namespace

std::unique_ptr<RunningApplications> makeX11RunningApplications()
{
    return std::make_unique<X11RunningApplications>();
}
