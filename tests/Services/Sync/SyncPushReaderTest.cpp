// The push's reader: reads on a worker connection, answered in the order they
// were asked for, and every read ends, also one the reader never ran.
#include "Data/StoreFixture.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Services/Sync/SyncPushReader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <QCoro/QCoroTask>

namespace {

// Checks reads that SyncPushReader makes from a store file filled and saved through the fixture's
// context. A test saves records, opens a reader on the same path, asks for values and gets back a
// shared read, whose done flag says it has ended and whose values say whether it gave rows. The
// ended helper serves the event loop while it waits, so its result must be checked before the
// values are used. The tests cover order and content, reads that fail, and reads still queued when
// the reader is destroyed.
class SyncPushReaderTest : public StoreFixture {
protected:
    std::shared_ptr<TranscriptionRecord> add(const QString& text, int day)
    {
        auto record = TranscriptionRecord::make(QStringLiteral("u"), text, QStringLiteral("s"), std::nullopt, 0, 0,
            std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
        record->setCreatedAt(QDateTime(QDate(2026, 5, day), QTime(10, 0), Qt::UTC));
        context().insert(record);
        return record;
    }
    static ModelContext::ValuesQuery sizesByDay()
    {
        FetchDescriptor descriptor;
        descriptor.sortBy = {{QStringLiteral("createdAt"), true}};
        return ModelContext::valuesQuery(
            TranscriptionRecord::schemaMetadata(), descriptor, {QStringLiteral("id")}, {QStringLiteral("text")});
    }
    // Serves the event loop until the read has ended, for at most 10 s.
    static bool ended(const SyncPushReader::Read& read)
    {
        QDeadlineTimer deadline(10'000);
        while (!read.done.isSet() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return read.done.isSet();
    }
};

TEST_F(SyncPushReaderTest, ReadsGiveTheSavedRowsInTheOrderTheyWereAskedFor)
{
    // The two saved texts are chosen so that characters and bytes differ: the second has five
    // characters but takes seven bytes in UTF-8.
    const auto first = add(QStringLiteral("abc"), 1);
    const auto second = add(QStringLiteral("Grüße"), 2);
    context().save();
    // Inserted after the save, so it exists in the context alone; a third row below would mean the
    // reader saw unsaved data.
    add(QStringLiteral("not saved yet"), 3);

    SyncPushReader reader(storePath());
    const auto all = reader.values(sizesByDay());
    FetchDescriptor one;
    one.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(second->id()));
    const auto single = reader.values(
        ModelContext::valuesQuery(TranscriptionRecord::schemaMetadata(), one, {QStringLiteral("text")}));
    // Waits for the later read alone. Waiting for the first one as well would hide a reader that
    // answers out of order.
    ASSERT_TRUE(ended(*single));
    // Asked for first, the first read has ended by then.
    ASSERT_TRUE(all->done.isSet());

    ASSERT_TRUE(all->values);
    ASSERT_EQ(all->values->size(), 2u);
    EXPECT_EQ((*all->values)[0], (QVariantList {QVariant::fromValue(first->id()), qint64(3)}));
    // The size counts UTF-8 bytes: G, r and e take one each, ü and ß two each, which makes 7.
    EXPECT_EQ((*all->values)[1], (QVariantList {QVariant::fromValue(second->id()), qint64(7)}));
    ASSERT_TRUE(single->values);
    EXPECT_EQ(*single->values, (std::vector<QVariantList> {{QStringLiteral("Grüße")}}));
}

TEST_F(SyncPushReaderTest, AReadThatCannotBeMadeEndsWithoutValues)
{
    context().save();
    struct Case {
        const char* what;
        QString store;
        ModelContext::ValuesQuery query;
    };
    ModelContext::ValuesQuery unknownTable = sizesByDay();
    // The statement stays well formed but names a table the store lacks, so it is the store that
    // turns it down.
    unknownTable.sql.replace(QStringLiteral("FROM"), QStringLiteral("FROM noSuchTable, "));
    const std::vector<Case> cases {
        {"a store that cannot be opened", dir.filePath(QStringLiteral("no-such-folder/none.store")), sizesByDay()},
        {"a statement the store refuses", storePath(), unknownTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncPushReader reader(c.store);
        const auto read = reader.values(c.query);
        ASSERT_TRUE(ended(*read));
        // A failed read still sets done; the missing values are what tells it from a read that
        // found no rows.
        EXPECT_FALSE(read->values);
    }
}

TEST_F(SyncPushReaderTest, ReadsStillQueuedWhenTheReaderGoesEndAndTheirWaitersGoOn)
{
    for (int day = 1; day <= 20; ++day)
        add(QStringLiteral("record of day %1").arg(day), day);
    context().save();

    auto reader = std::make_unique<SyncPushReader>(storePath());
    std::vector<std::shared_ptr<SyncPushReader::Read>> reads;
    // Enough reads are queued at once that some should still be waiting when the reader goes.
    for (int i = 0; i < 50; ++i)
        reads.push_back(reader->values(sizesByDay()));
    bool resumed = false;
    // The read and the flag are passed as parameters because a coroutine keeps its parameters in
    // its frame, while captures would die with this temporary lambda. The flag is a reference, so
    // it has to outlive the task.
    auto waiter = [](std::shared_ptr<SyncPushReader::Read> read, bool& flag) -> QCoro::Task<> {
        co_await read->done;
        flag = true;
    }(reads.back(), resumed);

    // The read in hand runs to its end; the ones behind it are dropped.
    reader.reset();
    // No events are served between the reset and this check, so destroying the reader must itself
    // have ended each read.
    for (const auto& read : reads)
        EXPECT_TRUE(read->done.isSet());
    QDeadlineTimer deadline(10'000);
    while (!resumed && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(resumed);
}

} // namespace
