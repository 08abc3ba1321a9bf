#include "Features/History/HistoryListReader.h"

#include "Data/Persistence/PersistenceError.h"
#include "Data/Persistence/TextSearchFunction.h"

#include <QMutexLocker>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>

namespace {

// Opens the worker's own connection: reads only, the search functions the list
// queries call, and the main connection's wait for a busy store.
bool openReadConnection(QSqlDatabase& db, const QString& path)
{
    db.setDatabaseName(path);
    if (!db.open())
        return false;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0
        || !registerTextSearchFunction(*static_cast<sqlite3* const*>(handle.constData())))
        return false;
    QSqlQuery setup(db);
    return setup.exec(QStringLiteral("PRAGMA query_only=ON")) && setup.exec(QStringLiteral("PRAGMA busy_timeout=5000"))
        && setup.exec(QStringLiteral("PRAGMA mmap_size=268435456"));
}

} // namespace

HistoryListReader::HistoryListReader(QString storePath, QObject* parent)
    : QThread(parent)
    , m_storePath(std::move(storePath))
{
    setObjectName(QStringLiteral("HistoryListReader"));
}

HistoryListReader::~HistoryListReader()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.wakeAll();
    wait();
}

bool HistoryListReader::isIdle()
{
    QMutexLocker lock(&m_mutex);
    return m_queue.empty() && !m_busy;
}

void HistoryListReader::read(
    ModelContext::RowsQuery query, RowFilter keep, Ticket ticket, QObject* receiver, Answer answer)
{
    {
        QMutexLocker lock(&m_mutex);
        m_queue.push_back({std::move(query), std::move(keep), std::move(ticket), receiver, std::move(answer)});
    }
    if (!isRunning())
        start();
    m_wake.wakeAll();
}

void HistoryListReader::run()
{
    static QAtomicInteger<quint64> counter;
    const QString name = QStringLiteral("murmelo-history-reader-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        const bool opened = openReadConnection(db, m_storePath);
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
            // A newer keystroke has asked for other rows: this read is not wanted.
            if (!request.ticket.isCurrent())
                continue;
            std::optional<std::vector<ModelContext::Row>> rows;
            if (opened) {
                try {
                    auto found = ModelContext::fetchRowsOn(db, request.query);
                    if (request.keep) {
                        std::erase_if(found, [&](const ModelContext::Row& row) { return !request.keep(row); });
                    }
                    rows = std::move(found);
                } catch (const PersistenceError&) {
                    rows.reset();
                }
            }
            if (!request.ticket.isCurrent())
                continue;
            m_completed.fetch_add(1);
            // Handed to the main thread through the reader (which outlives every
            // posted answer); the receiver is looked at only there.
            QMetaObject::invokeMethod(
                this,
                [ticket = request.ticket, receiver = request.receiver, answer = std::move(request.answer),
                    rows = std::move(rows)]() mutable {
                    // Checked again on arrival: a newer read may have been asked for meanwhile.
                    if (receiver && ticket.isCurrent())
                        answer(std::move(rows));
                },
                Qt::QueuedConnection);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}
