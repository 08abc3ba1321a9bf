#pragma once

#include <QObject>

// Keeps the pending-audio folder within the size the user chose by deleting
// the oldest retained pairs (those with completedAt); pending pairs are never
// deleted here. One instance for the process, used on the main thread.
class AudioStorageManager : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 defaultLimitMB = 4096;
    static constexpr qint64 bytesPerMB = 1'048'576;

    static AudioStorageManager& shared();
    explicit AudioStorageManager(QObject* parent = nullptr);

    // "audioStorageLimitMB" in the standard defaults; 0 or less means no limit.
    qint64 storageLimitMB() const;
    void setStorageLimitMB(qint64 megabytes);
    qint64 currentUsageBytes() const { return m_currentUsageBytes; }
    double usageRatio() const;

    void enforceStorageLimit();
    // Runs enforceStorageLimit() on the shared instance on a later turn of the main thread.
    static void enforceStorageLimitAsync();
    void clearAllAudio();
    // Measures the pending-audio folder again (the settings window does on show).
    void recalculateUsage() { refreshUsage(); }

    // Sum of the sizes of the files under path, hidden entries skipped.
    static qint64 calculateDirectorySize(const QString& path);

signals:
    void currentUsageBytesChanged(qint64 bytes);

private:
    void refreshUsage();
    // The limit in bytes; nullopt when there is none (or it does not fit).
    std::optional<qint64> limitBytes() const;

    qint64 m_currentUsageBytes = 0;
};
