#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

// Copies a store's write-ahead log back into the store file on a thread and a
// connection of its own. The writing connection no longer checkpoints when it
// commits: a checkpoint writes and syncs megabytes, which would hold whatever
// thread happened to commit (the GUI thread, for most saves) for tens of
// milliseconds. After a commit leaves `pagesThreshold` pages or more in the
// log, the thread runs a passive checkpoint, which neither waits for nor holds
// up readers and writers.
class WalCheckpointer {
public:
    static constexpr int defaultPagesThreshold = 1000;

    // `writer` is the connection whose commits are watched; it must outlive
    // this object. `storePath` is the file the checkpoint connection opens.
    WalCheckpointer(sqlite3* writer, QString storePath, int pagesThreshold = defaultPagesThreshold);
    ~WalCheckpointer();

    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Checkpoints run to their end so far.
    int checkpointsRun() const { return m_checkpointsRun.load(); }

private:
    static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
    void runLoop();

    sqlite3* m_writer;
    QString m_storePath;
    int m_pagesThreshold;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stopping = false;
    std::atomic<int> m_checkpointsRun {0};
    std::thread m_thread;
};
