/*
 * Tests the queries that return plain values instead of record objects: sums, chosen fields,
 * stored sizes and counts for each distinct value. The tests add records through the fixture's
 * context, and several leave some changes unsaved to show that these are counted as in a normal
 * fetch. Fields are named by strings, and an unknown name throws PersistenceError. One test also
 * runs a query on a second database connection, where just the saved state is visible.
 */
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/PersistenceError.h"
#include "StoreFixture.h"

#include <QTimeZone>

namespace {

class AggregateQueryTest : public StoreFixture {
protected:
    // Inserts the record without saving, so the caller decides what is still pending when a query
    // runs. The time of day and the month are fixed, so the day alone orders the records and has
    // to be valid for that month.
    std::shared_ptr<TranscriptionRecord> add(const QString& user, qint64 words, qint64 durationMs, int day,
                                             bool meeting = false)
    {
        auto record = TranscriptionRecord::make(user, QStringLiteral("t"), QStringLiteral("s"), std::nullopt,
                                                durationMs, words, std::nullopt, std::nullopt,
                                                QStringLiteral("completed"), std::nullopt, std::nullopt);
        record->setCreatedAt(QDateTime(QDate(2026, 5, day), QTime(10, 0), Qt::UTC));
        record->setIsMeetingMode(meeting);
        context().insert(record);
        return record;
    }
    const EntitySchema& entity() { return TranscriptionRecord::schemaMetadata(); }
};

TEST_F(AggregateQueryTest, SumsCountAndAddUpOnlyTheMatchingRecordsSavedOrNot)
{
    add(QStringLiteral("a"), 10, 1000, 1);
    add(QStringLiteral("a"), 20, 2000, 2, true);
    add(QStringLiteral("b"), 400, 4000, 2);
    context().save();
    add(QStringLiteral("a"), 5, 500, 3); // unsaved: counted as a fetch would see it

    const QStringList fields{QStringLiteral("wordCount"), QStringLiteral("durationMs")};
    auto all = context().sum(entity(), Predicate::equals(QStringLiteral("userId"), QStringLiteral("a")), fields);
    EXPECT_EQ(all.count, 3);
    // The sums follow the order of fields: 10 + 20 + 5 words and 1000 + 2000 + 500 milliseconds.
    // The record of user "b" is left out.
    EXPECT_EQ(all.sums, (std::vector<qint64>{35, 3500}));

    // A value that looks like SQL is only ever a bound value.
    auto none = context().sum(entity(), Predicate::equals(QStringLiteral("userId"), QStringLiteral("a' OR 1=1 --")),
                              fields);
    EXPECT_EQ(none.count, 0);
    // With no match each requested field still has its entry, holding zero.
    EXPECT_EQ(none.sums, (std::vector<qint64>{0, 0}));

    EXPECT_THROW(context().sum(entity(), {}, {QStringLiteral("noSuchField")}), PersistenceError);
}

TEST_F(AggregateQueryTest, FetchValuesDecodesTheNamedFieldsInOrder)
{
    add(QStringLiteral("a"), 20, 2000, 4, true);
    add(QStringLiteral("a"), 10, 1000, 2);
    add(QStringLiteral("b"), 1, 1, 1);
    context().save();

    FetchDescriptor descriptor;
    descriptor.predicate = Predicate::equals(QStringLiteral("userId"), QStringLiteral("a"));
    // The later day was inserted first, so the expected rows come out right through ascending
    // sorting and not through insertion order.
    descriptor.sortBy = {{QStringLiteral("createdAt"), true}};
    const auto rows = context().fetchValues(entity(), descriptor,
                                            {QStringLiteral("createdAt"), QStringLiteral("wordCount"),
                                             QStringLiteral("isMeetingMode")});
    ASSERT_EQ(rows.size(), 2u);
    // The positions in a row follow the list of requested fields, and the values arrive decoded,
    // here as a date in UTC.
    EXPECT_EQ(rows[0].value(0).toDateTime(), QDateTime(QDate(2026, 5, 2), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(rows[0].value(1).toLongLong(), 10);
    EXPECT_FALSE(rows[0].value(2).toBool());
    EXPECT_EQ(rows[1].value(1).toLongLong(), 20);
    EXPECT_TRUE(rows[1].value(2).toBool());

    descriptor.fetchLimit = 1;
    EXPECT_EQ(context().fetchValues(entity(), descriptor, {QStringLiteral("wordCount")}).size(), 1u);
}

TEST_F(AggregateQueryTest, FetchValuesAddsTheStoredSizeOfTheSizedFields)
{
    // A text counts its UTF-8 bytes, a byte field its length, an absent value
    // nothing; unsaved values are measured as a fetch would see them.
    const auto plain = add(QStringLiteral("a"), 1, 1, 1);
    plain->setText(QStringLiteral("abc"));
    const auto meeting = add(QStringLiteral("a"), 1, 1, 2, true);
    meeting->setText(QStringLiteral("Grüße"));
    meeting->setMeetingSegmentsData(QByteArray(1000, 'x'));
    context().save();
    // Set after the save, so this text exists in the context but not yet in the database. The two
    // reads below differ by exactly its three bytes.
    meeting->setRawText(QStringLiteral("raw"));

    FetchDescriptor descriptor;
    descriptor.sortBy = {{QStringLiteral("createdAt"), true}};
    const QStringList sized {QStringLiteral("text"), QStringLiteral("rawText"), QStringLiteral("meetingSegmentsData")};
    // The sized fields do not get a column each: their sizes are added up into one value that
    // follows the named fields.
    const auto rows = context().fetchValues(entity(), descriptor, {QStringLiteral("id")}, sized);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value(0).toUuid(), plain->id());
    // Just the three bytes of "abc" count, as the other two sized fields are absent.
    EXPECT_EQ(rows[0].value(1).toLongLong(), 3);
    EXPECT_EQ(rows[1].value(0).toUuid(), meeting->id());
    // "Grüße" has five letters, two of which take two bytes in UTF-8, which makes 7. The unsaved
    // "raw" adds 3 and the segment data 1000.
    EXPECT_EQ(rows[1].value(1).toLongLong(), 7 + 3 + 1000);
    EXPECT_THROW(context().fetchValues(entity(), descriptor, {}, {QStringLiteral("noSuchField")}), PersistenceError);

    // The same read run on another connection, as a worker thread does: the
    // same rows and sizes, of what is saved only.
    const QString name = QStringLiteral("aggregate-other-connection");
    {
        // The connection object lives in this inner block because it has to be gone before
        // removeDatabase is called; Qt otherwise warns that the connection is still in use.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        other.setDatabaseName(storePath());
        ASSERT_TRUE(other.open());
        // valuesQuery describes the read and fetchValuesOn runs it on the connection passed in.
        // Neither is called on a context object, so the query can be prepared in one place and run
        // in another.
        const auto saved = ModelContext::fetchValuesOn(
            other, ModelContext::valuesQuery(entity(), descriptor, {QStringLiteral("id")}, sized));
        ASSERT_EQ(saved.size(), 2u);
        EXPECT_EQ(saved[0], rows[0]);
        EXPECT_EQ(saved[1].value(0).toUuid(), meeting->id());
        EXPECT_EQ(saved[1].value(1).toLongLong(), 7 + 1000);
        other.close();
    }
    QSqlDatabase::removeDatabase(name);
}

TEST_F(AggregateQueryTest, CountValuesGroupsMatchingRecordsInTheOrderOfEachValuesFirstHolder)
{
    // Puts the app on a record that is already inserted, so the change is as pending as the record
    // itself.
    const auto withApp = [&](const QString& user, const std::optional<QString>& app, int day) {
        add(user, 1, 1, day)->setSourceApp(app);
    };
    withApp(QStringLiteral("a"), QStringLiteral("Zoom"), 1);
    withApp(QStringLiteral("a"), QStringLiteral("Mail"), 2);
    withApp(QStringLiteral("a"), QStringLiteral("Zoom"), 3);
    withApp(QStringLiteral("a"), std::nullopt, 4);
    withApp(QStringLiteral("b"), QStringLiteral("Editor"), 5);
    context().save();
    withApp(QStringLiteral("a"), QStringLiteral("mail"), 6); // unsaved: counted as a fetch would see it
    withApp(QStringLiteral("a"), QStringLiteral("Mail"), 7);

    const auto counts = context().countValues(
        entity(), Predicate::equals(QStringLiteral("userId"), QStringLiteral("a")), QStringLiteral("sourceApp"));
    std::vector<std::pair<QVariant, qint64>> got;
    for (const auto& c : counts)
        got.emplace_back(c.value, c.count);
    // The groups come in the order in which their values first appear, on days 1, 2, 4 and 6. The
    // second group joins the saved record of day 2 with the unsaved one of day 7. The lower-case
    // spelling is a group of its own, and so is the absent value.
    const std::vector<std::pair<QVariant, qint64>> expected {{QVariant(QStringLiteral("Zoom")), 2},
        {QVariant(QStringLiteral("Mail")), 2}, {QVariant(), 1}, {QVariant(QStringLiteral("mail")), 1}};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Null is compared separately, since toString turns both a null and an empty value into
        // empty text.
        EXPECT_EQ(got[i].first.isNull(), expected[i].first.isNull()) << i;
        EXPECT_EQ(got[i].first.toString(), expected[i].first.toString()) << i;
        EXPECT_EQ(got[i].second, expected[i].second) << i;
    }
    EXPECT_THROW(context().countValues(entity(), {}, QStringLiteral("noSuchField")), PersistenceError);
}

} // namespace
