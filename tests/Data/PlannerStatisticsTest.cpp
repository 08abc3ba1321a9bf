// The store's planner figures: exact after open, so that an owner's list sorted
// by date walks the date index instead of sorting every row of the owner, and
// refreshed when the table has grown.
#include "StoreFixture.h"

#include "Data/Models/TranscriptionRecord.h"

#include <QSqlRecord>

namespace {

class PlannerStatisticsTest : public StoreFixture {
protected:
    void insert(int count)
    {
        const QDateTime start = clock.wallNow();
        for (int i = 0; i < count; ++i) {
            auto r = TranscriptionRecord::make(i % 2 ? QStringLiteral("u") : QStringLiteral("other"),
                QStringLiteral("words"), QStringLiteral("s"), std::nullopt, 0, 0, std::nullopt, std::nullopt,
                QStringLiteral("completed"), std::nullopt, std::nullopt);
            r->setCreatedAt(start.addSecs(i));
            context().insert(r);
        }
        context().save();
    }

    // The first answer of query on a connection of the test's own.
    QString firstAnswer(const QString& sql)
    {
        QString answer;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plan"));
            db.setDatabaseName(storePath());
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
            while (q.next())
                answer += q.value(q.record().count() - 1).toString() + QLatin1Char('\n');
        }
        QSqlDatabase::removeDatabase(QStringLiteral("plan"));
        return answer;
    }

    qint64 analysedRows()
    {
        return firstAnswer(QStringLiteral("SELECT stat FROM sqlite_stat1 WHERE tbl = 'ZTRANSCRIPTIONRECORD' LIMIT 1"))
            .section(QLatin1Char(' '), 0, 0)
            .toLongLong();
    }
};

} // namespace

TEST_F(PlannerStatisticsTest, FiguresAreExactAndAnOwnersDateListWalksTheDateIndex)
{
    insert(3000);
    container.reset();
    container = openStore();
    container.reset();
    EXPECT_EQ(analysedRows(), 3000);
    // The owner rule (the account's records and those of nobody) with the newest first.
    const QString plan = firstAnswer(QStringLiteral("EXPLAIN QUERY PLAN SELECT Z_PK FROM ZTRANSCRIPTIONRECORD WHERE "
                                                    "(ZUSERID = 'u' OR ZUSERID = '') ORDER BY ZCREATEDAT DESC LIMIT 20"));
    EXPECT_TRUE(plan.contains(QStringLiteral("ZTRANSCRIPTIONRECORD_ZCREATEDAT"))) << plan.toStdString();
    EXPECT_FALSE(plan.contains(QStringLiteral("TEMP B-TREE"))) << plan.toStdString();

    // A table that has since grown by more than half is analysed again; a little growth is not.
    container = openStore();
    insert(1000);
    container.reset();
    container = openStore();
    container.reset();
    EXPECT_EQ(analysedRows(), 3000);
    container = openStore();
    insert(2500);
    container.reset();
    container = openStore();
    container.reset();
    EXPECT_EQ(analysedRows(), 6500);
}

TEST_F(PlannerStatisticsTest, TheRecordsWaitingForUploadAreCountedAndListedWithoutReadingTheirRows)
{
    // Long texts spill into overflow pages that lie before the columns a sync
    // asks about: read through the rows, a meeting history's count walked
    // hundreds of megabytes on the main thread after every pass.
    insert(3000);
    container.reset();
    container = openStore();
    container.reset();
    const QString waiting = QStringLiteral(
        "FROM ZTRANSCRIPTIONRECORD WHERE ZUSERID = 'u' AND ZSTATUS = 'completed' AND ZSYNCEDAT IS NULL");
    const QString count = firstAnswer(QStringLiteral("EXPLAIN QUERY PLAN SELECT COUNT(*) ") + waiting);
    EXPECT_TRUE(count.contains(QStringLiteral("COVERING INDEX"))) << count.toStdString();
    const QString list
        = firstAnswer(QStringLiteral("EXPLAIN QUERY PLAN SELECT ZID ") + waiting + QStringLiteral(" ORDER BY ZCREATEDAT"));
    EXPECT_TRUE(list.contains(QStringLiteral("ZSYNCEDAT=?"))) << list.toStdString();
    EXPECT_FALSE(list.contains(QStringLiteral("TEMP B-TREE"))) << list.toStdString();
}
