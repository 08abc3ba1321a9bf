#include "PendingAudioFixture.h"

#include "Core/UserDefaults.h"
#include "Services/PendingQueue/AudioStorageManager.h"

class AudioStorageManagerTest : public PendingAudioFixture {
protected:
    void SetUp() override
    {
        PendingAudioFixture::SetUp();
        UserDefaults::setStandard(&defaults);
    }
    void TearDown() override
    {
        UserDefaults::setStandard(nullptr);
        PendingAudioFixture::TearDown();
    }
    // A retained pair whose microphone file holds size bytes; its metadata adds to the usage.
    QString retained(qint64 size, int completedSecondsAgo, int createdSecondsAgo = 100)
    {
        PendingAudioMetadata m = metadata(newId(), QStringLiteral("completed"));
        m.createdAt = clock.wallNow().addSecs(-createdSecondsAgo);
        m.completedAt = clock.wallNow().addSecs(-completedSecondsAgo);
        writePair(m, QByteArray(size, '\0'));
        return m.id;
    }
    UserDefaults defaults {QString()};
};

TEST_F(AudioStorageManagerTest, DefaultLimitAndNoLimit)
{
    AudioStorageManager manager;
    EXPECT_EQ(manager.storageLimitMB(), 4096);
    const QString id = retained(2 * AudioStorageManager::bytesPerMB, 10);
    manager.setStorageLimitMB(0);
    manager.enforceStorageLimit();
    EXPECT_TRUE(exists(id + ".pcm"));
    EXPECT_EQ(manager.usageRatio(), 0.0);
}

TEST_F(AudioStorageManagerTest, DeletesOldestCompletedFirstUntilWithinTheLimitAndNeverPendingPairs)
{
    AudioStorageManager manager;
    manager.setStorageLimitMB(1);
    // Two pairs completed in the same second: the older recording goes first.
    const QString first = retained(400'000, 50, 300);
    const QString second = retained(400'000, 50, 200);
    const QString newest = retained(100'000, 10);
    PendingAudioMetadata pending = metadata(newId());
    writePair(pending, QByteArray(300'000, '\0'));
    writeFile(".hidden", QByteArray(900'000, '\0'));

    manager.enforceStorageLimit();
    EXPECT_FALSE(exists(first + ".pcm"));
    EXPECT_TRUE(exists(second + ".pcm"));
    EXPECT_TRUE(exists(newest + ".pcm"));
    EXPECT_TRUE(exists(pending.id + ".pcm"));
    EXPECT_LE(manager.currentUsageBytes(), AudioStorageManager::bytesPerMB);
    EXPECT_EQ(manager.currentUsageBytes(),
        AudioStorageManager::calculateDirectorySize(AudioFileWriter::pendingAudioDirectory()));

    // Pending audio alone above the limit stays.
    manager.clearAllAudio();
    writePair(metadata(newId()), QByteArray(2 * AudioStorageManager::bytesPerMB, '\0'));
    manager.enforceStorageLimit();
    EXPECT_EQ(AudioFileWriter::listPendingRecordings().size(), 2u);
    EXPECT_EQ(manager.usageRatio(), 1.0);
}

TEST_F(AudioStorageManagerTest, ExactlyAtTheLimitIsLeftAlone)
{
    AudioStorageManager manager;
    manager.setStorageLimitMB(1);
    const QString id = retained(0, 10);
    const qint64 metadataSize = QFileInfo(path(id + ".json")).size();
    writeFile(id + ".pcm", QByteArray(AudioStorageManager::bytesPerMB - metadataSize, '\0'));
    manager.enforceStorageLimit();
    EXPECT_TRUE(exists(id + ".pcm"));
    writeFile(id + ".pcm", QByteArray(AudioStorageManager::bytesPerMB - metadataSize + 1, '\0'));
    manager.enforceStorageLimit();
    EXPECT_FALSE(exists(id + ".pcm"));
}
