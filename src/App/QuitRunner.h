#pragma once

#include "Async/TaskHandle.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <vector>

class QCoreApplication;

// The work that must happen before the process ends (sending the log,
// flushing telemetry, writing the keychain): started together while the event
// loop still runs, and waited for until all have ended or the bound has passed
// on Clock::shared(), whichever comes first. A job still running at the bound
// is left to the end of the process. Main thread only.
//
// interceptQuit() holds back the application's quit: the first quit event
// starts the jobs, further ones are dropped meanwhile, and once the jobs are
// over the application quits for real. Whatever the quit came from, a page
// that still holds an unsaved edit saves it first (the user's own quit has
// asked about it already, see quitAskingFirst); so does the desktop session
// when it asks the program to commit its data before it ends.
//
// quitOnTerminationSignals() routes the signals that ask a process to end
// into that quit.
class QuitRunner : public QObject {
    Q_OBJECT
public:
    using Job = std::function<QCoro::Task<void>()>;

    static constexpr std::chrono::milliseconds defaultBound {3000};

    explicit QuitRunner(std::chrono::milliseconds bound = defaultBound, QObject* parent = nullptr);

    void addJob(Job job);

    // The job that keeps the session's tokens: it waits for the token requests
    // still in flight (a renewal, a code exchange, a new anonymous session), so
    // that their answers are stored, then for their writes to reach the
    // keychain. A refresh token the service has rotated is thus the one the next
    // launch presents. An answer later than the bound is lost with the process.
    static Job storedTokensJob();

    // Runs the jobs added so far (each at most once) and ends as said above.
    QCoro::Task<void> run();

    void interceptQuit(QCoreApplication& app);
    // The user's quit (Ctrl+Q, a Quit menu item, the tray's Quit): each page
    // with an unsaved edit asks about it first; Cancel keeps the program
    // running.
    static void quitAskingFirst();
    // SIGTERM, SIGINT and SIGHUP ask the application to quit, so they end
    // through the same bounded quit instead of ending the process at once.
    // False when the signals could not be taken over.
    bool quitOnTerminationSignals();
    bool isQuitting() const { return m_phase != Phase::idle; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Phase { idle, running, done };

    std::chrono::milliseconds m_bound;
    std::vector<Job> m_jobs;
    Phase m_phase = Phase::idle;
    TaskHandle m_quitTask;
};
