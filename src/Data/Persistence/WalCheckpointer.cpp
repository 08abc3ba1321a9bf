#include "Data/Persistence/WalCheckpointer.h"

#include <sqlite3.h>

#include <pthread.h>

WalCheckpointer::WalCheckpointer(sqlite3* writer, QString storePath, int pagesThreshold)
    : m_writer(writer)
    , m_storePath(std::move(storePath))
    , m_pagesThreshold(pagesThreshold)
{
    m_thread = std::thread([this] { runLoop(); });
    // Replaces the connection's own checkpoint after commits.
    sqlite3_wal_hook(m_writer, &WalCheckpointer::onCommit, this);
}

WalCheckpointer::~WalCheckpointer()
{
    // The writer checkpoints for itself again, as when it closes.
    sqlite3_wal_autocheckpoint(m_writer, defaultPagesThreshold);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char*, int pages)
{
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    if (pages >= checkpointer->m_pagesThreshold) {
        {
            std::lock_guard lock(checkpointer->m_mutex);
            checkpointer->m_requested = true;
        }
        checkpointer->m_wake.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::runLoop()
{
    pthread_setname_np(pthread_self(), "store-checkpoint");
    sqlite3* connection = nullptr;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_requested || m_stopping; });
            if (m_stopping)
                break;
            m_requested = false;
        }
        if (!connection) {
            const QByteArray path = m_storePath.toUtf8();
            // A first read makes the connection see the store's log: until
            // then a checkpoint finds nothing to copy.
            if (sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
                || sqlite3_exec(connection, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr)
                    != SQLITE_OK) {
                sqlite3_close(connection);
                connection = nullptr;
                continue;
            }
        }
        // Passive: the frames no reader still needs are copied; a busy store
        // leaves the rest to the next request.
        if (sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
            ++m_checkpointsRun;
    }
    sqlite3_close(connection);
}
