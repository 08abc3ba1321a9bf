#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// The applications that have windows on the desktop, as the window manager
// lists them (EWMH). An application is the windows of one process that share
// a WM_CLASS class: the process id alone does not tell applications apart,
// since a sandboxed (Flatpak) application reports its id inside the sandbox,
// where most are process 2. Its identifiers are the names it is known by on
// Linux: the WM_CLASS class and instance of its windows and the application id
// a toolkit sets on them (a desktop-file or Flatpak id).
struct RunningApplication {
    QStringList applicationIds;
    qint64 processId = 0;
    bool isActive = false; // owns the active window
    bool hasVisibleWindow = false; // owns a mapped, not minimised, normal window
    bool isTerminated = false; // its process has exited
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // In the order of the window manager's client list (oldest first).
    virtual std::vector<RunningApplication> list() const = 0;
    // Called on the main thread when an application shows its first window
    // (a new process, or a class not seen before under a known process id).
    // Setting it starts the watch where one is needed; an empty function ends it.
    virtual void setOnApplicationLaunched(std::function<void()> callback) = 0;
};

// Over the X11 display named by the environment; an empty list and no
// launches without one.
std::unique_ptr<RunningApplications> makeX11RunningApplications();
