#include "Services/PendingQueue/AudioStorageManager.h"

#include "Async/MainThread.h"
#include "Core/UserDefaults.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioFileWriter.h"

#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace {
const QString kCategory = QStringLiteral("AudioStorage");
const QString kLimitKey = QStringLiteral("audioStorageLimitMB");
} // namespace

AudioStorageManager& AudioStorageManager::shared()
{
    static AudioStorageManager* instance = new AudioStorageManager();
    return *instance;
}

AudioStorageManager::AudioStorageManager(QObject* parent)
    : QObject(parent)
{
    refreshUsage();
}

qint64 AudioStorageManager::storageLimitMB() const
{
    const QVariant value = UserDefaults::standard().value(kLimitKey);
    bool ok = false;
    const qint64 mb = value.toLongLong(&ok);
    return value.isValid() && ok ? mb : defaultLimitMB;
}

void AudioStorageManager::setStorageLimitMB(qint64 megabytes)
{
    UserDefaults::standard().setValue(kLimitKey, QVariant::fromValue(megabytes));
}

std::optional<qint64> AudioStorageManager::limitBytes() const
{
    const qint64 mb = storageLimitMB();
    if (mb < 1 || mb > std::numeric_limits<qint64>::max() / bytesPerMB)
        return std::nullopt;
    return mb * bytesPerMB;
}

double AudioStorageManager::usageRatio() const
{
    const auto limit = limitBytes();
    if (!limit)
        return 0.0;
    return std::min(1.0, double(m_currentUsageBytes) / double(*limit));
}

void AudioStorageManager::refreshUsage()
{
    const qint64 size = calculateDirectorySize(AudioFileWriter::pendingAudioDirectory());
    if (size != m_currentUsageBytes) {
        m_currentUsageBytes = size;
        emit currentUsageBytesChanged(size);
    }
}

void AudioStorageManager::enforceStorageLimit()
{
    if (!limitBytes())
        return;
    std::vector<PendingAudioMetadata> retained;
    for (auto& metadata : AudioFileWriter::listPendingRecordings())
        if (metadata.completedAt)
            retained.push_back(std::move(metadata));
    std::stable_sort(retained.begin(), retained.end(),
        [](const PendingAudioMetadata& a, const PendingAudioMetadata& b) { return *a.completedAt < *b.completedAt; });
    refreshUsage();
    std::size_t next = 0;
    while (next < retained.size()) {
        const auto limit = limitBytes();
        if (!limit || m_currentUsageBytes <= *limit)
            break;
        const QString id = retained[next++].id;
        AudioFileWriter::deleteFiles(id);
        logDebug(QStringLiteral("🗑️ AudioStorageManager: deleted audio ") + id + QStringLiteral(" to free space"),
            kCategory);
        refreshUsage();
    }
}

void AudioStorageManager::enforceStorageLimitAsync()
{
    postToMainThread([] { AudioStorageManager::shared().enforceStorageLimit(); });
}

void AudioStorageManager::clearAllAudio()
{
    int count = 0;
    for (const auto& metadata : AudioFileWriter::listPendingRecordings()) {
        if (!metadata.completedAt)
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
    QDirIterator it(path, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile())
            total += info.size();
    }
    return total;
}
