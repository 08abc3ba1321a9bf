#pragma once

#include "Services/Auth/AuthUser.h"
#include "Services/Auth/SyncDeactivation.h"
#include "Services/Sync/SyncAPIClient.h"
#include "Services/Sync/SyncManagerProtocol.h"

#include <QSet>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class CryptoServiceProtocol;
class ModelContainer;
class SyncKeychainProtocol;
class TranscriptionRecord;
class UserDefaults;
struct SyncTranscriptionPayload;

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
    static constexpr int pushBatchSize = 50;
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
    // CryptoError or SyncAPIError to the caller and change nothing then.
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
    // zone's "delete all recordings"); the number of items deleted.
    QCoro::Task<qint64> purgeRemoteData() { return m_env.apiClient->purge(); }

    // Merges one pulled item into the main context, saving only when
    // deferSave is false. Throws only when that save fails.
    IncomingItemResult processIncomingItem(const SyncPullItemResponse& item, const QString& type, bool deferSave);

private:
    struct Run {
        quint64 generation = 0;
        std::optional<QString> userId;
    };
    struct StaleRun { };

    Run currentRun() const;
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
        Run run, QByteArray symmetricKey, QString password, qint64 keyVersion, const QString& logPrefix);
    QCoro::Task<> pullItems(QString type, Run run);
    QCoro::Task<> pushPendingItems(Run run);
    QCoro::Task<> retryPendingDeletions(Run run);
    // Saves the main context, then removes the audio of the records deleted by
    // pulled tombstones since the last save.
    void saveThenDeleteAudio();

    bool markLocalRecordForServerRepair(const QString& id);
    static void applyMeetingFields(const SyncTranscriptionPayload& payload, TranscriptionRecord& record);
    void registerTagsInCatalog(const QStringList& names);
    std::optional<std::shared_ptr<TranscriptionRecord>> findRecord(const QUuid& id, bool& failed) const;

    void migrateToServerTimestamps();
    void migrateTaggedRecordsForResync();
    void migrateMeetingRecordsForResync();
    void migrateForFullResync();
    void removeLastSyncTimestamps(const QString& namespaceText);

    void setPendingRemoteDeletions(const QString& namespaceText, const QStringList& ids);

    Environment m_env;
    std::shared_ptr<ModelContainer> m_container;

    SyncStatus m_status = SyncStatus::disabled();
    std::optional<QDateTime> m_lastSyncDate;
    bool m_isSyncing = false;
    int m_unsyncedCount = 0;

    quint64 m_generation = 0;
    quint64 m_passCounter = 0;
    quint64 m_currentPass = 0;
    quint64 m_timerId = 0;
    // Audio of records deleted by pulled tombstones, removed after the batch save.
    QStringList m_audioToDelete;
};
