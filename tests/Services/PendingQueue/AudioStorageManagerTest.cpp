#include "PendingAudioFixture.h"

#include "Core/UserDefaults.h"
#include "Services/PendingQueue/AudioStorageManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <ctime>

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
    // Runs one enforcement to its end.
    static void enforce(AudioStorageManager& manager)
    {
        manager.enforceStorageLimit();
        QElapsedTimer timer;
        timer.start();
        while (!manager.trimTask().isFinished() && timer.elapsed() < 60'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(manager.trimTask().isFinished());
    }
    UserDefaults defaults {QString()};
};

TEST_F(AudioStorageManagerTest, DefaultLimitAndNoLimit)
{
    AudioStorageManager manager;
    EXPECT_EQ(manager.storageLimitMB(), 4096);
    const QString id = retained(2 * AudioStorageManager::bytesPerMB, 10);
    manager.setStorageLimitMB(0);
    enforce(manager);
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

    enforce(manager);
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
    enforce(manager);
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
    enforce(manager);
    EXPECT_TRUE(exists(id + ".pcm"));
    writeFile(id + ".pcm", QByteArray(AudioStorageManager::bytesPerMB - metadataSize + 1, '\0'));
    enforce(manager);
    EXPECT_FALSE(exists(id + ".pcm"));
}

// Pending audio kept past seven days (its recording never got text) is left
// to the limit too, after retained audio of the same age; younger pending
// audio, a re-transcription and a recording in progress never are.
TEST_F(AudioStorageManagerTest, OldPendingAudioCountsAgainstTheLimitOldestFirst)
{
    AudioStorageManager manager;
    manager.setStorageLimitMB(1);
    const auto pending = [&](const char* reason, qint64 ageDays, qint64 size) {
        PendingAudioMetadata m = metadata(newId(), QString::fromLatin1(reason));
        m.createdAt = clock.wallNow().addDays(-ageDays);
        writePair(m, QByteArray(size, '\0'));
        return m.id;
    };
    const QString oldest = pending("stt_unavailable", 30, 200'000);
    const QString retainedOld = retained(200'000, 20 * 86400, 25 * 86400);
    const QString oldRetranscribe = pending("retranscribe", 40, 200'000);
    const QString oldInProgress = pending("in_progress", 40, 200'000);
    const QString young = pending("stt_unavailable", 2, 400'000);
    const QString retainedNew = retained(100'000, 10);

    enforce(manager);
    EXPECT_FALSE(exists(oldest + ".pcm"));
    EXPECT_FALSE(exists(retainedOld + ".pcm"));
    for (const QString& id : {oldRetranscribe, oldInProgress, young, retainedNew})
        EXPECT_TRUE(exists(id + ".pcm"));
    EXPECT_EQ(manager.currentUsageBytes(),
        AudioStorageManager::calculateDirectorySize(AudioFileWriter::pendingAudioDirectory()));
}

// Lowering the limit over a folder of thousands of files measures the folder
// once, not once per deletion (which took tens of seconds), and the main
// thread keeps turning meanwhile.
TEST_F(AudioStorageManagerTest, LoweringTheLimitOverManyFilesWalksTheFolderOnceOffTheMainThread)
{
    AudioStorageManager manager;
    manager.setStorageLimitMB(0);
    for (int i = 0; i < 2000; ++i) { // written plainly: the atomic writes would take most of the test's time
        PendingAudioMetadata m = metadata(newId(), QStringLiteral("completed"));
        m.completedAt = clock.wallNow().addSecs(-3000 + i);
        writeFile(m.id + ".json", m.encode());
        writeFile(m.id + ".pcm", QByteArray(1000, '\0'));
    }
    const qint64 before = AudioStorageManager::calculateDirectorySize(AudioFileWriter::pendingAudioDirectory());
    manager.setStorageLimitMB(1);
    // The work is counted in the process's processor time, all threads
    // together: a busy machine lengthens the wall time, not the work. One walk
    // takes about 0.5 s (2 s instrumented); a walk per deletion about 30 s.
    const std::clock_t cpuBefore = std::clock();
    QElapsedTimer timer;
    timer.start();
    manager.enforceStorageLimit();
    int turns = 0;
    while (!manager.trimTask().isFinished() && timer.elapsed() < 60'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        ++turns;
    }
    const double cpuSeconds = double(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    ASSERT_TRUE(manager.trimTask().isFinished());
    EXPECT_LT(cpuSeconds, 10.0);
    EXPECT_GE(turns, 1);
    EXPECT_LE(manager.currentUsageBytes(), AudioStorageManager::bytesPerMB);
    EXPECT_GT(manager.currentUsageBytes(), AudioStorageManager::bytesPerMB - 2000);
    EXPECT_LT(manager.currentUsageBytes(), before);
    EXPECT_EQ(manager.currentUsageBytes(),
        AudioStorageManager::calculateDirectorySize(AudioFileWriter::pendingAudioDirectory()));
}

TEST_F(AudioStorageManagerTest, ClearingAnAccountsAudioKeepsOtherAccountsAndPendingAudio)
{
    AudioStorageManager manager;
    const auto pair = [&](const char* owner, bool completed) {
        PendingAudioMetadata m = metadata(newId(), QStringLiteral("completed"));
        m.userId = QString::fromLatin1(owner);
        if (completed)
            m.completedAt = clock.wallNow();
        writePair(m);
        return m.id;
    };
    const QString mine = pair("user-1", true), noAccount = pair("unknown", true), other = pair("user-2", true),
                  minePending = pair("user-1", false);
    manager.clearAccountAudio(QStringLiteral("user-1"));
    EXPECT_FALSE(exists(mine + ".pcm"));
    EXPECT_FALSE(exists(noAccount + ".pcm"));
    EXPECT_TRUE(exists(other + ".pcm"));
    EXPECT_TRUE(exists(minePending + ".pcm"));
}
