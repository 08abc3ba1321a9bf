#pragma once

#include <QFuture>
#include <QPromise>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Clock;
struct sqlite3;

// Copies a store's write-ahead log back into the store file on a thread and a
// connection of its own. The writing connection no longer checkpoints when it
// commits: a checkpoint writes and syncs megabytes, which would hold whatever
// thread happened to commit (the GUI thread, for most saves) for tens of
// milliseconds. After a commit leaves `pagesThreshold` pages or more in the
// log, the thread runs a passive checkpoint, which neither waits for nor holds
// up readers and writers.
//
// SQLite starts the log over only at a commit that finds all of it copied. A
// writer that commits faster than the checkpoints copy (a long merge saving a
// slice at every turn of the event loop) never finds that, and the log grows
// for as long as it writes, to hundreds of megabytes: each commit then extends
// the file, which costs the committing thread far more than writing over the
// log's own pages. isCatchingUp() tells such a writer to leave the store a
// moment: it holds while the latest commit left `behindPages` or more and a
// checkpoint that will copy it is still to come or running.
//
// The log file keeps the largest size it ever had: SQLite starts it over from
// the beginning but does not shorten it. Once it has grown to `pagesThreshold`
// pages and then no commit came for `idleDelay` (on the application's Clock),
// the thread copies what is left and cuts the file back to nothing. The
// cut holds off writers only for the truncation itself, and is given up, to
// be tried at a later idle moment, while another connection reads or writes.
class WalCheckpointer {
public:
    static constexpr int defaultPagesThreshold = 1000;
    // Four checkpoints' worth of pages (about 16 MB) that SQLite could not start over.
    static constexpr int behindPages = 4 * defaultPagesThreshold;
    static constexpr std::chrono::milliseconds idleDelay {5000};

    // `writer` is the connection whose commits are watched; it must outlive
    // this object. `storePath` is the file the checkpoint connection opens.
    WalCheckpointer(sqlite3* writer, QString storePath, int pagesThreshold = defaultPagesThreshold);
    ~WalCheckpointer();

    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Checkpoints run to their end so far.
    int checkpointsRun() const { return m_checkpointsRun.load(); }
    // Times the log file was cut back so far.
    int truncationsRun() const { return m_truncationsRun.load(); }
    // Whether the log has grown past behindPages without being started over,
    // and a checkpoint that copies all of it up to the latest commit is
    // requested or running. False once such a checkpoint has ended, whether
    // or not it could copy everything (a reader may still hold older pages).
    bool isCatchingUp() const;
    // Finishes once isCatchingUp() no longer holds (at once when it does not
    // now), or when this object goes.
    QFuture<void> whenCaughtUp();

private:
    // What the committing thread, the checkpoint thread and the idle timer
    // share; a timer that fires after this object is gone finds it expired.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool checkpointRequested = false;
        bool checkpointRunning = false;
        bool truncationRequested = false;
        // Commits seen so far, and the pages the log held after the latest.
        quint64 commits = 0;
        int pagesAtLastCommit = 0;
        // The commits the last checkpoint to run started after.
        quint64 commitsCheckpointed = 0;
        // Callers of whenCaughtUp() still waiting.
        std::vector<std::shared_ptr<QPromise<void>>> caughtUpWaiters;
        bool stopping = false;
        // When the latest commit was made, on the application's clock.
        std::chrono::steady_clock::time_point lastCommit;
        // The most pages the log held since it was last cut back.
        int peakPages = 0;
        // Truncations given up in a row since the last commit.
        int truncationsBusy = 0;
        bool idleCheckPending = false;
        quint64 idleCheckId = 0;
        Clock* idleCheckClock = nullptr;
    };

    static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
    // Both with the state's mutex held.
    static bool catchingUp(const State& state);
    static void releaseWaitersIfCaughtUp(State& state);
    // Schedules an idle check on the shared clock after `delay` (at most
    // idleDelay); the state's mutex is held.
    static void scheduleIdleCheck(const std::shared_ptr<State>& state, std::chrono::milliseconds delay);
    static void checkIdle(const std::weak_ptr<State>& weak);
    void runLoop();
    bool truncate(sqlite3* connection);

    sqlite3* m_writer;
    QString m_storePath;
    int m_pagesThreshold;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::atomic<int> m_checkpointsRun {0};
    std::atomic<int> m_truncationsRun {0};
    std::thread m_thread;
};
