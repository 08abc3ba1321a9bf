#pragma once

#include "Data/Persistence/ModelContext.h"
#include "Features/Usage/UsageData.h"

#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Reads the usage page's daily points on a worker thread over a read-only
// connection of its own to the store file, so that a range of years of records
// never holds up the GUI thread. The rows are read and tallied into days there.
//
// A read carries a ticket: the requester's counter and the value it had when the
// read was asked for. A read whose counter has moved on (a newer range) is dropped
// before it starts, and its answer is dropped if it ends after that; the answer
// reaches the main thread through the event queue, only while `receiver` lives.
// The worker sees what the store has committed, never a context's unsaved changes.
//
// Made and destroyed on the main thread; destruction waits for the read in hand.
class UsageSeriesReader : public QThread {
    Q_OBJECT
public:
    struct Ticket {
        std::shared_ptr<std::atomic<quint64>> latest;
        quint64 generation = 0;
        bool isCurrent() const { return latest && latest->load() == generation; }
    };
    // The points, or none when the read failed.
    using Answer = std::function<void(std::optional<std::vector<DailyPoint>>)>;

    explicit UsageSeriesReader(QString storePath, QObject* parent = nullptr);
    ~UsageSeriesReader() override;

    // Queues a read of query (a UsageData::dailySeriesQuery()) whose rows become
    // the points of window up to today; answer runs on receiver's thread.
    void read(ModelContext::RowsQuery query, UsageData::DayWindow window, QDate today, Ticket ticket,
              QObject* receiver, Answer answer);

    // How many reads have run to the end (dropped ones not counted), and whether
    // none is queued or running; for tests.
    int completedReads() const { return m_completed.load(); }
    bool isIdle();

protected:
    void run() override;

private:
    struct Request {
        ModelContext::RowsQuery query;
        UsageData::DayWindow window;
        QDate today;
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
    std::atomic<int> m_completed{0};
};
