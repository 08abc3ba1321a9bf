#pragma once

#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QSqlDatabase;

// Runs reads of the store on a worker thread over a read-only connection of its
// own to the store file, so that the GUI thread never waits for a long query.
//
// A read carries a ticket: the requester's counter and the value it had when the
// read was asked for. A read whose counter has moved on (a newer request) is
// dropped before it starts, and its answer is dropped if it ends after that; the
// answer reaches the main thread through the event queue, only while `receiver`
// lives. The worker sees what the store has committed, never a context's unsaved
// changes (callers read on the main thread while such changes are pending).
//
// Made and destroyed on the main thread; destruction waits for the read in hand.
class StoreReadWorker : public QThread {
    Q_OBJECT
public:
    struct Ticket {
        std::shared_ptr<std::atomic<quint64>> latest;
        quint64 generation = 0;
        bool isCurrent() const { return latest && latest->load() == generation; }
    };
    // Runs on the worker with the open connection, or with none when it could
    // not be opened; gives back what is to run on the receiver's thread.
    using Job = std::function<std::function<void()>(QSqlDatabase* connection)>;

    // withTextSearch: the connection also gets the text search functions that
    // the history's list queries call.
    StoreReadWorker(QString storePath, QString threadName, bool withTextSearch, QObject* parent = nullptr);
    ~StoreReadWorker() override;

    // How many reads have run to the end (dropped ones not counted), and whether
    // none is queued or running; for tests.
    int completedReads() const { return m_completed.load(); }
    bool isIdle();

protected:
    void queue(Ticket ticket, QObject* receiver, Job job);
    void run() override;

private:
    struct Request {
        Ticket ticket;
        QPointer<QObject> receiver;
        Job job;
    };

    const QString m_storePath;
    const QString m_threadName;
    const bool m_withTextSearch;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<Request> m_queue;
    bool m_stopping = false;
    bool m_busy = false;
    std::atomic<int> m_completed {0};
};
