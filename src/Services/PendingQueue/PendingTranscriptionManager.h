#pragma once

#include "Async/Channel.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioMetadata.h"
#include "Services/PendingQueue/PendingTranscriptionManagerProtocol.h"
#include "Services/Transcription/TranscriptionFileResponses.h"

#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ModelContext;
class NetworkMonitorService;
class TokenStorageProtocol;
class TranscriptionFileClient;
class TranscriptionRecord;

// The queue that turns recordings kept on disk as pending audio into
// transcribed history records. After start() it runs a processing pass at
// start, when the network comes back, on "PendingRecordingSaved" and
// "RealTimeRecordingStopped", every 30 s, after a re-transcription request and
// 5 s after a "TranscriptionSucceeded" that cleared a back-off. A pass sends
// the signed-in account's pending recordings one at a time, oldest first;
// recordings of another account wait for that account. Results are written to
// the history record first; the audio is marked completed (and so left to the
// storage limit) only after that write was saved.
//
// One process runs the queue over a folder: start() takes an exclusive lock
// on the folder and does nothing when another holder has it.
//
// Everything runs on the main thread; metadata files are written on
// AudioFileWriter's metadata worker (a pass awaits its own writes). An idle
// pass reads one listing of the folder and opens no file that has not
// changed since the last one. Timers go through Clock::shared().
class PendingTranscriptionManager : public QObject, public PendingTranscriptionManagerProtocol {
    Q_OBJECT
public:
    static inline const QString pendingRecordingSavedNotification = QStringLiteral("PendingRecordingSaved");
    static inline const QString retranscribeRequestNotification = QStringLiteral("RetranscribeRequest");
    static inline const QString transcriptionSucceededNotification = QStringLiteral("TranscriptionSucceeded");
    static inline const QString realTimeRecordingStartedNotification = QStringLiteral("RealTimeRecordingStarted");
    static inline const QString realTimeRecordingStoppedNotification = QStringLiteral("RealTimeRecordingStopped");
    static inline const QString recordRecoveredNotification = QStringLiteral("PendingRecordRecovered");

    static constexpr qint64 expiryAgeSeconds = 604'800;
    static constexpr qint64 maxRetryAttempts = 12;
    static constexpr std::chrono::milliseconds periodicInterval {30'000};
    static constexpr std::chrono::milliseconds recoveryRetryDelay {5'000};
    static constexpr qint64 staleFileAgeSeconds = 300;

    using CurrentUserId = std::function<std::optional<QString>()>;

    // client and network default to the shared instances built around tokenStorage.
    PendingTranscriptionManager(std::shared_ptr<TokenStorageProtocol> tokenStorage, CurrentUserId currentUserId,
        std::shared_ptr<TranscriptionFileClient> client = nullptr, NetworkMonitorService* network = nullptr,
        QObject* parent = nullptr);
    ~PendingTranscriptionManager() override;

    void start(ModelContext* modelContext) override;
    QCoro::Task<void> stop() override;

    void processPendingIfNeeded();
    bool retranscribeRecording(const QString& pendingAudioId, const std::optional<QString>& language);
    bool isProcessing() const { return m_isProcessing; }
    // Completes when the latest pass has ended (tests).
    TaskHandle processingTask() const { return m_processingTask; }

    static double backoffInterval(qint64 attempt);

    // Start-up and reconciliation steps (public for tests).
    // Also rebuilds the metadata of pairs whose ".json" does not read.
    void recoverInterruptedRuns();
    void markOrphansInDatabase();
    void adoptOrphanFilesOnDisk();
    void cleanupStaleFilesOnDisk();
    void flushPendingAfterServiceRecovery();
    QCoro::Task<void> processOnePendingRecording(PendingAudioMetadata metadata);

private:
    using RecordList = std::vector<std::shared_ptr<TranscriptionRecord>>;

    // Metadata for a pair whose ".json" does not read, from its record and
    // the sizes of its files; nullopt when no record names it or the write fails.
    std::optional<PendingAudioMetadata> rebuildMetadata(const QString& id);
    void rebuildUnreadableMetadata();
    // Takes the exclusive lock on the pending-audio folder; false when
    // another process (or manager) holds it.
    bool lockPendingFolder();
    void startNetworkMonitoring();
    void startObservers();
    void schedulePeriodicTimer();
    bool isOwnedByCurrentUser(const PendingAudioMetadata& metadata) const;
    // Where one recording stands for a pass: not waiting here (recording,
    // completed, another account's, unrecognised), its result already saved
    // (only the completed mark is left), due for an attempt (or to be given
    // up), or waiting out its back-off.
    struct Standing {
        enum class Kind { notWaiting, resultSaved, due, backingOff };
        Kind kind = Kind::notWaiting;
        qint64 retryCount = 0;
        qint64 ageSeconds = 0;
        bool expired = false; // old enough to give up (never a re-transcription)
        double waitedSeconds = 0;
        double backoffSeconds = 0;
    };
    Standing standing(const PendingAudioMetadata& metadata, const QDateTime& now) const;
    // The recordings of listing a pass would work on now (not those it would
    // only look at and skip), in listing order.
    std::vector<PendingAudioMetadata> dueRecordings(std::vector<PendingAudioMetadata> listing) const;
    // adoptOrphanFilesOnDisk() and cleanupStaleFilesOnDisk() over a listing
    // just taken, so that one walk of the folder serves an idle pass.
    void adoptOrphanFiles(const std::vector<PendingAudioMetadata>& listing);
    void cleanupStaleFiles(const AudioFileWriter::PendingFolder& folder);
    QCoro::Task<void> runSweep(std::vector<PendingAudioMetadata> eligible, CancellationToken token);

    // Bookkeeping on the history record.
    RecordList fetchPendingMatch(const QString& id) const;
    RecordList fetchAudioMatch(const QString& id) const;
    // A value read from the first record that fetch finds for id; fallback
    // when there is no store, no such record, or the fetch fails.
    template <typename T, typename Read>
    T readFirstRecord(RecordList (PendingTranscriptionManager::*fetch)(const QString&) const, const QString& id,
        T fallback, Read read) const
    {
        if (!m_modelContext)
            return fallback;
        try {
            const RecordList records = (this->*fetch)(id);
            return records.empty() ? fallback : T(read(*records.front()));
        } catch (const std::exception&) {
            return fallback;
        }
    }
    static std::shared_ptr<TranscriptionRecord> targetRecord(const RecordList& records);
    bool isRecordUnrecognized(const PendingAudioMetadata& metadata) const;
    // A completed record holds the audio as retained and none waits for it.
    bool isResultSavedOnRecord(const QString& id) const;
    // A completed record with text holds the recording's transcript. A pending
    // or unrecognised one may hold only the live text recovered after a lost
    // connection, of which the audio is the only full source: it does not count.
    bool recordHasText(const QString& id) const;
    // Sets the pair's completedAt; a failure is logged and retried by a later pass.
    QCoro::Task<void> markPairCompleted(QString id);
    qint64 findRetryCount(const QString& id) const;
    std::optional<QDateTime> findLastRetryDate(const QString& id) const;
    std::optional<bool> meetingModeFromDB(const QString& id) const;
    std::optional<QString> findClientRecordingId(const QString& id) const;
    void markRetryAttempt(const QString& id);
    void markRecordAsFailed(const QString& id);
    void markRecordAsUnrecognized(const QString& id);
    bool incrementEmptyResultCount(const QString& id);
    // Whether a failure of the transcription client means the session can
    // no longer get a token (its refresh was refused, or none is stored).
    static bool needsSignIn(const std::exception& error);
    // Asks the signed-in user to sign in again, as the recording start does;
    // the recording stays pending for the next session.
    void requestSignIn(const QString& id, const QString& failure);

    // Results; each returns whether the record was saved.
    QCoro::Task<QString> transcribeViaHTTP(PendingAudioMetadata metadata);
    bool updateRecordWithTranscription(
        const QString& id, const QString& text, const QString& sessionId, bool isRetranscribe);
    bool updateRecordWithDiarization(const QString& id, const DiarizeResponse& response);
    bool applyRecoveredDiarization(const QString& id, const DiarizationPollResponse& poll);
    void postRecovered(const QString& id, const std::shared_ptr<TranscriptionRecord>& record);

    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    CurrentUserId m_currentUserId;
    std::shared_ptr<TranscriptionFileClient> m_client;
    NetworkMonitorService& m_network;
    QPointer<ModelContext> m_modelContext;
    bool m_isProcessing = false;
    bool m_started = false;
    TaskHandle m_networkMonitorTask;
    // The connectivity stream the monitor task reads; ended on stop so the
    // task's frame resumes and ends instead of waiting for ever.
    std::shared_ptr<Channel<bool>> m_networkStream;
    TaskHandle m_processingTask;
    std::vector<NotificationCenter::Token> m_observers;
    quint64 m_periodicTimer = 0;
    int m_folderLock = -1;
};
