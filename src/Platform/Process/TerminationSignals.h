#pragma once

#include <QObject>

#include <array>

class QSocketNotifier;

// The signals that ask a process to end (SIGTERM from log-out, shutdown or
// "systemctl --user stop", SIGINT from a terminal's Ctrl+C, SIGHUP from a
// closed terminal), delivered as received() on the thread that owns this
// object instead of ending the process at once. The handler only writes the
// signal's number into a pipe (the one thing a handler may safely do); a
// socket notifier reads it on the event loop. A SIGINT or SIGHUP that the
// process inherited as ignored ("nohup", a shell's background job) is left
// ignored. One instance at a time; the earlier handling of the signals
// returns when it is destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    static constexpr std::array<int, 3> handledSignals {15, 2, 1}; // SIGTERM, SIGINT, SIGHUP

    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the pipe or a handler could not be set up (or another
    // instance holds them): the signals then keep their earlier handling.
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    void received(int signalNumber);

private:
    void readPipe();
    void uninstall();

    int m_readEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
