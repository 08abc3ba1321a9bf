/*
 * Measures the pending-audio folder and deletes recordings until it fits the stored limit.
 * enforceStorageLimit() reads the limit, hands trimFolder() plain copies on a pool thread and
 * publishes the result through setUsage(), the one place where the usage changes. The clearing
 * methods delete by owner whatever the limit is, on the caller's thread, and end by measuring the
 * folder again.
 */
#include "Services/PendingQueue/AudioStorageManager.h"

#include "Async/Clock.h"
#include "Async/MainThread.h"
#include "Core/UserDefaults.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioFileWriter.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <limits>

namespace {
const QString kCategory = QStringLiteral("AudioStorage");
// Must stay the same text as AudioStorageManager::limitKey, or code using that key would read
// another setting.
const QString kLimitKey = QStringLiteral("audioStorageLimitMB");
} // namespace

AudioStorageManager& AudioStorageManager::shared()
{
    // Nothing here deletes the instance, so it stays valid until the process ends.
    static AudioStorageManager* instance = new AudioStorageManager();
    return *instance;
}

AudioStorageManager::AudioStorageManager(QObject* parent)
    : QObject(parent)
{
    // Walks the folder on the constructing thread, so the usage is known before the first
    // enforcement.
    refreshUsage();
}

qint64 AudioStorageManager::storageLimitMB() const
{
    const QVariant value = UserDefaults::standard().value(kLimitKey);
    bool ok = false;
    const qint64 mb = value.toLongLong(&ok);
    // A missing or non-numeric value gives the default; a stored 0 is kept and means no limit.
    return value.isValid() && ok ? mb : defaultLimitMB;
}

void AudioStorageManager::setStorageLimitMB(qint64 megabytes)
{
    // Only stores the value; the folder is not trimmed until enforceStorageLimit() runs.
    UserDefaults::standard().setValue(kLimitKey, QVariant::fromValue(megabytes));
}

std::optional<qint64> AudioStorageManager::limitBytes() const
{
    const qint64 mb = storageLimitMB();
    // The division checks for overflow before the multiplication below: 4096 MB gives 4294967296
    // bytes, while a value whose product exceeds qint64 counts as no limit.
    if (mb < 1 || mb > std::numeric_limits<qint64>::max() / bytesPerMB)
        return std::nullopt;
    return mb * bytesPerMB;
}

double AudioStorageManager::usageRatio() const
{
    const auto limit = limitBytes();
    if (!limit)
        return 0.0;
    // The divisor is at least one megabyte, as limitBytes() yields nothing smaller. Usage above
    // the limit still reports 1.0.
    return std::min(1.0, double(m_currentUsageBytes) / double(*limit));
}

void AudioStorageManager::refreshUsage()
{
    setUsage(calculateDirectorySize(AudioFileWriter::pendingAudioDirectory()));
}

void AudioStorageManager::setUsage(qint64 bytes)
{
    if (bytes != m_currentUsageBytes) {
        m_currentUsageBytes = bytes;
        emit currentUsageBytesChanged(bytes);
    }
}

// Touches no member, so it can run off the main thread. folder has to be the pending-audio
// directory, because the candidates come from AudioFileWriter's own listing. With a limit of 100
// bytes, 130 in use and pairs of 20, 25 and 30 bytes by age, the first two go (110, then 85) and
// the third stays.
AudioStorageManager::Trim AudioStorageManager::trimFolder(
    const QString& folder, qint64 limitBytes, const QDateTime& now)
{
    Trim trim;
    QHash<QString, qint64> sizes; // top-level file name → size
    const QString root = QDir(folder).absolutePath();
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (!info.isFile())
            continue;
        trim.usageBytes += info.size();
        // Files in subfolders count towards the usage, but only top-level ones can be credited as
        // freed, since pairs are looked up by bare file name.
        if (info.absolutePath() == root)
            sizes.insert(info.fileName(), info.size());
    }
    if (trim.usageBytes <= limitBytes)
        return trim;

    struct Candidate {
        QDateTime age;
        PendingAudioMetadata metadata;
    };
    std::vector<Candidate> candidates;
    const QDateTime expired = now.addSecs(-AudioFileWriter::expiryAgeSeconds);
    for (auto& m : AudioFileWriter::listPendingRecordings()) {
        if (m.completedAt) {
            // Retained audio ages from its completion, not from its recording; the value is copied
            // before m is moved from.
            const QDateTime age = *m.completedAt;
            candidates.push_back({age, std::move(m)});
        } else if (!m.isInProgress() && m.reason != QLatin1String(PendingAudioMetadata::reasonRetranscribe)
            && m.createdAt < expired && !AudioFileWriter::isActivelyWriting(m.id)) {
            const QDateTime age = m.createdAt;
            candidates.push_back({age, std::move(m)});
        }
    }
    // Both kinds share one order: a pending pair created eight days ago goes before a retained one
    // completed yesterday.
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.age < b.age; });
    for (const Candidate& c : candidates) {
        if (trim.usageBytes <= limitBytes)
            break;
        const PendingAudioMetadata& m = c.metadata;
        // A file that was absent during the walk adds 0, so the usage never drops by bytes that
        // were not counted.
        qint64 freed = sizes.value(m.id + QStringLiteral(".pcm")) + sizes.value(m.id + QStringLiteral(".json"));
        if (m.systemAudioId)
            freed += sizes.value(*m.systemAudioId + QStringLiteral(".pcm"));
        AudioFileWriter::deleteFiles(m.id);
        trim.usageBytes -= freed;
        trim.deleted.push_back(m.id);
    }
    return trim;
}

void AudioStorageManager::enforceStorageLimit()
{
    if (!m_trim.isFinished()) {
        // However many requests arrive during a run, they add up to one further pass.
        m_trimAgain = true;
        return;
    }
    QPointer<AudioStorageManager> self(this);
    m_trim = TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        while (self) {
            // Cleared before the limit is read, so a request made during the trim starts another
            // pass, which picks up a changed limit.
            self->m_trimAgain = false;
            const auto limit = self->limitBytes();
            if (!limit)
                co_return;
            const QString folder = AudioFileWriter::pendingAudioDirectory();
            const QDateTime now = Clock::shared().wallNow();
            const qint64 bytes = *limit;
            // A named future: temporaries built inside a co_await expression
            // are destroyed twice by the compiler we use.
            QFuture<Trim> trimming = QtConcurrent::run([folder, bytes, now] { return trimFolder(folder, bytes, now); });
            const Trim trim = co_await trimming;
            // The manager may have been destroyed while the worker ran; the deletions stand, but
            // there is no usage left to update.
            if (!self)
                co_return;
            for (const QString& id : trim.deleted)
                logDebug(QStringLiteral("🗑️ AudioStorageManager: deleted audio ") + id + QStringLiteral(" to free space"),
                    kCategory);
            self->setUsage(trim.usageBytes);
            if (!self->m_trimAgain)
                co_return;
        }
    });
}

void AudioStorageManager::enforceStorageLimitAsync()
{
    postToMainThread([] { AudioStorageManager::shared().enforceStorageLimit(); });
}

void AudioStorageManager::clearAllAudio()
{
    clearRetained({});
}

bool AudioStorageManager::isOwnedBy(const std::optional<QString>& userId, const QString& owner)
{
    // Audio without a known owner matches every account, even when userId is empty or absent.
    if (owner.isEmpty() || owner == QLatin1String("unknown"))
        return true;
    return userId && !userId->isEmpty() && owner == *userId;
}

void AudioStorageManager::clearAccountAudio(const std::optional<QString>& userId)
{
    clearRetained([userId](const QString& owner) { return isOwnedBy(userId, owner); });
}

void AudioStorageManager::deleteAccountRecordings(const std::optional<QString>& userId)
{
    int count = 0;
    for (const auto& metadata : AudioFileWriter::listPendingRecordings()) {
        // Completed pairs are left to clearAccountAudio() below, which also measures the folder
        // once both groups are gone.
        if (metadata.completedAt || !isOwnedBy(userId, metadata.userId)
            || AudioFileWriter::isActivelyWriting(metadata.id))
            continue;
        AudioFileWriter::deleteFiles(metadata.id);
        ++count;
    }
    logInfo(QStringLiteral("🗑️ AudioStorageManager: deleted %1 pending recordings").arg(count), kCategory);
    clearAccountAudio(userId);
}

void AudioStorageManager::clearRetained(const std::function<bool(const QString& userId)>& owned)
{
    int count = 0;
    for (const auto& metadata : AudioFileWriter::listPendingRecordings()) {
        // An empty owned function means no owner filter, which is how clearAllAudio() reaches
        // every account. Pairs without completedAt are kept in either case.
        if (!metadata.completedAt || (owned && !owned(metadata.userId)))
            continue;
        AudioFileWriter::deleteFiles(metadata.id);
        ++count;
    }
    refreshUsage();
    logInfo(QStringLiteral("🗑️ AudioStorageManager: cleared %1 retained audio files").arg(count), kCategory);
}

qint64 AudioStorageManager::calculateDirectorySize(const QString& path)
{
    qint64 total = 0;
    // Uses the same filters as the walk in trimFolder(), so both ways of measuring agree. A
    // missing folder gives 0.
    QDirIterator it(path, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile())
            total += info.size();
    }
    return total;
}
