#pragma once

#include "Async/TaskHandle.h"

#include <QDateTime>
#include <QObject>

#include <functional>
#include <optional>

// Keeps the pending-audio folder within the size the user chose by deleting
// the oldest retained pairs (those with completedAt) and, after them in age
// order, pending pairs more than seven days old (audio whose recording never
// got its text, kept for a retry); younger pending pairs are never deleted
// here. The folder is walked once per enforcement, on a worker thread; what
// is deleted is subtracted from that one measurement. One instance for the
// process, used on the main thread.
class AudioStorageManager : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 defaultLimitMB = 4096;
    static constexpr qint64 bytesPerMB = 1'048'576;
    // The user default that holds the limit.
    static inline const QString limitKey = QStringLiteral("audioStorageLimitMB");

    static AudioStorageManager& shared();
    explicit AudioStorageManager(QObject* parent = nullptr);

    // "audioStorageLimitMB" in the standard defaults; 0 or less means no limit.
    qint64 storageLimitMB() const;
    void setStorageLimitMB(qint64 megabytes);
    qint64 currentUsageBytes() const { return m_currentUsageBytes; }
    double usageRatio() const;

    // Starts an enforcement on a worker thread (a request while one runs runs
    // once more after it); trimTask() ends when the usage has been updated.
    void enforceStorageLimit();
    TaskHandle trimTask() const { return m_trim; }
    // Runs enforceStorageLimit() on the shared instance on a later turn of the main thread.
    static void enforceStorageLimitAsync();
    void clearAllAudio();
    // Clears the retained audio of one account and of recordings made without
    // one; other accounts' audio stays.
    void clearAccountAudio(const std::optional<QString>& userId);
    // Deletes all audio of one account (and of recordings made without one)
    // after its history was deleted: the retained audio and the recordings
    // still waiting for a transcription, which would otherwise come back as
    // records. A recording being written right now stays.
    void deleteAccountRecordings(const std::optional<QString>& userId);

    struct Trim {
        qint64 usageBytes = 0;
        QStringList deleted;
    };
    // One walk of folder, then the oldest deletable pairs removed while the
    // measured size less what was freed is above limitBytes. Any thread.
    static Trim trimFolder(const QString& folder, qint64 limitBytes, const QDateTime& now);
    // Measures the pending-audio folder again (the settings window does on show).
    void recalculateUsage() { refreshUsage(); }

    // Sum of the sizes of the files under path, hidden entries skipped.
    static qint64 calculateDirectorySize(const QString& path);

signals:
    void currentUsageBytesChanged(qint64 bytes);

private:
    void refreshUsage();
    void setUsage(qint64 bytes);
    void clearRetained(const std::function<bool(const QString& userId)>& owned);
    static bool isOwnedBy(const std::optional<QString>& userId, const QString& owner);
    // The limit in bytes; nullopt when there is none (or it does not fit).
    std::optional<qint64> limitBytes() const;

    qint64 m_currentUsageBytes = 0;
    TaskHandle m_trim;
    bool m_trimAgain = false;
};
