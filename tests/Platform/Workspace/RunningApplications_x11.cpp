// The desktop's application list on the test display. Xvfb runs no window
// manager, so the test publishes the client list and the active window on the
// root window itself, as a window manager would.

#include "Platform/Workspace/RunningApplications.h"
#include "support/AudioTestSupport.h"

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (None, Bool, Status) clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

namespace {

class Desktop {
public:
    Desktop()
        : d(XOpenDisplay(nullptr))
    {
    }
    ~Desktop()
    {
        if (d)
            XCloseDisplay(d);
    }

    Window window(const char* instance, const char* cls, unsigned long pid, bool map)
    {
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
        XClassHint hint {const_cast<char*>(instance), const_cast<char*>(cls)};
        XSetClassHint(d, w, &hint);
        XChangeProperty(
            d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        if (map)
            XMapWindow(d, w);
        XSync(d, False);
        return w;
    }
    void publish(std::vector<unsigned long> clients, unsigned long active)
    {
        XChangeProperty(d, DefaultRootWindow(d), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(clients.data()), int(clients.size()));
        XChangeProperty(d, DefaultRootWindow(d), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(&active), 1);
        XSync(d, False);
    }
    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    Display* d;
};

} // namespace

TEST(RunningApplicationsX11Test, ListsApplicationsAndSeesLaunches)
{
    Desktop desktop;
    ASSERT_TRUE(desktop.d);
    const auto self = static_cast<unsigned long>(getpid());
    const Window zoom = desktop.window("zoom", "zoom", self, false);
    const Window slack = desktop.window("slack", "Slack", 999999, true);
    desktop.publish({zoom, slack}, slack);

    auto apps = makeX11RunningApplications();
    int launches = 0;
    apps->setOnApplicationLaunched([&] { ++launches; });

    auto list = apps->list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].applicationIds, (QStringList {"zoom"}));
    EXPECT_FALSE(list[0].isActive);
    EXPECT_FALSE(list[0].hasVisibleWindow); // not mapped
    EXPECT_FALSE(list[0].isTerminated);
    EXPECT_EQ(list[1].applicationIds, (QStringList {"Slack", "slack"}));
    EXPECT_TRUE(list[1].isActive);
    EXPECT_TRUE(list[1].hasVisibleWindow);
    EXPECT_TRUE(list[1].isTerminated); // no such process

    // A window of a new process is a launch; another window of a known one is not.
    const Window teams = desktop.window("teams-for-linux", "teams-for-linux", 424242, true);
    desktop.publish({zoom, slack, teams}, teams);
    EXPECT_TRUE(AudioTestSupport::waitUntil([&] { return launches == 1; }, 3000));
    const Window zoom2 = desktop.window("zoom", "zoom", self, true);
    desktop.publish({zoom, slack, teams, zoom2}, teams);
    AudioTestSupport::waitUntil([] { return false; }, 200);
    EXPECT_EQ(launches, 1);

    list = apps->list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].hasVisibleWindow); // zoom's second window is on screen
    EXPECT_TRUE(list[2].isActive);
}

// Sandboxed applications report the process id inside their sandbox, mostly 2:
// two of them are two applications, each with its own windows, and a third
// one showing up is a launch.
TEST(RunningApplicationsX11Test, SandboxedApplicationsWithOneProcessIdStayApart)
{
    Desktop desktop;
    ASSERT_TRUE(desktop.d);
    const Window slack = desktop.window("slack", "Slack", 2, true);
    const Window zoom = desktop.window("zoom", "zoom", 2, false);
    const Window slackDialog = desktop.window("slack", "Slack", 2, false);
    desktop.publish({slack, zoom, slackDialog}, zoom);

    auto apps = makeX11RunningApplications();
    int launches = 0;
    apps->setOnApplicationLaunched([&] { ++launches; });

    auto list = apps->list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].applicationIds, (QStringList {"Slack", "slack"}));
    EXPECT_TRUE(list[0].hasVisibleWindow);
    EXPECT_FALSE(list[0].isActive);
    EXPECT_EQ(list[1].applicationIds, (QStringList {"zoom"}));
    EXPECT_TRUE(list[1].isActive);
    EXPECT_FALSE(list[1].hasVisibleWindow);

    const Window teams = desktop.window("teams-for-linux", "teams-for-linux", 2, true);
    desktop.publish({slack, zoom, slackDialog, teams}, teams);
    EXPECT_TRUE(AudioTestSupport::waitUntil([&] { return launches == 1; }, 3000));
    ASSERT_EQ(apps->list().size(), 3u);

    apps->setOnApplicationLaunched(nullptr);
    desktop.publish({}, 0);
    for (Window w : {slack, zoom, slackDialog, teams})
        XDestroyWindow(desktop.d, w);
    XSync(desktop.d, False);
}

#include "Platform/Workspace/FrontmostApplication.h"

TEST(WorkspaceActivationX11Test, AsksTheWindowManagerToActivateTheNewestWindowOfAProcess)
{
    Desktop desktop;
    ASSERT_TRUE(desktop.d);
    const Window older = desktop.window("editor", "Editor", 424242, true);
    const Window other = desktop.window("mail", "Mail", 515151, true);
    const Window newer = desktop.window("editor", "Editor", 424242, true);
    desktop.publish({older, other, newer}, other);
    EXPECT_TRUE(X11Workspace::hasWindowOfProcess(424242));
    EXPECT_FALSE(X11Workspace::hasWindowOfProcess(777777));

    // The test stands in for the window manager and receives the request.
    XSelectInput(desktop.d, DefaultRootWindow(desktop.d), SubstructureRedirectMask);
    XSync(desktop.d, False);
    EXPECT_FALSE(X11Workspace::activateApplication(777777));
    ASSERT_TRUE(X11Workspace::activateApplication(424242));
    XSync(desktop.d, False);
    XEvent event;
    bool asked = false;
    while (XPending(desktop.d)) {
        XNextEvent(desktop.d, &event);
        if (event.type == ClientMessage && event.xclient.message_type == desktop.atom("_NET_ACTIVE_WINDOW")) {
            EXPECT_EQ(event.xclient.window, newer);
            EXPECT_EQ(event.xclient.data.l[0], 2);
            asked = true;
        }
    }
    EXPECT_TRUE(asked);
    XSelectInput(desktop.d, DefaultRootWindow(desktop.d), NoEventMask);
    desktop.publish({}, 0);
    for (Window w : {older, other, newer})
        XDestroyWindow(desktop.d, w);
    XSync(desktop.d, False);
}
