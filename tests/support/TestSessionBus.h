#pragma once

// A D-Bus session bus of one test's own, for the programs the test starts:
// they never reach the desktop's bus, nor a bus that D-Bus would start for the
// display on its own (autolaunch). Services are started on demand from it as
// on a desktop (the accessibility bus launcher and its registry, a keyring).
//
// stop() (and the destructor) ends the bus and everything started on it or
// with it: the processes it started, whatever those started, and every
// process whose environment names this bus (a daemon that detached from its
// parent still carries the address it was given). None outlives the test.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

class TestSessionBus {
public:
    TestSessionBus() = default;
    TestSessionBus(const TestSessionBus&) = delete;
    TestSessionBus& operator=(const TestSessionBus&) = delete;
    ~TestSessionBus() { stop(); }

    // Starts dbus-daemon and waits, at most timeoutMs, until it takes
    // connections; false (with the reason in errorString()) otherwise.
    bool start(int timeoutMs = 10000);
    void stop();
    bool isRunning() const { return m_daemon.state() == QProcess::Running; }

    QString address() const { return m_address; }
    QString errorString() const { return m_error; }

    // The system environment with this bus as the session bus.
    QProcessEnvironment environment() const;
    // Puts this bus into env as the session bus.
    void addTo(QProcessEnvironment& env) const;

    // The address of this session's accessibility bus, started on demand
    // through org.a11y.Bus as a desktop starts it; empty when it cannot be had
    // within timeoutMs.
    QString accessibilityBusAddress(int timeoutMs = 10000);

    // Ends every process that was started on or with the bus at address (see
    // above) and waits, with a bound, until they are gone. For buses a test
    // starts by other means.
    static void endProcessesOf(const QString& address, qint64 daemonProcess = 0);

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};
