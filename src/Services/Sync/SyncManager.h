#pragma once

#include "Services/Auth/AuthUser.h"
#include "Services/Auth/SyncDeactivation.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Sync/SyncAPIClient.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "Services/Sync/SyncTranscriptionPayload.h"

#include <QFuture>
#include <QHash>
#include <QThreadPool>
#include <QUuid>

#include <QSet>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <vector>

class SyncPushReader;
class CryptoServiceProtocol;
class ModelContainer;
class SyncKeychainProtocol;
class TranscriptionRecord;
class UserDefaults;

// What one incoming item did to the local history.
enum class IncomingItemResult { applied, unchanged, failed, irrecoverable };

// A pull in which the merge reported items as failed.
class SyncProcessingError : public std::exception {
public:
    SyncProcessingError(QString type, int failed, int received);
    QString errorDescription() const;
    QString diagnostic() const;
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_type;
    int m_failed;
    int m_received;
    QByteArray m_what;
};

// Set-up or unlock that could not finish because the session it ran for ended
// meanwhile (the account changed or sync was deactivated). Nothing was stored
// on this device; after a set-up the service may hold the new key, which the
// same password unlocks.
class SyncInterruptedError : public std::runtime_error {
public:
    SyncInterruptedError()
        : std::runtime_error("Sync was interrupted because the account changed. Please try again.")
    {
    }
};

// The end-to-end encrypted history sync: one engine per process, on the main
// thread. It decides at every activation whether the signed-in account syncs,
// turns the sync password into the account's key (set-up on the first device,
// unlock on the others), and runs passes that pull the service's items into
// the history (last writer wins) and push the records that wait for upload.
//
// Every operation that awaits checks, when it resumes, that the account and
// the activation generation are still the ones it started with; a result that
// arrives for an account that is no longer current is dropped unwritten.
// activate() and deactivate() start a new generation, which abandons any pass
// still in flight.
class SyncManager : public SyncManagerProtocol, public SyncDeactivation {
    Q_OBJECT
public:
    static inline const QStringList itemTypes
        = {QStringLiteral("transcription"), QStringLiteral("folder"), QStringLiteral("dictionary")};
    static inline const QString epochTimestamp = QStringLiteral("1970-01-01T00:00:00Z");
    static constexpr int pullPageSize = 100;
    static constexpr int mergeBatchSize = 20;
    // The merge saves once per this many batches, and lets the event loop
    // turn after each save: a save's fixed cost (the search index's new
    // segment, the indexes' pages) outweighs its rows at 20 records.
    static constexpr int mergeBatchesPerSave = 3;
    // A save also ends its slice before the sealed data of the slice's items
    // (Base64 characters) passes this: the save's cost grows with the text it
    // writes and indexes, and one meeting's transcript holds tens of thousands
    // of characters. An item larger than this is saved on its own.
    static constexpr qsizetype mergeSliceSize = 64 * 1024;
    static constexpr int pushBatchSize = 50;
    // Batches whose records a push reads with one fetch, at most.
    static constexpr int pushBatchesPerFetch = 5;
    // A push's fetch also ends before the stored size (bytes) of its records'
    // texts and segment lists passes this, unless its first record alone
    // holds more: reading and copying out a long meeting's values is a large
    // part of its push, on the main thread.
    static constexpr qsizetype pushWindowSize = 512 * 1024;
    static constexpr std::chrono::milliseconds syncInterval {300'000};

    // Everything the engine reaches outside itself.
    struct Environment {
        std::shared_ptr<CryptoServiceProtocol> crypto;
        std::shared_ptr<SyncKeychainProtocol> keychain;
        std::shared_ptr<SyncAPIClient> apiClient;
        std::function<std::optional<AuthUser>()> currentUser;
        std::function<bool()> hasValidSyncConsent;
        // Enters a tag name into the tag catalogue (not an automatic tag).
        std::function<void(const QString& name)> createTag;
        // Removes the saved audio of one recording identifier.
        std::function<void(const QString& audioId)> deleteAudioFiles;
        UserDefaults* defaults = nullptr; // null: the standard store
        QString syncEnvironmentID;
    };

    explicit SyncManager(Environment environment, QObject* parent = nullptr);
    ~SyncManager() override;

    // The running application's engine over the real keychain, service,
    // account and settings.
    static std::unique_ptr<SyncManager> makeForApplication();

    void setModelContainer(std::shared_ptr<ModelContainer> container) override;

    // SyncManagerProtocol
    SyncStatus status() const override { return m_status; }
    std::optional<QDateTime> lastSyncDate() const override { return m_lastSyncDate; }
    bool isSyncing() const override { return m_isSyncing; }
    int unsyncedCount() const override { return m_unsyncedCount; }
    QCoro::Task<> performSync() override;
    QCoro::Task<> deleteTranscription(QString id) override;
    QCoro::Task<> refreshUnsyncedCount() override;
    QCoro::Task<> activate(QString email, bool isAnonymous) override;
    void deactivate() override;

    // SyncDeactivation: the named account's keychain items and stamps.
    void deactivate(const std::optional<QString>& userId) override;

    // Set-up on the first device and unlock on the others. They throw
    // CryptoError or SyncAPIError to the caller and change nothing then, and
    // SyncInterruptedError when the account changed or sync was deactivated
    // before the key could be stored. A new activation of the same account
    // meanwhile does not stop them: the key the service now holds is kept.
    QCoro::Task<> setupEncryption(QString password, QString email);
    QCoro::Task<> unlockWithPassword(QString password, QString email);

    // The since value of the next pull of a type.
    QString lastSyncTimestamp(const QString& type) const;
    // Stores value, or the current time when value is absent.
    void saveLastSyncTimestamp(const QString& type, const std::optional<QString>& value);

    QString syncDefaultsNamespace() const;
    QString syncDefaultsKey(const QString& baseKey) const;
    static QString namespaceFor(const QString& environmentID, const std::optional<QString>& userId);

    // Record ids whose remote deletion failed and waits for the next pass.
    QStringList pendingRemoteDeletions() const;

    bool hasPeriodicSync() const { return m_timerId != 0; }
    SyncKeychainProtocol& syncKeychain() const { return *m_env.keychain; }
    // Deletes every item of the signed-in account on the service (the danger
    // zone's "delete all recordings"); the number of items deleted. A purge the
    // service did not receive is thrown to the caller and, as a failed remote
    // deletion is, kept for that account and sent again at the start of its
    // next pass, which goes no further until it has succeeded: what it would
    // pull or push the purge would delete. A pass that cannot run (no key, a
    // key of another version, no consent) and an activation that ends without
    // a pass send it all the same: it needs only the account's sign-in.
    QCoro::Task<qint64> purgeRemoteData();
    // Whether a purge waits for the next pass of the signed-in account.
    bool hasPendingPurge() const;

    // Merges one pulled item into the main context, saving only when
    // deferSave is false. Throws only when that save fails.
    IncomingItemResult processIncomingItem(const SyncPullItemResponse& item, const QString& type, bool deferSave);

private:
    struct Run {
        quint64 generation = 0;
        std::optional<QString> userId;
    };
    struct StaleRun { };
    // A pulled item sealed with a newer key than this device holds: the
    // account's key was replaced on another device.
    struct NewerKeyOnService {
        qint64 version = 0;
    };

    // One pulled item as a worker thread leaves it: its data decoded,
    // decrypted and read, and its payload checked against its own id, without
    // a look at the store.
    struct OpenedItem {
        enum class Kind { invalidData, tombstone, undecryptable, corrupted, payload };
        Kind kind = Kind::invalidData;
        QString diagnostic; // undecryptable: the cause
        std::optional<SyncTranscriptionPayload> payload;
        // The payload's speaker and channel segments as the record stores
        // them (JSON), encoded here and not by the merge: for a long meeting
        // the encoding is a large part of its merge. Unset when the payload
        // has none; set to nullopt when they cannot be encoded. The payload
        // itself no longer holds them.
        std::optional<std::optional<QByteArray>> meetingSegmentsData;
        std::optional<std::optional<QByteArray>> channelSegmentsData;
    };
    static OpenedItem openItem(
        const CryptoServiceProtocol& crypto, const QByteArray& key, const SyncPullItemResponse& item);
    // The local records of one merge batch, found with one fetch.
    struct RecordLookup {
        bool failed = false;
        QHash<QUuid, std::shared_ptr<TranscriptionRecord>> records;
        std::optional<std::shared_ptr<TranscriptionRecord>> find(const QUuid& id) const;
    };
    RecordLookup lookUpRecords(const QList<SyncPullItemResponse>& items, qsizetype from, qsizetype to) const;
    // One record of a push batch as the worker leaves it: its plaintext
    // (nullopt when it cannot be encoded), ciphertext and nonce in Base64, or
    // the error its encryption threw.
    struct SealedPayload {
        std::optional<QByteArray> json;
        QString ciphertext;
        QString iv;
        std::exception_ptr failure;
    };
    // One push batch between the read of its records and their marks: the
    // records, their sealing on the worker, and which of them were assigned
    // to since their values were read (noted while watcher lives).
    struct PushBatch {
        std::vector<std::shared_ptr<TranscriptionRecord>> records;
        QFuture<std::vector<SealedPayload>> sealing;
        std::unique_ptr<QObject> watcher;
        std::shared_ptr<std::vector<char>> touched;
    };
    static std::vector<SealedPayload> sealPayloads(const CryptoServiceProtocol& crypto, const QByteArray& key,
        const std::vector<SyncTranscriptionPayload>& payloads);
    // A log line of the merge, written later by the log writer.
    struct MergeLine {
        LoggingService::Level level;
        QString message;
        std::source_location location;
    };
    // Merges one opened item; tag names to enter in the catalogue are added
    // to tags. Its log lines go to lines, or straight to the log without.
    IncomingItemResult applyOpenedItem(const SyncPullItemResponse& item, OpenedItem opened, RecordLookup& lookup,
        const QStringList& pendingDeletions, QStringList& tags, std::vector<MergeLine>* lines);

    // The account and deactivation count a set-up or unlock belongs to.
    struct Session {
        std::optional<QString> userId;
        quint64 deactivations = 0;
    };
    // The service's key version as the last key check or set-up of an account
    // found it: passes run only while this device's key has that version.
    struct ServiceKey {
        std::optional<QString> userId;
        qint64 version = 0;
    };

    Run currentRun() const;
    Session currentSession() const;
    bool isCurrent(const Session& session) const;
    bool keyMatchesService() const;
    bool isCurrent(const Run& run) const;
    void requireCurrent(const Run& run) const;
    std::optional<QString> currentUserId() const;
    UserDefaults& defaults() const;

    void setStatus(const SyncStatus& status);
    void setLastSyncDate(const std::optional<QDateTime>& date);
    void setIsSyncing(bool value);
    void setUnsyncedCount(int value);
    void startNewGeneration();

    void startPeriodicSync();
    void stopPeriodicSync();
    void scheduleTick();

    QCoro::Task<> finishUnlock(
        QByteArray symmetricKey, QString password, qint64 keyVersion, const QString& logPrefix);
    QCoro::Task<> pullItems(QString type, Run run);
    QCoro::Task<> pushPendingItems(Run run);
    // The key version the service holds for the account; throws
    // NewerKeyOnService when it is newer than this device's.
    QCoro::Task<qint64> confirmServiceKeyVersion(Run run);
    QCoro::Task<> retryPendingDeletions(Run run);
    QCoro::Task<> retryPendingPurge(Run run);
    // The same for the roads that end without a pass (no key, a key of
    // another version, no consent, an activation that found no usable key):
    // a failure is logged and the purge stays queued.
    QCoro::Task<> retryPendingPurgeWithoutAPass();
    // Waits while the store copies back a log that the merge's saves have let
    // grow (ModelContainer::isLogCatchingUp).
    QCoro::Task<> letStoreLogCatchUp();
    // Saves the main context, then removes the audio of the records deleted by
    // pulled tombstones since the last save. With owingIndexMerge the save
    // leaves its share of the search index's merging owed
    // (ModelContext::IndexMerge::owed).
    void saveThenDeleteAudio(bool owingIndexMerge = false);

    bool markLocalRecordForServerRepair(const QString& id, const RecordLookup& lookup);
    static void applyMeetingFields(const OpenedItem& opened, TranscriptionRecord& record);
    void registerTagsInCatalog(const QStringList& names);

    void migrateToServerTimestamps();
    void migrateTaggedRecordsForResync();
    void migrateMeetingRecordsForResync();
    void migrateForFullResync();
    void removeLastSyncTimestamps(const QString& namespaceText);

    void setPendingRemoteDeletions(const QString& namespaceText, const QStringList& ids);
    void queueRemoteDeletion(const QString& namespaceText, const QString& id);
    void setPendingPurge(const QString& namespaceText, bool pending);

    Environment m_env;
    std::shared_ptr<ModelContainer> m_container;
    // Reads the push's records ahead of the main thread; made with the container.
    std::unique_ptr<SyncPushReader> m_pushReader;

    SyncStatus m_status = SyncStatus::disabled();
    std::optional<QDateTime> m_lastSyncDate;
    bool m_isSyncing = false;
    int m_unsyncedCount = 0;

    quint64 m_generation = 0;
    quint64 m_deactivations = 0;
    std::optional<ServiceKey> m_serviceKey;
    quint64 m_passCounter = 0;
    quint64 m_currentPass = 0;
    quint64 m_timerId = 0;
    // A purge sent outside a pass is on its way.
    bool m_purgeInFlight = false;
    // Audio of records deleted by pulled tombstones, removed after the batch save.
    QStringList m_audioToDelete;
    // Writes the merge's per-item log lines in order, off the main thread.
    QThreadPool m_logWriter;
};
