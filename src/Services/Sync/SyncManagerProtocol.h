#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <qcorotask.h>

#include <memory>
#include <optional>

class ModelContainer;

// The state of end-to-end encrypted history sync as the windows show it.
// Two values are equal when their kinds are equal; two errors only when their
// messages are equal too.
struct SyncStatus {
    enum class Kind { Error, Disabled, NeedsSetup, NeedsPassword, Syncing, Synced };

    Kind kind = Kind::Disabled;
    QString message;  // only for Kind::Error: the user-facing description

    static SyncStatus error(QString message) { return {Kind::Error, std::move(message)}; }
    static SyncStatus disabled() { return {Kind::Disabled, {}}; }
    static SyncStatus needsSetup() { return {Kind::NeedsSetup, {}}; }
    static SyncStatus needsPassword() { return {Kind::NeedsPassword, {}}; }
    static SyncStatus syncing() { return {Kind::Syncing, {}}; }
    static SyncStatus synced() { return {Kind::Synced, {}}; }

    bool operator==(const SyncStatus& other) const {
        return kind == other.kind && (kind != Kind::Error || message == other.message);
    }
};

// What the rest of the application uses of the sync engine: the four observable
// values, a sync pass, remote deletion of one record and activation per account.
// Everything runs on the main thread. The signals fire only when a value changes.
class SyncManagerProtocol : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SyncManagerProtocol() override = default;

    virtual SyncStatus status() const = 0;
    virtual std::optional<QDateTime> lastSyncDate() const = 0;
    virtual bool isSyncing() const = 0;
    virtual int unsyncedCount() const = 0;

    // One full sync pass; refuses to start while one runs. Never throws.
    virtual QCoro::Task<> performSync() = 0;
    // Asks the service to delete the item of one record deleted here. `id` is the
    // record id as 36 upper-case hexadecimal characters with hyphens. Never throws.
    virtual QCoro::Task<> deleteTranscription(QString id) = 0;
    // Recounts the records that still wait for upload. Never throws.
    virtual QCoro::Task<> refreshUnsyncedCount() = 0;
    virtual QCoro::Task<> activate(QString email, bool isAnonymous) = 0;
    virtual void deactivate() = 0;
    // The history store the engine reads and writes; handed over once at start.
    virtual void setModelContainer(std::shared_ptr<ModelContainer> container) { Q_UNUSED(container); }

    // The engine the running application uses; null until one is installed
    // (tests install fakes). Not owned.
    static SyncManagerProtocol* shared();
    static void setShared(SyncManagerProtocol* manager);

    // The canonical text of a record id for the service: upper-case, no braces.
    static QString itemIdentifier(const QUuid& id);

signals:
    void statusChanged();
    void lastSyncDateChanged();
    void isSyncingChanged();
    void unsyncedCountChanged();
};
