/*
 * Runs queued reads one at a time, oldest first, on a thread that starts with the first request. A
 * request enters the queue under the mutex; the loop takes it out, runs its job over a connection
 * opened on that thread and posts the function the job returns to the thread the worker object
 * lives in. The mutex guards the queue and the stopping and busy flags; the condition variable
 * wakes the loop for new work or for the end.
 */
#include "Data/Persistence/StoreReadWorker.h"

#include "Data/Persistence/TextSearchFunction.h"

#include <QMutexLocker>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>

namespace {

// Opens the worker's own connection: reads only, the search functions when
// asked for, and the main connection's wait for a busy store.
bool openReadConnection(QSqlDatabase& db, const QString& path, bool withTextSearch)
{
    db.setDatabaseName(path);
    if (!db.open())
        return false;
    if (withTextSearch) {
        // The driver hands out its SQLite handle as a variant, so the type name is checked before
        // the cast. A failure here counts as a failed open: jobs then get no connection rather
        // than one that lacks the search functions.
        const QVariant handle = db.driver()->handle();
        if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0
            || !registerTextSearchFunction(*static_cast<sqlite3* const*>(handle.constData())))
            return false;
    }
    QSqlQuery setup(db);
    return setup.exec(QStringLiteral("PRAGMA query_only=ON")) && setup.exec(QStringLiteral("PRAGMA busy_timeout=5000"))
        && setup.exec(QStringLiteral("PRAGMA mmap_size=268435456"))
        && setup.exec(QStringLiteral("PRAGMA temp_store=MEMORY"));
}

} // namespace

StoreReadWorker::StoreReadWorker(QString storePath, QString threadName, bool withTextSearch, QObject* parent)
    : QThread(parent)
    , m_storePath(std::move(storePath))
    , m_threadName(std::move(threadName))
    , m_withTextSearch(withTextSearch)
{
    setObjectName(m_threadName);
}

StoreReadWorker::~StoreReadWorker()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.wakeAll();
    // run() uses the mutex and the queue until it returns, so the members must outlive the thread.
    wait();
}

bool StoreReadWorker::isIdle()
{
    QMutexLocker lock(&m_mutex);
    // Also true while a posted answer still waits in the event queue.
    return m_queue.empty() && !m_busy;
}

void StoreReadWorker::queue(Ticket ticket, QObject* receiver, Job job)
{
    {
        QMutexLocker lock(&m_mutex);
        m_queue.push_back({std::move(ticket), receiver, std::move(job)});
    }
    if (!isRunning())
        start();
    m_wake.wakeAll();
}

void StoreReadWorker::run()
{
    // Connection names are shared by the whole process; the counter keeps two runs with the same
    // thread name apart, as in murmelo-list-1 and murmelo-list-2.
    static QAtomicInteger<quint64> counter;
    const QString name = QStringLiteral("murmelo-%1-%2").arg(m_threadName).arg(counter.fetchAndAddRelaxed(1) + 1);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        const bool opened = openReadConnection(db, m_storePath, m_withTextSearch);
        for (;;) {
            Request request;
            {
                QMutexLocker lock(&m_mutex);
                while (!m_stopping && m_queue.empty())
                    m_wake.wait(&m_mutex);
                if (m_stopping)
                    break;
                request = std::move(m_queue.front());
                m_queue.pop_front();
                m_busy = true;
            }
            const auto done = qScopeGuard([this] {
                QMutexLocker lock(&m_mutex);
                m_busy = false;
            });
            // A newer request has been made: this read is not wanted.
            if (!request.ticket.isCurrent())
                continue;
            // The mutex is free during the job, so queue() does not wait for a long read.
            std::function<void()> deliver = request.job(opened ? &db : nullptr);
            if (!request.ticket.isCurrent())
                continue;
            m_completed.fetch_add(1);
            // Handed to the main thread through the worker (which outlives every
            // posted answer); the receiver is looked at only there.
            QMetaObject::invokeMethod(
                this,
                [ticket = request.ticket, receiver = request.receiver, deliver = std::move(deliver)] {
                    // Checked again on arrival: a newer read may have been asked for meanwhile.
                    if (receiver && ticket.isCurrent() && deliver)
                        deliver();
                },
                Qt::QueuedConnection);
        }
        db.close();
    }
    // Needs the block above to have ended: a connection may be removed only once no QSqlDatabase
    // object or query uses it.
    QSqlDatabase::removeDatabase(name);
}
