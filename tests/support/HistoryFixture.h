/*
 * Puts test doubles behind the program's shared clock, settings, sync and player, so code that
 * asks for the shared one gets the fixture's. SetUp installs them before it builds the container
 * and the history store on top; TearDown takes everything down in the opposite direction. In
 * between, a test puts records into the container's main context with add() and files into the
 * pending-audio folder with audioOnDisk(), then works through store.
 */
#pragma once

// What the history tests share: a store in a temporary folder, the account, a
// fake sync engine, a player with a silent output, a test clock and defaults.

#include "support/FakeSyncManager.h"
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/History/HistoryStore.h"
#include "Platform/Audio/AudioPlaybackOutput.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Sync/SyncManagerProtocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <memory>

// A sound output that plays silently until stopped.
class SilentOutput : public AudioPlaybackOutput {
public:
    // Both loads succeed whatever they are given and leave the error string untouched.
    bool load(const QByteArray&, QString*) override { return true; }
    bool loadSource(std::shared_ptr<PcmSource>, quint32, quint32, QString*) override { return true; }
    void play() override { m_playing = true; }
    void pause() override { m_playing = false; }
    void stop() override { m_playing = false; }
    bool isPlaying() const override { return m_playing; }
    // The position stays at 0 of 10, so playback never reaches an end by itself: isPlaying() holds
    // until pause() or stop().
    double currentTime() const override { return 0; }
    void setCurrentTime(double) override { }
    double duration() const override { return 10; }
    void setVolume(float) override { }

private:
    bool m_playing = false;
};

class HistoryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves SetUp at once and skips the test body, but TearDown still runs;
        // its resets then meet empty pointers, which is harmless.
        ASSERT_TRUE(dir.isValid());
        // The day after Berlin went to summer time: 15:30 here is 13:30 UTC, while the same hour
        // on 28 March is 14:30 UTC.
        clock.setWallNow(QDateTime(QDate(2026, 3, 30), QTime(15, 30), berlin()));
        Clock::setShared(&clock);
        UserDefaults::setStandard(&defaults);
        SyncManagerProtocol::setShared(&sync);
        PendingAudioPlayer::setShared(&player);
        // The folder outlives a single test, so files left by an earlier one go first. This
        // removes the folder too, and opening a file for writing does not create it again, hence
        // the mkpath.
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("h.store")), true});
        account.setUser(AuthUser {QStringLiteral("me"), QStringLiteral("me@example.org"), std::nullopt, false});
        store = std::make_unique<HistoryStore>(context(), account);
    }
    void TearDown() override
    {
        // The store was built on the container's context, so it has to go first.
        store.reset();
        container.reset();
        PendingAudioPlayer::setShared(nullptr);
        SyncManagerProtocol::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
        Clock::setShared(nullptr);
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
    }

    static QTimeZone berlin() { return QTimeZone("Europe/Berlin"); }
    static QDateTime at(int y, int m, int d, int h = 12, int min = 0, int s = 0)
    {
        return QDateTime(QDate(y, m, d), QTime(h, min, s), berlin());
    }
    // The wall clock in the fixture's time zone, as the windows read it in the local zone.
    QDateTime now() const { return clock.wallNow().toTimeZone(berlin()); }
    ModelContext& context() { return container->mainContext(); }

    std::shared_ptr<TranscriptionRecord> add(
        const QString& text, const QDateTime& createdAt, const QString& userId = QStringLiteral("me"))
    {
        auto r = TranscriptionRecord::make(userId, text, QStringLiteral("s"), std::nullopt, 1000, 2, std::nullopt,
            std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
        // Replaces whatever creation time make() gave: at(2026, 3, 30) is noon in Berlin and goes
        // in as 10:00 UTC.
        r->setCreatedAt(createdAt.toUTC());
        context().insert(r);
        return r;
    }
    // Pending-audio files for an identifier (a canonical UUID).
    static QString audioOnDisk()
    {
        // Upper case matters where file names are case-sensitive: the returned id is exactly the
        // file's base name.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        QFile file(AudioFileWriter::pendingAudioDirectory() + QLatin1Char('/') + id + QStringLiteral(".pcm"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(3200, '\1'));
        return id;
    }
    static bool audioExists(const QString& id) { return AudioFileWriter::audioFilesExist(id); }

    // Declared before container, so the folder is deleted after it even when TearDown did not
    // reset it.
    QTemporaryDir dir;
    TestClock clock;
    UserDefaults defaults {QString()};
    FakeSyncManager sync {SyncStatus::synced()};
    PendingAudioPlayer player {[] { return std::make_unique<SilentOutput>(); }};
    std::unique_ptr<ModelContainer> container;
    CurrentAccount account;
    std::unique_ptr<HistoryStore> store;
};
