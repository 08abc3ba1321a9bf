#include "Services/PendingQueue/AudioFileWriter.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Services/Logging/LoggingService.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kCategory = QStringLiteral("AudioFileWriter");

QMutex& activeMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<QString>& activeIds()
{
    static QSet<QString> ids;
    return ids;
}

void setActive(const QString& id, bool active)
{
    QMutexLocker lock(&activeMutex());
    if (active)
        activeIds().insert(id);
    else
        activeIds().remove(id);
}

bool writeAllBytes(int fd, const char* data, qint64 size, int* error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(std::min<qint64>(size, 1 << 20)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Identifiers whose writer is flushing and closing them, and the event set
// when that is done (under activeMutex()).
struct ClosingFile {
    quint64 ticket = 0;
    AsyncEvent closed;
};

QHash<QString, ClosingFile>& closingIds()
{
    static QHash<QString, ClosingFile> ids;
    return ids;
}

std::function<void()>& flushHook()
{
    static std::function<void()> hook;
    return hook;
}

AudioFileWriter::MetadataWriteGate& metadataWriteGate()
{
    static AudioFileWriter::MetadataWriteGate gate;
    return gate;
}

// Metadata queued on a writer's worker and not yet on disk, by identifier:
// readMetadata() answers with the newest, so that a caller reading right
// after a queued change builds on it. seq tells a file's queued writes apart.
struct QueuedMetadata {
    quint64 seq = 0;
    PendingAudioMetadata metadata;
};

QMutex& queuedMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, QueuedMetadata>& queuedMetadata()
{
    static QHash<QString, QueuedMetadata> queued;
    return queued;
}

// The writes of a file not yet landed or given up, and the ticket below which
// a write no longer lands: a newer write of the file has landed, or the
// file was removed (under queuedMutex()). Kept while writes are under way.
struct WritesUnderWay {
    int count = 0;
    quint64 landedSeq = 0;
};

QHash<QString, WritesUnderWay>& writesUnderWay()
{
    static QHash<QString, WritesUnderWay> writes;
    return writes;
}

quint64& lastSeq()
{
    static quint64 seq = 0;
    return seq;
}

// A removal of the file: metadata still queued for it is no longer written.
void dropQueuedMetadata(const QString& id)
{
    QMutexLocker lock(&queuedMutex());
    queuedMetadata().remove(id);
    const auto writes = writesUnderWay().find(id);
    if (writes != writesUnderWay().end())
        writes->landedSeq = ++lastSeq();
}

// Makes metadata the newest write of its file: readers answer with it from
// now on. Returns its ticket.
quint64 enterQueuedMetadata(const PendingAudioMetadata& metadata)
{
    QMutexLocker lock(&queuedMutex());
    const quint64 seq = ++lastSeq();
    queuedMetadata().insert(metadata.id, QueuedMetadata {seq, metadata});
    ++writesUnderWay()[metadata.id].count;
    return seq;
}

// One lock per metadata file, held across each commit of it, so that the
// check "still the newest write" and the commit are one step for the other
// writers of the file (under queuedMutex()).
QHash<QString, std::weak_ptr<std::mutex>>& commitLocks()
{
    static QHash<QString, std::weak_ptr<std::mutex>> locks;
    return locks;
}

std::shared_ptr<std::mutex> commitLockFor(const QString& id)
{
    QMutexLocker lock(&queuedMutex());
    auto& locks = commitLocks();
    if (std::shared_ptr<std::mutex> held = locks.value(id).lock())
        return held;
    for (auto it = locks.begin(); it != locks.end();)
        it = it->expired() ? locks.erase(it) : std::next(it);
    auto made = std::make_shared<std::mutex>();
    locks.insert(id, made);
    return made;
}

// What a listing of the folder learnt of each metadata file, by file name,
// with what identifies the version it read: a pass reads a file again only
// when it was replaced or changed since.
struct KnownMetadataFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};
    std::optional<PendingAudioMetadata> metadata;
    std::optional<QString> salvagedSystemAudioId;

    bool describes(const struct stat& info) const
    {
        return device == info.st_dev && inode == info.st_ino && size == info.st_size
            && modified.tv_sec == info.st_mtim.tv_sec && modified.tv_nsec == info.st_mtim.tv_nsec
            && changed.tv_sec == info.st_ctim.tv_sec && changed.tv_nsec == info.st_ctim.tv_nsec;
    }
};

QMutex& knownFilesMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, KnownMetadataFile>& knownFiles()
{
    static QHash<QString, KnownMetadataFile> files;
    return files;
}

void forgetKnownFile(const QString& name)
{
    QMutexLocker lock(&knownFilesMutex());
    knownFiles().remove(name);
}

const QRegularExpression& systemAudioIdPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "\"systemAudioId\"\\s*:\\s*\"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\""));
    return pattern;
}

std::optional<QString> salvageSystemAudioIdFrom(const QByteArray& bytes)
{
    const QRegularExpressionMatch match = systemAudioIdPattern().match(QString::fromUtf8(bytes.left(64 * 1024)));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

bool ensureDirectory(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

} // namespace

// One file's handle and the writes queued for it. The jobs run in order, one
// at a time, on the process's worker threads; they hold the state, so a
// writer that goes away never waits for them.
struct AudioFileWriter::State {
    std::mutex mutex;
    int fd = -1;
    std::atomic<bool> isWriting {false};
    std::optional<QString> writeError;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool closeQueued = false; // the handle's close is queued: nothing may follow it
    // Run once the file is closed and every job queued until then is done
    // (the metadata written after the end of a run included).
    std::function<void()> afterDrain;

    static void enqueue(const std::shared_ptr<State>& state, std::function<void()> job)
    {
        {
            std::lock_guard lock(state->mutex);
            state->jobs.push_back(std::move(job));
            if (state->running)
                return;
            state->running = true;
        }
        QThreadPool::globalInstance()->start([state] { state->runJobs(); });
    }

    void runJobs()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty() && !afterDrain) {
                    running = false;
                    return;
                }
                if (jobs.empty()) {
                    // Jobs queued meanwhile still run on this turn of the loop.
                    job = std::exchange(afterDrain, nullptr);
                } else {
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
            }
            job();
        }
    }

    // Closes the handle (after a flush when asked). The handle is taken out
    // under the lock and flushed outside it: the main thread takes the same
    // lock (writeChunk, hasWriteError, the writer's end) and must never wait
    // for the disk. No other job of this file runs meanwhile (they run in order).
    static void closeFile(const std::shared_ptr<State>& state, bool flush)
    {
        int fd;
        {
            std::lock_guard lock(state->mutex);
            fd = state->fd;
            state->fd = -1;
        }
        if (fd < 0)
            return;
        if (flush) {
            if (const auto& hook = flushHook())
                hook();
            ::fsync(fd);
        }
        ::close(fd);
    }
};

AudioFileWriter::AudioFileWriter(const QString& recordingId, qint64 sizeLimit)
    : m_recordingId(recordingId)
    , m_sizeLimit(sizeLimit)
    , m_state(std::make_shared<State>())
{
}

AudioFileWriter::~AudioFileWriter()
{
    // Appends already queued still run; the handle is then closed without a
    // flush. Nothing here waits for them.
    releaseState(/*flush=*/false, /*letGo=*/true);
}

void AudioFileWriter::releaseState(bool flush, bool letGo)
{
    bool open;
    {
        std::lock_guard lock(m_state->mutex);
        open = m_state->fd >= 0 && !m_state->closeQueued;
        m_state->closeQueued = true;
    }
    if (!open) {
        // A finalize without a file still ends the identifier's writing.
        if (letGo && flush)
            setActive(m_recordingId, false);
        return;
    }
    AsyncEvent closed;
    quint64 ticket = 0;
    if (letGo) {
        static quint64 lastTicket = 0;
        QMutexLocker lock(&activeMutex());
        ticket = ++lastTicket;
        closingIds().insert(m_recordingId, ClosingFile {ticket, closed});
    }
    std::shared_ptr<State> state = m_state;
    State::enqueue(state, [state, id = m_recordingId, flush, letGo, ticket, closed] {
        State::closeFile(state, flush);
        // The identifier is written until the metadata queued behind the
        // close is on disk as well.
        std::lock_guard lock(state->mutex);
        state->afterDrain = [id, letGo, ticket, closed] {
            if (letGo) {
                QMutexLocker lock(&activeMutex());
                // A later writer of the identifier may have begun meanwhile.
                if (closingIds().value(id).ticket == ticket) {
                    closingIds().remove(id);
                    activeIds().remove(id);
                }
            }
            closed.set();
        };
    });
}

bool AudioFileWriter::isWriting() const
{
    return m_state->isWriting.load();
}

bool AudioFileWriter::hasWriteError() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->writeError.has_value();
}

void AudioFileWriter::startWriting()
{
    const std::optional<QString> path = filePath(m_recordingId, QStringLiteral(".pcm"));
    if (!path)
        throw std::runtime_error("The recording identifier is not a valid UUID.");
    if (!ensureDirectory(pendingAudioDirectory()))
        throw std::runtime_error("The pending-audio folder could not be created.");
    const int fd = ::open(QFile::encodeName(*path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(std::strerror(errno));
    // Writes still queued for an earlier file go on with their own handle.
    releaseState(/*flush=*/false, /*letGo=*/false);
    m_state = std::make_shared<State>();
    m_state->fd = fd;
    m_pcmFilePath = path;
    m_state->isWriting = true;
    m_chunkCount = 0;
    m_totalBytes = 0;
    m_isFileSizeLimitReached = false;
    {
        QMutexLocker lock(&activeMutex());
        // An earlier close of this identifier no longer ends its writing.
        closingIds().remove(m_recordingId);
        activeIds().insert(m_recordingId);
    }
    logInfo(QStringLiteral("📁 AudioFileWriter started: ") + QFileInfo(*path).fileName(), kCategory);
}

bool AudioFileWriter::writeChunk(const QByteArray& chunk)
{
    return append(chunk.size(), 1, [chunk](int fd, int* error) {
        return writeAllBytes(fd, chunk.constData(), chunk.size(), error);
    });
}

bool AudioFileWriter::writeSilence(qint64 bytes)
{
    if (bytes <= 0)
        return true;
    return append(bytes, 0, [bytes](int fd, int* error) {
        static const QByteArray zeros(1 << 16, '\0');
        for (qint64 left = bytes; left > 0; left -= zeros.size())
            if (!writeAllBytes(fd, zeros.constData(), std::min<qint64>(left, zeros.size()), error))
                return false;
        return true;
    });
}

bool AudioFileWriter::append(qint64 bytes, qint64 chunks, std::function<bool(int fd, int* error)> write)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->isWriting || m_state->writeError || m_state->fd < 0)
            return false;
    }
    if (m_isFileSizeLimitReached)
        return false;
    if (m_totalBytes + bytes > m_sizeLimit) {
        m_isFileSizeLimitReached = true;
        logWarning(QStringLiteral(
                       "⚠️ AudioFileWriter: file size limit reached (%1 bytes). No more chunks will be written.")
                       .arg(m_sizeLimit),
            kCategory);
        return false;
    }
    m_chunkCount += chunks;
    m_totalBytes += bytes;
    std::shared_ptr<State> state = m_state;
    State::enqueue(state, [state, write = std::move(write)]() {
        int fd;
        {
            std::lock_guard lock(state->mutex);
            fd = state->fd;
        }
        int error = 0;
        if (fd >= 0 && write(fd, &error))
            return;
        const QString description
            = fd < 0 ? QStringLiteral("file closed") : QString::fromLocal8Bit(std::strerror(error));
        {
            std::lock_guard lock(state->mutex);
            if (state->writeError)
                return;
            state->writeError = description;
            state->isWriting = false;
        }
        logError(QStringLiteral("‼️ AudioFileWriter: write failed (disk full?): ") + description, kCategory);
    });
    return true;
}

void AudioFileWriter::finalize()
{
    if (!m_state->isWriting.exchange(false))
        return;
    // The flush and the close run behind the queued appends on the writer's
    // worker; until they are done the identifier counts as being written.
    releaseState(/*flush=*/true, /*letGo=*/true);
    logInfo(QStringLiteral("📁 AudioFileWriter finalized: %1 chunks=%2 bytes=%3")
                .arg(m_recordingId)
                .arg(m_chunkCount)
                .arg(m_totalBytes),
        kCategory);
}

QCoro::Task<void> AudioFileWriter::waitUntilClosed(QString recordingId)
{
    std::optional<AsyncEvent> closed;
    {
        QMutexLocker lock(&activeMutex());
        const auto it = closingIds().constFind(recordingId);
        if (it != closingIds().constEnd())
            closed = it->closed;
    }
    if (closed)
        co_await *closed;
}

QCoro::Task<void> AudioFileWriter::waitUntilPairClosed(QString recordingId, std::optional<QString> systemAudioId)
{
    // (Named operands: temporaries inside a co_await expression are destroyed
    // twice by the compiler we use.)
    QCoro::Task<void> micClosed = waitUntilClosed(recordingId);
    co_await micClosed;
    // The metadata written at the end of the run may name the system audio
    // only now.
    if (!systemAudioId) {
        if (const auto metadata = readMetadata(recordingId))
            systemAudioId = metadata->systemAudioId;
    }
    if (systemAudioId) {
        QCoro::Task<void> systemClosed = waitUntilClosed(*systemAudioId);
        co_await systemClosed;
    }
}

void AudioFileWriter::setFlushHook(std::function<void()> hook)
{
    flushHook() = std::move(hook);
}

void AudioFileWriter::deleteFiles()
{
    dropQueuedMetadata(m_recordingId);
    if (const auto pcm = filePath(m_recordingId, QStringLiteral(".pcm")))
        QFile::remove(*pcm);
    if (const auto json = filePath(m_recordingId, QStringLiteral(".json")))
        QFile::remove(*json);
    logInfo(QStringLiteral("🗑️ AudioFileWriter deleted files for: ") + m_recordingId, kCategory);
}

void AudioFileWriter::saveMetadata(const PendingAudioMetadata& metadata)
{
    if (!writeMetadata(metadata))
        throw std::runtime_error("The recording's metadata could not be written.");
    logInfo(QStringLiteral("📁 AudioFileWriter metadata saved: ") + metadata.id + QStringLiteral(".json"), kCategory);
}

void AudioFileWriter::queueMetadata(const PendingAudioMetadata& metadata, std::function<void(bool)> written)
{
    enqueueCommit(m_state, metadata, [written = std::move(written)](std::optional<bool> landed) {
        if (landed && written)
            written(*landed);
    });
}

void AudioFileWriter::enqueueCommit(
    const std::shared_ptr<State>& road, const PendingAudioMetadata& metadata, std::function<void(std::optional<bool>)> done)
{
    const quint64 seq = enterQueuedMetadata(metadata);
    State::enqueue(road, [metadata, seq, done = std::move(done)] {
        const std::optional<bool> landed = commitIfNewest(metadata, seq);
        if (done)
            done(landed);
    });
}

std::optional<bool> AudioFileWriter::commitIfNewest(const PendingAudioMetadata& metadata, quint64 seq)
{
    const QString id = metadata.id;
    // A commit of the same file in flight on another thread ends first, and a
    // write older than one that has landed is not written: the newest write
    // of a file is always the last to land.
    const std::shared_ptr<std::mutex> fileLock = commitLockFor(id);
    std::lock_guard commitLock(*fileLock);
    // After the commit (tried: whether it was; saved: whether it landed);
    // true when the file was removed while the commit ran.
    const auto finish = [&](bool tried, bool saved) {
        QMutexLocker lock(&queuedMutex());
        const auto queued = queuedMetadata().constFind(id);
        // Readers answer from the disk again once the newest write was tried.
        if (tried && queued != queuedMetadata().constEnd() && queued->seq == seq)
            queuedMetadata().erase(queued);
        WritesUnderWay& writes = writesUnderWay()[id];
        const bool removed = tried && writes.landedSeq > seq;
        if (saved)
            writes.landedSeq = std::max(writes.landedSeq, seq);
        if (--writes.count <= 0)
            writesUnderWay().remove(id);
        return removed;
    };
    {
        QMutexLocker lock(&queuedMutex());
        if (seq < writesUnderWay().value(id).landedSeq) {
            lock.unlock();
            finish(false, false);
            return std::nullopt; // a newer write has landed, or the file was removed
        }
    }
    const bool saved = commitMetadata(metadata);
    if (finish(true, saved)) {
        if (saved)
            QFile::remove(*filePath(id, QStringLiteral(".json")));
        return std::nullopt;
    }
    return saved;
}

const std::shared_ptr<AudioFileWriter::State>& AudioFileWriter::metadataRoad()
{
    static const std::shared_ptr<State> road = std::make_shared<State>();
    return road;
}

void AudioFileWriter::queueMetadataWrite(const PendingAudioMetadata& metadata, std::function<void(bool)> written)
{
    enqueueCommit(metadataRoad(), metadata, [written = std::move(written)](std::optional<bool> landed) {
        if (landed && written)
            written(*landed);
    });
}

QCoro::Task<bool> AudioFileWriter::writeMetadataInBackground(PendingAudioMetadata metadata)
{
    if (!filePath(metadata.id, QStringLiteral(".json")))
        co_return false;
    auto saved = std::make_shared<std::atomic<bool>>(false);
    AsyncEvent landed;
    enqueueCommit(metadataRoad(), metadata, [saved, landed](std::optional<bool> result) {
        // Given way to a newer write: that one holds this change as well.
        saved->store(result.value_or(true));
        landed.set();
    });
    co_await landed;
    co_return saved->load();
}

QCoro::Task<bool> AudioFileWriter::markCompletedInBackground(QString recordingId)
{
    std::optional<PendingAudioMetadata> metadata = readMetadata(recordingId);
    if (!metadata)
        co_return false;
    metadata->completedAt = Clock::shared().wallNow();
    QCoro::Task<bool> write = writeMetadataInBackground(std::move(*metadata));
    const bool saved = co_await write;
    if (saved)
        logInfo(QStringLiteral("✅ Marked recording as completed (kept until storage limit): ") + recordingId, kCategory);
    co_return saved;
}

QCoro::Task<void> AudioFileWriter::metadataWritesLanded()
{
    AsyncEvent landed;
    State::enqueue(metadataRoad(), [landed] { landed.set(); });
    co_await landed;
}

void AudioFileWriter::queueMarkCompleted(const QString& recordingId)
{
    std::optional<PendingAudioMetadata> metadata = readMetadata(recordingId);
    if (!metadata)
        return;
    metadata->completedAt = Clock::shared().wallNow();
    queueMetadata(*metadata, [recordingId](bool saved) {
        if (saved)
            logInfo(QStringLiteral("✅ Marked recording as completed (kept until storage limit): ") + recordingId,
                kCategory);
    });
}

// ---- the pairs on disk ----

QString AudioFileWriter::pendingAudioDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Murmelo/pending-audio");
}

bool AudioFileWriter::isValidRecordingId(const QString& id)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern.match(id).hasMatch();
}

std::optional<QString> AudioFileWriter::filePath(const QString& id, const QString& extension)
{
    if (!isValidRecordingId(id))
        return std::nullopt;
    return pendingAudioDirectory() + QLatin1Char('/') + id + extension;
}

bool AudioFileWriter::audioFilesExist(const QString& recordingId)
{
    const auto path = filePath(recordingId, QStringLiteral(".pcm"));
    return path && QFileInfo(*path).isFile();
}

// The bytes of a recording's metadata file, at most maxBytes of them.
static std::optional<QByteArray> metadataBytes(const std::optional<QString>& path, qint64 maxBytes = -1)
{
    if (!path)
        return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return maxBytes < 0 ? file.readAll() : file.read(maxBytes);
}

std::optional<PendingAudioMetadata> AudioFileWriter::readMetadata(const QString& recordingId)
{
    {
        QMutexLocker lock(&queuedMutex());
        const auto queued = queuedMetadata().constFind(recordingId);
        if (queued != queuedMetadata().constEnd())
            return queued->metadata;
    }
    const std::optional<QByteArray> bytes = metadataBytes(filePath(recordingId, QStringLiteral(".json")));
    if (!bytes)
        return std::nullopt;
    return PendingAudioMetadata::decode(*bytes);
}

bool AudioFileWriter::writeMetadata(const PendingAudioMetadata& metadata)
{
    if (!filePath(metadata.id, QStringLiteral(".json")))
        return false;
    // Waits for a commit of the file in flight (an older write) to land first.
    return commitIfNewest(metadata, enterQueuedMetadata(metadata)).value_or(true);
}

bool AudioFileWriter::commitMetadata(const PendingAudioMetadata& metadata)
{
    const auto path = filePath(metadata.id, QStringLiteral(".json"));
    if (!path)
        return false;
    if (const auto& gate = metadataWriteGate(); gate && !gate(metadata))
        return false;
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = metadata.encode();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    // The commit syncs the file before it takes the old one's place: a slow
    // disk holds it here.
    if (const auto& hook = flushHook())
        hook();
    const bool saved = file.commit();
    forgetKnownFile(metadata.id + QStringLiteral(".json"));
    return saved;
}

std::optional<QString> AudioFileWriter::salvageSystemAudioId(const QString& recordingId)
{
    const std::optional<QByteArray> bytes = metadataBytes(filePath(recordingId, QStringLiteral(".json")), 64 * 1024);
    if (!bytes)
        return std::nullopt;
    return salvageSystemAudioIdFrom(*bytes);
}

void AudioFileWriter::setMetadataWriteGate(MetadataWriteGate gate)
{
    metadataWriteGate() = std::move(gate);
}

std::optional<QByteArray> AudioFileWriter::readPCM(const QString& recordingId)
{
    const auto path = filePath(recordingId, QStringLiteral(".pcm"));
    if (!path)
        return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::optional<QByteArray> AudioFileWriter::readSystemAudioPCMData(const PendingAudioMetadata& metadata)
{
    if (!metadata.systemAudioId)
        return std::nullopt;
    return readPCM(*metadata.systemAudioId);
}

std::optional<qint64> AudioFileWriter::pcmFileSize(const QString& recordingId)
{
    const auto path = filePath(recordingId, QStringLiteral(".pcm"));
    if (!path)
        return std::nullopt;
    const QFileInfo info(*path);
    if (!info.isFile())
        return std::nullopt;
    return info.size();
}

std::vector<PendingAudioMetadata> AudioFileWriter::listPendingRecordings()
{
    return readPendingFolder().recordings;
}

AudioFileWriter::PendingFolder AudioFileWriter::readPendingFolder()
{
    PendingFolder folder;
    const QByteArray directory = QFile::encodeName(pendingAudioDirectory());
    DIR* dir = ::opendir(directory.constData());
    if (!dir)
        return folder;
    folder.exists = true;
    const int dirFd = ::dirfd(dir);
    QSet<QString> audioFiles;
    std::vector<std::pair<QString, struct stat>> metadataFiles;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info { };
        if (::fstatat(dirFd, entry->d_name, &info, 0) != 0 || S_ISDIR(info.st_mode))
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        folder.files.push_back(PendingFolder::File {name,
            QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000,
                Qt::UTC)});
        if (!S_ISREG(info.st_mode))
            continue;
        if (name.endsWith(QLatin1String(".pcm")))
            audioFiles.insert(name.chopped(4));
        else if (name.endsWith(QLatin1String(".json")))
            metadataFiles.emplace_back(name, info);
    }

    // Metadata still queued on a writer's worker stands for what is on disk.
    QHash<QString, QueuedMetadata> queued;
    {
        QMutexLocker lock(&queuedMutex());
        queued = queuedMetadata();
    }
    QHash<QString, KnownMetadataFile> known;
    {
        QMutexLocker lock(&knownFilesMutex());
        known = knownFiles();
    }
    QHash<QString, KnownMetadataFile> seen;
    for (const auto& [name, listed] : metadataFiles) {
        KnownMetadataFile file = known.value(name);
        if (!known.contains(name) || !file.describes(listed)) {
            // New or changed since the last listing: read it once.
            const int fd = ::openat(dirFd, QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat info { };
            QByteArray bytes;
            QFile reader;
            if (::fstat(fd, &info) == 0 && reader.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                bytes = reader.readAll();
            else
                ::close(fd);
            if (!reader.isOpen() || reader.error() != QFileDevice::NoError)
                continue;
            file = KnownMetadataFile {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim,
                PendingAudioMetadata::decode(bytes), std::nullopt};
            if (!file.metadata)
                file.salvagedSystemAudioId = salvageSystemAudioIdFrom(bytes);
        }
        seen.insert(name, file);
        if (file.salvagedSystemAudioId)
            folder.salvagedSystemAudioIds.insert(*file.salvagedSystemAudioId);
        if (!file.metadata || queued.contains(name.chopped(5)) || !isValidRecordingId(file.metadata->id)
            || !audioFiles.contains(file.metadata->id))
            continue;
        folder.recordings.push_back(*file.metadata);
    }
    ::closedir(dir);
    {
        QMutexLocker lock(&knownFilesMutex());
        knownFiles() = std::move(seen);
    }
    for (const QueuedMetadata& entry : std::as_const(queued)) {
        if (isValidRecordingId(entry.metadata.id) && audioFiles.contains(entry.metadata.id))
            folder.recordings.push_back(entry.metadata);
    }
    std::stable_sort(folder.recordings.begin(), folder.recordings.end(),
        [](const PendingAudioMetadata& a, const PendingAudioMetadata& b) { return a.createdAt < b.createdAt; });
    return folder;
}

void AudioFileWriter::deleteFiles(const QString& recordingId)
{
    if (!isValidRecordingId(recordingId))
        return;
    if (const auto metadata = readMetadata(recordingId); metadata && metadata->systemAudioId) {
        if (const auto system = filePath(*metadata->systemAudioId, QStringLiteral(".pcm")))
            QFile::remove(*system);
    }
    dropQueuedMetadata(recordingId);
    QFile::remove(*filePath(recordingId, QStringLiteral(".pcm")));
    QFile::remove(*filePath(recordingId, QStringLiteral(".json")));
}

qint64 AudioFileWriter::diskEmptyResultCount(const QString& recordingId)
{
    const auto metadata = readMetadata(recordingId);
    return metadata ? metadata->emptyResultCount.value_or(0) : 0;
}

bool AudioFileWriter::incrementDiskEmptyResultCount(const QString& recordingId)
{
    auto metadata = readMetadata(recordingId);
    if (!metadata)
        return false;
    metadata->emptyResultCount = metadata->emptyResultCount.value_or(0) + 1;
    queueMetadataWrite(*metadata);
    return *metadata->emptyResultCount > 0;
}

bool AudioFileWriter::markCompleted(const QString& recordingId)
{
    auto metadata = readMetadata(recordingId);
    if (!metadata)
        return false;
    metadata->completedAt = Clock::shared().wallNow();
    const bool saved = writeMetadata(*metadata);
    logInfo(QStringLiteral("✅ Marked recording as completed (kept until storage limit): ") + recordingId, kCategory);
    return saved;
}

void AudioFileWriter::cleanupOldPendingFiles(const std::function<bool(const PendingAudioMetadata&)>& mayDelete)
{
    const QDateTime cutoff = Clock::shared().wallNow().addSecs(-expiryAgeSeconds);
    int removed = 0;
    for (const PendingAudioMetadata& metadata : listPendingRecordings()) {
        if (metadata.completedAt || metadata.reason == QLatin1String(PendingAudioMetadata::reasonRetranscribe))
            continue;
        if (metadata.createdAt < cutoff && mayDelete && mayDelete(metadata)) {
            deleteFiles(metadata.id);
            ++removed;
        }
    }
    if (removed > 0)
        logInfo(QStringLiteral("🗑️ Cleaned up %1 expired pending audio files").arg(removed), kCategory);
}

bool AudioFileWriter::isActivelyWriting(const QString& recordingId)
{
    QMutexLocker lock(&activeMutex());
    return activeIds().contains(recordingId);
}

QByteArray AudioFileWriter::mixPCMStreams(const QByteArray& micData, const QByteArray& systemData)
{
    const qsizetype micSamples = micData.size() / 2;
    const qsizetype systemSamples = systemData.size() / 2;
    const qsizetype n = std::max(micSamples, systemSamples);
    if (n < 1)
        return micData;
    QByteArray out(n * 2, Qt::Uninitialized);
    const auto* mic = reinterpret_cast<const uchar*>(micData.constData());
    const auto* sys = reinterpret_cast<const uchar*>(systemData.constData());
    auto* dst = reinterpret_cast<uchar*>(out.data());
    for (qsizetype i = 0; i < n; ++i) {
        const qint32 a = i < micSamples ? qint16(quint16(mic[2 * i]) | quint16(mic[2 * i + 1]) << 8) : 0;
        const qint32 b = i < systemSamples ? qint16(quint16(sys[2 * i]) | quint16(sys[2 * i + 1]) << 8) : 0;
        const qint32 sum = std::clamp(a + b, qint32(-32768), qint32(32767));
        const quint16 bits = quint16(qint16(sum));
        dst[2 * i] = uchar(bits & 0xFF);
        dst[2 * i + 1] = uchar(bits >> 8);
    }
    return out;
}
