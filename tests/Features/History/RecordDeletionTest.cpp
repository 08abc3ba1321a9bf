// Deleting a record or its audio: saved first, then playback, files and the sync
// item; a failed save is taken back and deletes nothing.
#include "support/HistoryFixture.h"

#include "Features/History/RecordDeletion.h"

#include <QSqlDatabase>
#include <QSqlQuery>

// Deletes saved records through RecordDeletion and then looks at every place it touches: the
// store, the player, the audio files and the requests to sync. Both functions return nullopt on
// success and an error text on failure. Tests save the record first and let the event loop run
// before they read sync.deleted, so that a queued request is seen even where none is expected.
// refuseWrites() must follow that first save, because afterwards no saved record can be changed or
// removed.
class RecordDeletionTest : public HistoryFixture {
protected:
    // Makes the next saves fail: the store refuses every deletion and update.
    void refuseWrites()
    {
        // A connection name of its own keeps this from replacing Qt's default connection.
        const QString name = QStringLiteral("refuse");
        {
            // The inner block destroys the query and the database handle before removeDatabase(),
            // which otherwise warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath(QStringLiteral("h.store")));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            // A trigger is stored in the database file, so it also binds the connection that the
            // context saves through. ABORT undoes the statement and reports an error.
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TRIGGER refuseDelete BEFORE DELETE ON ZTRANSCRIPTIONRECORD "
                                              "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
            // Deleting only the audio updates the row instead of removing it, so updates need a
            // trigger too.
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TRIGGER refuseUpdate BEFORE UPDATE ON ZTRANSCRIPTIONRECORD "
                                              "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

TEST_F(RecordDeletionTest, DeletingARecordSavesThenStopsPlaybackDeletesBothAudioFilesAndAsksSync)
{
    struct Case {
        const char* name;
        bool pending;
        bool retained;
        bool playRetained;
        bool synced;
    };
    for (const Case c : {Case {"pending playing, never synced", true, false, false, false},
             Case {"retained only and playing", false, true, true, true},
             Case {"both, synced", true, true, false, true}}) {
        // The rows share one fixture, so the request of the previous row must not remain.
        sync.deleted.clear();
        auto record = add(QStringLiteral("doomed"), now());
        // Both files exist in every row, but only the flagged ones are attached to the record. An
        // unattached file must survive, hence the negated flags in the checks below.
        const QString pending = audioOnDisk();
        const QString retained = audioOnDisk();
        if (c.pending)
            record->setPendingAudioId(pending);
        if (c.retained)
            record->setAudioRetainedId(retained);
        if (c.synced)
            record->setSyncedAt(now());
        context().save();
        // The playing file is one attached to the record, pending or retained, so deletion has to
        // compare both identifiers with the player.
        player.play(c.playRetained ? retained : pending);
        ASSERT_TRUE(player.isPlaying()) << c.name;
        // Copied beforehand, as the record is removed by the time the request to sync is checked.
        const QUuid id = record->id();

        EXPECT_EQ(RecordDeletion::deleteRecord(context(), record), std::nullopt) << c.name;
        QCoreApplication::processEvents();

        EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 0) << c.name;
        EXPECT_FALSE(player.isPlaying()) << c.name;
        EXPECT_EQ(audioExists(pending), !c.pending) << c.name;
        EXPECT_EQ(audioExists(retained), !c.retained) << c.name;
        // The item goes out whether or not syncedAt was set: an edit clears it after an upload.
        EXPECT_EQ(sync.deleted, QStringList {id.toString(QUuid::WithoutBraces).toUpper()}) << c.name;
    }
}

TEST_F(RecordDeletionTest, DeletingDoesNotStopPlaybackOfAnotherRecording)
{
    auto record = add(QStringLiteral("doomed"), now());
    record->setPendingAudioId(audioOnDisk());
    context().save();
    // Not attached to the record, so neither its playback nor its identifier in the player may
    // change.
    const QString other = audioOnDisk();
    player.play(other);
    EXPECT_EQ(RecordDeletion::deleteRecord(context(), record), std::nullopt);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentRecordingId(), other);
}

TEST_F(RecordDeletionTest, FailedSaveIsShownAndDeletesNothing)
{
    auto record = add(QStringLiteral("kept"), now());
    const QString pending = audioOnDisk();
    const QString retained = audioOnDisk();
    record->setPendingAudioId(pending);
    record->setAudioRetainedId(retained);
    context().save();
    player.play(pending);
    // Only now, since the setup above still has to be saved.
    refuseWrites();

    const auto error = RecordDeletion::deleteRecord(context(), record);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->isEmpty());
    EXPECT_FALSE(record->isDeleted());
    // Without this rollback the removal would stay pending, and a later save could carry it out.
    EXPECT_FALSE(context().hasChanges()) << "the removal was taken back";
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 1);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(audioExists(pending));
    EXPECT_TRUE(audioExists(retained));
    // Gives a wrongly queued request the chance to arrive before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sync.deleted.isEmpty());

    // The same record is used again, which works only because the failed removal was taken back.
    // This time the update trigger refuses the save, and both identifiers must return to their old
    // values.
    const auto audioError = RecordDeletion::deleteAudio(context(), record);
    ASSERT_TRUE(audioError.has_value());
    EXPECT_EQ(record->pendingAudioId(), pending);
    EXPECT_EQ(record->audioRetainedId(), retained);
    EXPECT_TRUE(audioExists(pending));
    EXPECT_TRUE(player.isPlaying());
}

TEST_F(RecordDeletionTest, DeletingAudioClearsBothIdentifiersAndKeepsTheRecord)
{
    auto record = add(QStringLiteral("kept"), now());
    const QString pending = audioOnDisk();
    const QString retained = audioOnDisk();
    record->setPendingAudioId(pending);
    record->setAudioRetainedId(retained);
    context().save();
    // Plays the retained file, so stopping cannot depend on the pending identifier alone.
    player.play(retained);

    EXPECT_EQ(RecordDeletion::deleteAudio(context(), record), std::nullopt);
    EXPECT_EQ(record->pendingAudioId(), std::nullopt);
    EXPECT_EQ(record->audioRetainedId(), std::nullopt);
    // The cleared identifiers are already saved, not left for the caller to save.
    EXPECT_FALSE(context().hasChanges());
    EXPECT_FALSE(audioExists(pending));
    EXPECT_FALSE(audioExists(retained));
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(record->hasAudioOnDisk());
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 1);
    QCoreApplication::processEvents();
    // The record itself stays, so sync must not be asked to delete its item.
    EXPECT_TRUE(sync.deleted.isEmpty());
}

TEST_F(RecordDeletionTest, WithoutSyncEngineDeletionStillWorks)
{
    // Deletion has to cope with a null shared manager and still report success.
    SyncManagerProtocol::setShared(nullptr);
    auto record = add(QStringLiteral("doomed"), now());
    context().save();
    EXPECT_EQ(RecordDeletion::deleteRecord(context(), record), std::nullopt);
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 0);
}
