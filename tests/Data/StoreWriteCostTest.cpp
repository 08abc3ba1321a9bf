// What a save costs the thread that makes it: the write-ahead log is copied
// back into the file by the container's own thread, and the search index's
// segments are merged a little by every save instead of all at once by some.
#include "StoreFixture.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/WalCheckpointer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>

namespace {

class StoreWriteCostTest : public StoreFixture {
protected:
    // The container's own connection, as its saves use it.
    QSqlDatabase mainConnection()
    {
        for (const QString& name : QSqlDatabase::connectionNames()) {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (name.startsWith(QLatin1String("murmelo-store-")) && db.databaseName() == storePath())
                return db;
        }
        return {};
    }
    sqlite3* handle(const QSqlDatabase& db) { return *static_cast<sqlite3* const*>(db.driver()->handle().constData()); }

    // Pages the container's connection has written since the last call.
    int pagesWritten()
    {
        int current = 0, highest = 0;
        sqlite3_db_status(handle(mainConnection()), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
        return current;
    }

    // Saves `saves` times `perSave` new records of distinct text; the most
    // pages one save wrote.
    int saveRecords(int saves, int perSave, int textRepeats)
    {
        sqlite3* db = handle(mainConnection());
        int most = 0;
        for (int s = 0; s < saves; ++s) {
            for (int i = 0; i < perSave; ++i) {
                const QString words = QStringLiteral("minutes %1 of the weekly review, item %2 ").arg(s).arg(i);
                context().insert(TranscriptionRecord::make(QStringLiteral("u"), words.repeated(textRepeats),
                    QStringLiteral("s"), std::nullopt, 0, 0, std::nullopt, std::nullopt, QStringLiteral("completed"),
                    std::nullopt, std::nullopt));
            }
            int current = 0, highest = 0;
            sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
            context().save();
            sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
            most = std::max(most, current);
        }
        return most;
    }
};

TEST_F(StoreWriteCostTest, TheLogIsCheckpointedByTheContainersThreadNotBySaves)
{
    const QSqlDatabase db = mainConnection();
    ASSERT_TRUE(db.isValid());
    // A save's commit no longer runs the checkpoint itself.
    QSqlQuery query(db);
    ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA wal_autocheckpoint")) && query.next());
    EXPECT_EQ(query.value(0).toInt(), 0);
    query.finish();

    // Well over the checkpoint's threshold of pages in the log.
    const qint64 sizeBefore = QFileInfo(storePath()).size();
    saveRecords(10, 50, 40);
    QDeadlineTimer deadline(10'000);
    while (container->checkpointsRun() == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    ASSERT_GE(container->checkpointsRun(), 1);
    // The copied pages are in the store file itself.
    EXPECT_GT(QFileInfo(storePath()).size(), sizeBefore + 1'000'000);

    // Everything saved reads back, also after the store is opened anew.
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 500);
    container.reset();
    container = openStore();
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 500);
    FetchDescriptor search;
    search.predicate
        = Predicate::contains(QStringLiteral("text"), QStringLiteral("minutes 9 of the weekly review, item 49"));
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(search), 1);
}

TEST_F(StoreWriteCostTest, TheLogIsCutBackOnceTheStoreHasBeenIdle)
{
    // A burst of saves grows the log well past its usual size, as a first
    // sync does; it starts over after the checkpoints but keeps its length.
    const QString log = storePath() + QStringLiteral("-wal");
    saveRecords(10, 50, 40);
    QDeadlineTimer deadline(10'000);
    while (container->checkpointsRun() == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    ASSERT_GE(container->checkpointsRun(), 1);
    const qint64 peak = QFileInfo(log).size();
    ASSERT_GT(peak, 4'000'000);

    // No commit for a while: the checkpointer's own connection cuts it back.
    clock.advance(WalCheckpointer::idleDelay);
    deadline.setRemainingTime(10'000);
    while (QFileInfo(log).size() > 0 && !deadline.hasExpired())
        QThread::msleep(5);
    EXPECT_EQ(QFileInfo(log).size(), 0) << "of " << peak << " bytes at the peak";

    // The store goes on as before, also when opened anew.
    saveRecords(1, 5, 1);
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 505);
    container.reset();
    container = openStore();
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 505);
}

TEST_F(StoreWriteCostTest, NoSaveDoesTheSearchIndexsMergingAllAtOnce)
{
    // Many small saves, as a first sync makes them. With merging left to the
    // index, every few saves one merged 64 pages per level of the index at
    // once: up to about 370 pages here, against about 210 for the largest
    // save with the work spread (a merge that completes removes its inputs).
    const int most = saveRecords(400, 20, 3);
    EXPECT_LE(most, 260) << "the most pages one save wrote";

    // The segments still get merged: searches find every record.
    for (const QString& needle : {QStringLiteral("minutes 0 of the weekly review, item 0 "),
             QStringLiteral("minutes 399 of the weekly review, item 19 "), QStringLiteral("weekly review")}) {
        FetchDescriptor indexed;
        indexed.predicate = Predicate::contains(QStringLiteral("text"), needle);
        FetchDescriptor scanned;
        scanned.predicate = Predicate::containsByScan(QStringLiteral("text"), needle);
        EXPECT_EQ(
            context().fetchCount<TranscriptionRecord>(indexed), context().fetchCount<TranscriptionRecord>(scanned))
            << needle.toStdString();
    }
    QSqlQuery check(mainConnection());
    const QString index = SearchIndex::tableName(TranscriptionRecord::schemaMetadata());
    EXPECT_TRUE(check.exec(QStringLiteral("INSERT INTO \"%1\" (\"%1\") VALUES ('integrity-check')").arg(index)))
        << check.lastError().text().toStdString();
}

TEST_F(StoreWriteCostTest, ASaveThatOwesItsIndexMergingWritesOnlyItsOwnPages)
{
    // Long transcripts saved one a save, as a first sync of meetings saves
    // them: a save that leaves its share of the index's merging owed writes
    // its record and the record's index entries, and the merging follows in
    // a transaction of its own.
    const auto transcript = [](int seed) {
        QRandomGenerator random(quint32(seed + 1));
        QString text;
        while (text.size() < 30'000) {
            for (int letters = 3 + int(random.bounded(6)); letters > 0; --letters)
                text += QChar(u'a' + char16_t(random.bounded(26)));
            text += QLatin1Char(' ');
        }
        return text;
    };
    const auto insert = [&](ModelContext& context, int seed) {
        context.insert(TranscriptionRecord::make(QStringLiteral("u"), transcript(seed), QStringLiteral("s"),
            std::nullopt, 0, 0, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt));
    };
    constexpr int saves = 40;
    int mostInSave = 0;
    int mostOwing = 0;
    int merged = 0;
    {
        // The same records saved with the merging inside each save, on a store of their own.
        ModelContainer other(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("other.store")), true});
        const QSqlDatabase connection = [&] {
            for (const QString& name : QSqlDatabase::connectionNames()) {
                QSqlDatabase db = QSqlDatabase::database(name, false);
                if (db.databaseName() == dir.filePath(QStringLiteral("other.store")))
                    return db;
            }
            return QSqlDatabase();
        }();
        ASSERT_TRUE(connection.isValid());
        int current = 0, highest = 0;
        for (int s = 0; s < saves; ++s) {
            insert(other.mainContext(), s);
            sqlite3_db_status(handle(connection), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
            other.mainContext().save();
            sqlite3_db_status(handle(connection), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
            mostInSave = std::max(mostInSave, current);
            EXPECT_FALSE(other.mainContext().owesSearchIndexMerge());
        }
    }
    pagesWritten();
    for (int s = 0; s < saves; ++s) {
        insert(context(), s);
        context().save(ModelContext::IndexMerge::owed);
        mostOwing = std::max(mostOwing, pagesWritten());
        ASSERT_TRUE(context().owesSearchIndexMerge()) << "save " << s;
        context().mergeOwedSearchIndex();
        EXPECT_FALSE(context().owesSearchIndexMerge()) << "save " << s;
        merged += pagesWritten();
    }
    EXPECT_LT(mostOwing * 3, mostInSave * 2) << "owing: " << mostOwing << " pages, merging in the save: " << mostInSave;
    EXPECT_GT(merged, 0);

    // Searches find every record, and the index is sound.
    for (const int seed : {0, saves / 2, saves - 1}) {
        const QString needle = transcript(seed).mid(20'000, 40);
        FetchDescriptor indexed;
        indexed.predicate = Predicate::contains(QStringLiteral("text"), needle);
        FetchDescriptor scanned;
        scanned.predicate = Predicate::containsByScan(QStringLiteral("text"), needle);
        EXPECT_EQ(context().fetchCount<TranscriptionRecord>(indexed), 1) << seed;
        EXPECT_EQ(context().fetchCount<TranscriptionRecord>(scanned), 1) << seed;
    }
    QSqlQuery check(mainConnection());
    const QString index = SearchIndex::tableName(TranscriptionRecord::schemaMetadata());
    EXPECT_TRUE(check.exec(QStringLiteral("INSERT INTO \"%1\" (\"%1\") VALUES ('integrity-check')").arg(index)))
        << check.lastError().text().toStdString();
}

} // namespace
