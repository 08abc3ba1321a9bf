#include "Services/Sync/SyncPushReader.h"

#include "Data/Persistence/PersistenceError.h"

#include <atomic>
#include <utility>

namespace {

// Held by a queued job: sets the read's event when the job goes, whether it ran
// or was dropped with the worker's queue.
struct EndOfRead {
    explicit EndOfRead(std::shared_ptr<SyncPushReader::Read> of)
        : read(std::move(of))
    {
    }
    ~EndOfRead() { read->done.set(); }
    EndOfRead(const EndOfRead&) = delete;
    EndOfRead& operator=(const EndOfRead&) = delete;

    std::shared_ptr<SyncPushReader::Read> read;
};

// A ticket no newer request replaces.
StoreReadWorker::Ticket lastingTicket()
{
    return StoreReadWorker::Ticket {std::make_shared<std::atomic<quint64>>(0), 0};
}

} // namespace

SyncPushReader::SyncPushReader(QString storePath, QObject* parent)
    : StoreReadWorker(std::move(storePath), QStringLiteral("sync-reader"), false, parent)
{
}

std::shared_ptr<SyncPushReader::Read> SyncPushReader::values(ModelContext::ValuesQuery query)
{
    auto read = std::make_shared<Read>();
    queue(lastingTicket(), this,
        [end = std::make_shared<EndOfRead>(read), query = std::move(query)](
            QSqlDatabase* connection) -> std::function<void()> {
            if (connection) {
                try {
                    end->read->values = ModelContext::fetchValuesOn(*connection, query);
                } catch (const PersistenceError&) {
                    // Ends without values: the push reads them itself.
                }
            }
            return {};
        });
    return read;
}
