#pragma once

#include "Services/PendingQueue/PendingAudioMetadata.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Appends one captured audio stream to "<id>.pcm" in the pending-audio folder
// while a recording runs, so that nothing is lost when the live transcription
// fails. Nothing here waits for the disk: appends, the flush and the close run
// in order on the writer's own worker (a job queue on the process's worker
// threads). finalize() stops taking chunks and queues the flush (fsync) and
// close behind them; the identifier counts as being written until they, and
// the metadata queued with queueMetadata(), are done, and waitUntilClosed()
// awaits that before the file is read. The static operations manage the
// pairs on disk.
//
// Identifiers become file names only when they are canonical upper-case UUIDs;
// every other identifier names no file. Metadata is written atomically, mode
// 0600; the folder is created with mode 0700.
class AudioFileWriter {
public:
    static constexpr qint64 maxFileSize = 4'294'967'296;
    static constexpr qint64 expiryAgeSeconds = 604'800;

    // sizeLimit: bytes one PCM file may reach (smaller values are for tests).
    explicit AudioFileWriter(const QString& recordingId, qint64 sizeLimit = maxFileSize);
    ~AudioFileWriter();

    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    QString recordingId() const { return m_recordingId; }
    qint64 chunkCount() const { return m_chunkCount; }
    qint64 totalBytes() const { return m_totalBytes; }
    bool isWriting() const;
    bool isFileSizeLimitReached() const { return m_isFileSizeLimitReached; }
    bool hasWriteError() const;

    // Creates the folder and an empty PCM file; throws std::runtime_error.
    void startWriting();
    bool writeChunk(const QByteArray& chunk);
    // Appends `bytes` zero bytes: silence that stands for time the stream
    // did not record. It counts in totalBytes() but not as a chunk. Written
    // on the worker a piece at a time, however long it is.
    bool writeSilence(qint64 bytes);
    // Returns at once; see above.
    void finalize();
    // Removes this writer's ".pcm" and ".json" files (not a system-audio file).
    void deleteFiles();
    // Writes the file named by metadata.id; throws std::runtime_error.
    void saveMetadata(const PendingAudioMetadata& metadata);
    // Queues writing the file named by metadata.id (this recording's, or
    // one that goes with it) on this writer's worker, behind everything
    // queued before it (appends, the flush and close, earlier metadata), and
    // returns at once. The write is atomic and synced as writeMetadata()'s;
    // readMetadata() answers with the queued metadata until it is on disk,
    // and a finalized writer's identifier counts as being written until then.
    // written (optional) runs on the worker with whether the file was
    // written; not when a newer write of the file landed first or the
    // recording was removed.
    void queueMetadata(const PendingAudioMetadata& metadata, std::function<void(bool)> written = {});
    // Queues setting completedAt of that recording's metadata, as markCompleted() does.
    void queueMarkCompleted(const QString& recordingId);

    // ---- the pairs on disk ----
    static QString pendingAudioDirectory();
    // Canonical upper-case UUID text (8-4-4-4-12 hexadecimal digits).
    static bool isValidRecordingId(const QString& id);
    // The path of "<id><extension>" in the folder; nullopt for an id that is
    // not a valid recording identifier.
    static std::optional<QString> filePath(const QString& id, const QString& extension);
    static bool audioFilesExist(const QString& recordingId);
    static std::optional<PendingAudioMetadata> readMetadata(const QString& recordingId);
    // Every write of a metadata file takes one ordered road: a commit of the
    // file in flight ends before the next one starts, and a write older than
    // one that has landed (or than the recording's removal) is not written,
    // so the newest write always lands last.
    //
    // Writes the metadata atomically on the caller's thread (never the main
    // thread's: it waits for a commit of the file in flight); false when it
    // could not be saved.
    static bool writeMetadata(const PendingAudioMetadata& metadata);
    // Queues the same write on the process's metadata worker and returns at
    // once; readMetadata() answers with it until it is on disk. written runs
    // on the worker, as queueMetadata()'s does.
    static void queueMetadataWrite(const PendingAudioMetadata& metadata, std::function<void(bool)> written = {});
    // queueMetadataWrite(), awaited: whether the file was saved (true when
    // a newer write took its place).
    static QCoro::Task<bool> writeMetadataInBackground(PendingAudioMetadata metadata);
    // markCompleted() on the metadata worker.
    static QCoro::Task<bool> markCompletedInBackground(QString recordingId);
    // Completes once every write queued on the metadata worker so far has landed.
    static QCoro::Task<void> metadataWritesLanded();
    // Test seam: while set, a metadata write for which it returns false fails
    // as on a full disk, leaving the old file in place. Empty restores writes.
    using MetadataWriteGate = std::function<bool(const PendingAudioMetadata&)>;
    static void setMetadataWriteGate(MetadataWriteGate gate);
    // The "systemAudioId" still legible in a metadata file that does not decode.
    static std::optional<QString> salvageSystemAudioId(const QString& recordingId);
    static std::optional<QByteArray> readPCM(const QString& recordingId);
    static std::optional<QByteArray> readSystemAudioPCMData(const PendingAudioMetadata& metadata);
    // Size of "<id>.pcm"; nullopt when it cannot be read.
    static std::optional<qint64> pcmFileSize(const QString& recordingId);

    // Every readable pair whose microphone file exists, oldest createdAt
    // first; metadata still queued on a writer counts as written.
    static std::vector<PendingAudioMetadata> listPendingRecordings();
    // One listing of the folder: the pairs of listPendingRecordings(), every
    // file in it (directories aside) with its modification time, and the
    // system audio named by metadata files that do not decode. A metadata
    // file is opened only when it is new or has changed since the last
    // listing; otherwise what was read of it then is used again.
    struct PendingFolder {
        struct File {
            QString name;
            QDateTime modified;
        };
        bool exists = false;
        std::vector<PendingAudioMetadata> recordings;
        std::vector<File> files;
        QSet<QString> salvagedSystemAudioIds;
    };
    static PendingFolder readPendingFolder();
    static void deleteFiles(const QString& recordingId);
    static qint64 diskEmptyResultCount(const QString& recordingId);
    static bool incrementDiskEmptyResultCount(const QString& recordingId);
    // Sets completedAt; true when the metadata was saved.
    static bool markCompleted(const QString& recordingId);
    // Removes pending pairs created more than seven days ago for which
    // mayDelete says yes (the queue allows it only once the recording's text
    // is saved); the others stay, left to the storage limit. A pair the user
    // asked to transcribe again is kept: its age counts from the recording.
    static void cleanupOldPendingFiles(const std::function<bool(const PendingAudioMetadata&)>& mayDelete);
    // Whether a writer of this process is writing the identifier right now
    // (until its file is flushed and closed).
    static bool isActivelyWriting(const QString& recordingId);
    // Completes once a finalized writer's file is flushed and closed; at once
    // when no writer of this process is closing it.
    static QCoro::Task<void> waitUntilClosed(QString recordingId);
    // The same for a recording's microphone file and its system-audio file.
    static QCoro::Task<void> waitUntilPairClosed(QString recordingId, std::optional<QString> systemAudioId);
    // Test seam: runs where a slow disk holds a sync: on the writer's worker
    // right before a finalized file's fsync, and right before a metadata
    // file's commit, on whatever thread writes it. Empty removes it.
    static void setFlushHook(std::function<void()> hook);

    static QByteArray mixPCMStreams(const QByteArray& micData, const QByteArray& systemData);

private:
    struct State;

    // The atomic, synced write of a metadata file, on the caller's thread.
    static bool commitMetadata(const PendingAudioMetadata& metadata);
    // Commits the write with ticket seq unless a newer write of its file has
    // landed; nullopt when that, or a removal, took its place.
    static std::optional<bool> commitIfNewest(const PendingAudioMetadata& metadata, quint64 seq);
    // Makes metadata the newest write of its file and queues its commit on road.
    static void enqueueCommit(const std::shared_ptr<State>& road, const PendingAudioMetadata& metadata,
        std::function<void(std::optional<bool>)> done);
    // The worker of the writes that belong to no writer.
    static const std::shared_ptr<State>& metadataRoad();

    // Counts and queues an append of `bytes` bytes as `chunks` chunks unless
    // the file is closed, failed or would pass its size limit; `write` runs
    // on the worker with the open file and reports errno through `error`.
    bool append(qint64 bytes, qint64 chunks, std::function<bool(int fd, int* error)> write);
    // Queues the close of the current file behind its appends (with a flush
    // when asked); letGo: the identifier is no longer written once closed.
    void releaseState(bool flush, bool letGo);

    QString m_recordingId;
    qint64 m_sizeLimit;
    std::shared_ptr<State> m_state; // shared with the queued jobs
    std::optional<QString> m_pcmFilePath;
    qint64 m_chunkCount = 0;
    qint64 m_totalBytes = 0;
    bool m_isFileSizeLimitReached = false;
};
