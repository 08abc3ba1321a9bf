#pragma once

#include "Data/Persistence/ModelContext.h"

#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Runs the history's list reads on a worker thread over a read-only connection of
// its own to the store file, so that the GUI thread never waits for a search.
//
// A read carries a ticket: the requester's counter and the value it had when the
// read was asked for. A read whose counter has moved on (a newer keystroke) is
// dropped before it starts, and its answer is dropped if it ends after that; the
// answer reaches the main thread through the event queue, only while `receiver`
// lives. The worker sees what the store has committed, never a context's unsaved
// changes (callers read on the main thread while such changes are pending).
//
// Made and destroyed on the main thread; destruction waits for the read in hand.
class HistoryListReader : public QThread {
    Q_OBJECT
public:
    struct Ticket {
        std::shared_ptr<std::atomic<quint64>> latest;
        quint64 generation = 0;
        bool isCurrent() const { return latest && latest->load() == generation; }
    };
    // Rows found, or none when the read failed (the page keeps what it shows).
    using Answer = std::function<void(std::optional<std::vector<ModelContext::Row>>)>;

    explicit HistoryListReader(QString storePath, QObject* parent = nullptr);
    ~HistoryListReader() override;

    // Which rows to keep; runs on the worker, so it must hold no shared state.
    using RowFilter = std::function<bool(const ModelContext::Row&)>;

    // Queues a read of query (rows that keep refuses are left out, on the
    // worker); answer runs on receiver's thread.
    void read(ModelContext::RowsQuery query, RowFilter keep, Ticket ticket, QObject* receiver, Answer answer);

    // How many reads have run to the end (dropped ones not counted), and whether
    // none is queued or running; for tests.
    int completedReads() const { return m_completed.load(); }
    bool isIdle();

protected:
    void run() override;

private:
    struct Request {
        ModelContext::RowsQuery query;
        RowFilter keep;
        Ticket ticket;
        QPointer<QObject> receiver;
        Answer answer;
    };

    const QString m_storePath;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<Request> m_queue;
    bool m_stopping = false;
    bool m_busy = false;
    std::atomic<int> m_completed {0};
};
