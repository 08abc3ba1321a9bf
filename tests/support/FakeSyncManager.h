/*
 * Keeps sync status, sync date, busy flag and unsynced count as plain fields that a test sets and
 * the protocol's getters return. The coroutine overrides do no syncing: they count the call, note
 * the id or just finish, and leave the status alone. The setters emit signals so that listeners
 * read the getters again.
 */
#pragma once

#include "Services/Sync/SyncManagerProtocol.h"

#include <QStringList>

// A sync engine whose state the test sets; it records the calls it gets.
class FakeSyncManager : public SyncManagerProtocol {
public:
    explicit FakeSyncManager(SyncStatus initial = SyncStatus::disabled())
        : m_status(std::move(initial))
    {
    }

    SyncStatus status() const override { return m_status; }
    std::optional<QDateTime> lastSyncDate() const override { return m_last; }
    bool isSyncing() const override { return m_syncing; }
    int unsyncedCount() const override { return m_unsynced; }
    QCoro::Task<> performSync() override
    {
        ++syncPasses;
        co_return;
    }
    QCoro::Task<> deleteTranscription(QString id) override
    {
        deleted << id;
        co_return;
    }
    QCoro::Task<> refreshUnsyncedCount() override { co_return; }
    QCoro::Task<> activate(QString, bool) override
    {
        ++activations;
        co_return;
    }
    void deactivate() override { }

    // The field is stored before the signal goes out, so a slot that calls status() already gets
    // the new value.
    void setStatus(SyncStatus status)
    {
        m_status = std::move(status);
        emit statusChanged();
    }
    // Announces all three values through isSyncingChanged alone; set() also emits
    // unsyncedCountChanged, but leaves the date untouched.
    void setDetails(bool syncing, int unsynced, std::optional<QDateTime> last)
    {
        m_syncing = syncing;
        m_unsynced = unsynced;
        m_last = last;
        emit isSyncingChanged();
    }
    void set(SyncStatus status, bool syncing, int unsynced)
    {
        m_status = std::move(status);
        m_syncing = syncing;
        m_unsynced = unsynced;
        emit statusChanged();
        emit isSyncingChanged();
        emit unsyncedCountChanged();
    }

    QStringList deleted;
    int syncPasses = 0;
    int activations = 0;

private:
    SyncStatus m_status;
    std::optional<QDateTime> m_last;
    bool m_syncing = false;
    int m_unsynced = 0;
};
