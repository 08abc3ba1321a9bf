#include "Features/Usage/UsageSeriesReader.h"

#include "Data/Persistence/PersistenceError.h"

#include <QMutexLocker>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

// Opens the worker's own connection: reads only, and the main connection's wait
// for a busy store.
bool openUsageReadConnection(QSqlDatabase& db, const QString& path)
{
    db.setDatabaseName(path);
    if (!db.open())
        return false;
    QSqlQuery setup(db);
    return setup.exec(QStringLiteral("PRAGMA query_only=ON")) && setup.exec(QStringLiteral("PRAGMA busy_timeout=5000"))
        && setup.exec(QStringLiteral("PRAGMA mmap_size=268435456"));
}

} // namespace

UsageSeriesReader::UsageSeriesReader(QString storePath, QObject* parent)
    : QThread(parent)
    , m_storePath(std::move(storePath))
{
    setObjectName(QStringLiteral("UsageSeriesReader"));
}

UsageSeriesReader::~UsageSeriesReader()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.wakeAll();
    wait();
}

bool UsageSeriesReader::isIdle()
{
    QMutexLocker lock(&m_mutex);
    return m_queue.empty() && !m_busy;
}

void UsageSeriesReader::read(ModelContext::RowsQuery query, UsageData::DayWindow window, QDate today, Ticket ticket,
                             QObject* receiver, Answer answer)
{
    {
        QMutexLocker lock(&m_mutex);
        m_queue.push_back({std::move(query), window, today, std::move(ticket), receiver, std::move(answer)});
    }
    if (!isRunning())
        start();
    m_wake.wakeAll();
}

void UsageSeriesReader::run()
{
    static QAtomicInteger<quint64> counter;
    const QString name = QStringLiteral("murmelo-usage-reader-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        const bool opened = openUsageReadConnection(db, m_storePath);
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
            // A newer range has been asked for: this read is not wanted.
            if (!request.ticket.isCurrent())
                continue;
            std::optional<std::vector<DailyPoint>> points;
            if (opened) {
                try {
                    points = UsageData::dailySeriesFromRows(ModelContext::fetchRowsOn(db, request.query),
                                                            request.window, request.today);
                } catch (const PersistenceError&) {
                    points.reset();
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
                 points = std::move(points)]() mutable {
                    // Checked again on arrival: a newer read may have been asked for meanwhile.
                    if (receiver && ticket.isCurrent())
                        answer(std::move(points));
                },
                Qt::QueuedConnection);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}
