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

// A write or a removal of the file on the caller's thread: metadata still
// queued for it is older and is no longer written.
void dropQueuedMetadata(const QString& id)
{
    QMutexLocker lock(&queuedMutex());
    queuedMetadata().remove(id);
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
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->isWriting || m_state->writeError || m_state->fd < 0)
            return false;
    }
    if (m_isFileSizeLimitReached)
        return false;
    if (m_totalBytes + chunk.size() > m_sizeLimit) {
        m_isFileSizeLimitReached = true;
        logWarning(QStringLiteral(
                       "⚠️ AudioFileWriter: file size limit reached (%1 bytes). No more chunks will be written.")
                       .arg(m_sizeLimit),
            kCategory);
        return false;
    }
    ++m_chunkCount;
    m_totalBytes += chunk.size();
    std::shared_ptr<State> state = m_state;
    State::enqueue(state, [state, chunk]() {
        int fd;
        {
            std::lock_guard lock(state->mutex);
            fd = state->fd;
        }
        int error = 0;
        if (fd >= 0 && writeAllBytes(fd, chunk.constData(), chunk.size(), &error))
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
    const QString id = metadata.id;
    quint64 seq;
    {
        static quint64 lastSeq = 0;
        QMutexLocker lock(&queuedMutex());
        seq = ++lastSeq;
        queuedMetadata().insert(id, QueuedMetadata {seq, metadata});
    }
    State::enqueue(m_state, [id, seq, metadata, written = std::move(written)] {
        {
            QMutexLocker lock(&queuedMutex());
            // Written or removed meanwhile on the caller's side: this is older.
            if (!queuedMetadata().contains(id) || queuedMetadata().value(id).seq < seq)
                return;
        }
        const bool saved = commitMetadata(metadata);
        {
            QMutexLocker lock(&queuedMutex());
            if (queuedMetadata().value(id).seq == seq)
                queuedMetadata().remove(id);
        }
        if (written)
            written(saved);
    });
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
    dropQueuedMetadata(metadata.id);
    return commitMetadata(metadata);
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
    return file.commit();
}

std::optional<QString> AudioFileWriter::salvageSystemAudioId(const QString& recordingId)
{
    const std::optional<QByteArray> bytes = metadataBytes(filePath(recordingId, QStringLiteral(".json")), 64 * 1024);
    if (!bytes)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral(
        "\"systemAudioId\"\\s*:\\s*\"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\""));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(*bytes));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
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
    std::vector<PendingAudioMetadata> out;
    const QDir dir(pendingAudioDirectory());
    if (!dir.exists())
        return out;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    // Metadata still queued on a writer's worker stands for what is on disk.
    QHash<QString, QueuedMetadata> queued;
    {
        QMutexLocker lock(&queuedMutex());
        queued = queuedMetadata();
    }
    for (const QString& name : names) {
        if (!name.endsWith(QLatin1String(".json")))
            continue;
        const QString id = name.chopped(5);
        if (queued.contains(id))
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        auto metadata = PendingAudioMetadata::decode(file.readAll());
        if (!metadata || !audioFilesExist(metadata->id))
            continue;
        out.push_back(std::move(*metadata));
    }
    for (const QueuedMetadata& entry : std::as_const(queued)) {
        if (audioFilesExist(entry.metadata.id))
            out.push_back(entry.metadata);
    }
    std::stable_sort(out.begin(), out.end(),
        [](const PendingAudioMetadata& a, const PendingAudioMetadata& b) { return a.createdAt < b.createdAt; });
    return out;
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
    writeMetadata(*metadata);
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
