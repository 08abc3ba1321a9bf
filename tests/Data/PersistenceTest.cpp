/*
 * Runs the persistence layer against real SQLite store files and checks what callers may rely on,
 * from saving and fetching to upgrading an older file. A typical test changes objects through
 * context(), saves, then looks at the result twice: through the same context, which also knows
 * pending changes and live objects, and through another container from openStore(), which sees
 * only what reached the file. Tests that need a particular file on disk first reset container,
 * write the file at storePath() themselves and then open it. After container is assigned again,
 * context() belongs to the new container, so objects fetched earlier are not the ones it hands
 * out.
 */
#include "StoreFixture.h"

#include "Data/Models/AppSettings.h"
#include "Data/Models/Tag.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ObservationTracking.h"
#include "Data/Persistence/PersistenceError.h"

#include <QFile>
#include <QSignalSpy>

namespace {

// Builds a record that differs from others only in owner and text. Fields such as title and
// sourceApp stay without a value, which the null checks in later tests count on.
std::shared_ptr<TranscriptionRecord> record(const QString& userId, const QString& text)
{
    return TranscriptionRecord::make(userId, text, QStringLiteral("s"), std::nullopt, 0, 0, std::nullopt, std::nullopt,
                                     QStringLiteral("completed"), std::nullopt, QStringLiteral("macOS"));
}

// Wraps a bare predicate in a descriptor and leaves sorting, limit and offset at their defaults,
// so a count made with it covers every match.
FetchDescriptor where(Predicate p)
{
    FetchDescriptor d;
    d.predicate = std::move(p);
    return d;
}

} // namespace

using PersistenceTest = StoreFixture;

TEST_F(PersistenceTest, SavedRecordReadsBackWithEveryFieldInAnotherContainer)
{
    // The values are picked to show loss in conversion: milliseconds in a date, a fraction in a
    // number, raw bytes and a negative count. A store that rounded to whole seconds would turn
    // 5:06:07.890 into 5:06:07 and fail below.
    auto r = record(QStringLiteral("u1"), QStringLiteral("hello world"));
    r->setLanguageDetected(QStringLiteral("en"));
    r->setLastRetryAt(QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7, 890), Qt::UTC));
    r->setMeetingSwitchTimestamp(12.25);
    r->setSpeakerNamesData(QByteArray("{\"a\":\"b\"}"));
    r->setRetryCount(-3);
    context().insert(r);
    context().save();
    // The id and date are copied out while the first container is still open, to compare with the
    // object built by the second.
    const QUuid id = r->id();
    const QDateTime createdAt = r->createdAt();
    // The first container has to go before the file is opened again, so that the fetch must build
    // its object from the row and cannot return r.
    container.reset();

    container = openStore();
    auto all = context().fetch<TranscriptionRecord>();
    ASSERT_EQ(all.size(), 1u);
    const auto& back = all.front();
    EXPECT_EQ(back->id(), id);
    EXPECT_EQ(back->createdAt(), createdAt);
    EXPECT_EQ(back->text(), QStringLiteral("hello world"));
    EXPECT_EQ(back->languageDetected(), QStringLiteral("en"));
    // A field that never got a value must come back as nullopt and not as an empty string or empty
    // bytes; the tagNamesData check below does the same.
    EXPECT_EQ(back->sourceApp(), std::nullopt);
    EXPECT_EQ(back->lastRetryAt(), QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7, 890), Qt::UTC));
    EXPECT_EQ(back->meetingSwitchTimestamp(), 12.25);
    EXPECT_EQ(back->speakerNamesData(), QByteArray("{\"a\":\"b\"}"));
    EXPECT_EQ(back->retryCount(), -3);
    EXPECT_EQ(back->tagNamesData(), std::nullopt);
    // Filling an object from its row must not count as an edit, or a mere fetch would leave
    // something to save.
    EXPECT_FALSE(back->hasChanges());
}

TEST_F(PersistenceTest, OneObjectPerStoredRecord)
{
    auto r = record(QStringLiteral("u1"), QStringLiteral("a"));
    context().insert(r);
    context().save();

    // As long as someone holds the record, each fetch must return that same object, whatever the
    // predicate. Comparing the raw pointers shows this; comparing fields would also pass for two
    // equal copies.
    auto first = context().fetch<TranscriptionRecord>();
    auto second = context().fetch<TranscriptionRecord>(where(Predicate::equals(QStringLiteral("userId"), QStringLiteral("u1"))));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].get(), r.get());
    EXPECT_EQ(second[0].get(), r.get());

    // Unsaved assignments on the one object are what every fetch returns.
    r->setText(QStringLiteral("changed"));
    EXPECT_EQ(context().fetch<TranscriptionRecord>()[0]->text(), QStringLiteral("changed"));

    // Once nobody holds it, the next fetch builds it anew from the store.
    context().save();
    // r, first and second each share ownership, so all three have to let go. One holder left would
    // keep the object alive, and the last fetch would prove nothing about reading the stored text.
    r.reset();
    first.clear();
    second.clear();
    auto again = context().fetch<TranscriptionRecord>();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->text(), QStringLiteral("changed"));
}

// Checks that a save is all or nothing. SQLite's RAISE(ABORT) undoes just the statement that hit
// it, so the other writes of the same save disappear only if the whole transaction is rolled back.
TEST_F(PersistenceTest, FailedSaveWritesNothingAndKeepsChangesForTheNextSave)
{
    auto kept = record(QStringLiteral("u"), QStringLiteral("kept"));
    auto doomed = record(QStringLiteral("u"), QStringLiteral("doomed"));
    context().insert(kept);
    context().insert(doomed);
    context().save();

    // The store refuses any row whose text is "boom".
    rawSql(storePath(), {QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON ZTRANSCRIPTIONRECORD "
                                        "WHEN NEW.ZTEXT = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END")});

    // The pending work mixes an edit, a delete, an insert that would succeed and one the trigger
    // refuses, so a partial write of any kind shows up in the file.
    kept->setText(QStringLiteral("edited"));
    context().remove(doomed);
    context().insert(record(QStringLiteral("u"), QStringLiteral("fine")));
    auto bad = record(QStringLiteral("u"), QStringLiteral("boom"));
    context().insert(bad);
    EXPECT_THROW(context().save(), PersistenceError);

    // Nothing of the failed save reached the file.
    {
        auto other = openStore();
        // An empty Predicate matches every row, and true in the sort entry means ascending, so the
        // rows come in a known order. The file must still hold \"doomed\", whose delete was
        // undone, and \"kept\" with its old text.
        auto rows = other->mainContext().fetch<TranscriptionRecord>(
            FetchDescriptor{Predicate(), {{QStringLiteral("text"), true}}, std::nullopt, 0});
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]->text(), QStringLiteral("doomed"));
        EXPECT_EQ(rows[1]->text(), QStringLiteral("kept"));
    }
    // The context has to remember its pending work after the exception, since the next save has
    // nothing else to go by. A persistentId of 0 marks an object without a row, so bad must not
    // keep a key from the failed attempt.
    EXPECT_TRUE(context().hasChanges());
    EXPECT_EQ(bad->persistentId(), 0);

    // Fix the cause and save again: everything pending goes in.
    bad->setText(QStringLiteral("defused"));
    // The trigger is still in place; only the text has changed. This save must carry the edit,
    // both inserts and the delete, which leaves \"defused\", \"edited\" and \"fine\" and no
    // \"doomed\".
    context().save();
    auto other = openStore();
    auto rows = other->mainContext().fetch<TranscriptionRecord>(
        FetchDescriptor{Predicate(), {{QStringLiteral("text"), true}}, std::nullopt, 0});
    QStringList texts;
    for (auto& r : rows)
        texts << r->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("defused"), QStringLiteral("edited"), QStringLiteral("fine")}));
}

TEST_F(PersistenceTest, FetchesSeeUnsavedInsertsDeletesAndEditsWithoutWritingThem)
{
    auto a = record(QStringLiteral("u"), QStringLiteral("a"));
    auto b = record(QStringLiteral("u"), QStringLiteral("b"));
    context().insert(a);
    context().insert(b);
    context().save();

    // From here on nothing is saved. In memory c is new for \"u\", a is gone and b belongs to
    // \"other\", so a fetch for \"u\" must give c alone and the full count is 2, for b and c.
    auto c = record(QStringLiteral("u"), QStringLiteral("c"));
    context().insert(c);
    context().remove(a);
    b->setUserId(QStringLiteral("other"));

    auto mine = context().fetch<TranscriptionRecord>(where(Predicate::equals(QStringLiteral("userId"), QStringLiteral("u"))));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].get(), c.get());
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 2);
    EXPECT_EQ(c->persistentId(), 0) << "the look-ahead must not save";

    // Unsaved objects of another type never stand in for rows of this one.
    auto tag = Tag::make(QStringLiteral("t"), false);
    context().insert(tag);
    auto tags = context().fetch<Tag>();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].get(), tag.get());
    EXPECT_EQ(context().fetch<TranscriptionRecord>(where(Predicate::equals(QStringLiteral("text"), QStringLiteral("c"))))[0].get(), c.get());

    // The second container reads the file, where a and b both still belong to \"u\" and c does not
    // exist. Its count of 2 proves that the fetches above wrote nothing.
    auto other = openStore();
    EXPECT_EQ(other->mainContext().fetchCount<TranscriptionRecord>(
                  where(Predicate::equals(QStringLiteral("userId"), QStringLiteral("u")))),
              2);
}

TEST_F(PersistenceTest, HostileTextIsMatchedLiterallyAndNeverRunsAsSql)
{
    // Each text carries something SQL treats specially: quotes that end a string, a comment mark,
    // or % and _, which are wildcards in LIKE. Every text is used as both userId and text, so
    // equality and substring search meet the same input.
    const QStringList texts{QStringLiteral("'; DROP TABLE ZTRANSCRIPTIONRECORD; --"), QStringLiteral("100%_done"),
                            QStringLiteral("plain"), QStringLiteral("Ärger im Büro"), QStringLiteral("x\"y")};
    for (const QString& t : texts)
        context().insert(record(t, t));
    context().save();

    struct Case {
        Predicate predicate;
        qint64 expected;
    };
    // With wildcards active, \"%\" would match all five texts; taken literally it is found only in
    // \"100%_done\". The isIn list has three entries but two matches, as no userId equals the
    // third. Negating the match on \"plain\" leaves 5 - 1 = 4. The last case gives 0 because a
    // missing title contains nothing, not even the empty string.
    const std::vector<Case> cases{
        {Predicate::equals(QStringLiteral("userId"), QStringLiteral("'; DROP TABLE ZTRANSCRIPTIONRECORD; --")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("'; DROP TABLE x; --")), 0},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("drop table")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("%_")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("%")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("_")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("PLAIN")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("äRGER")), 1},
        {Predicate::contains(QStringLiteral("text"), QStringLiteral("\"")), 1},
        {Predicate::isIn(QStringLiteral("userId"), {QStringLiteral("plain"), QStringLiteral("x\"y"), QStringLiteral("') OR 1=1 --")}), 2},
        {!Predicate::equals(QStringLiteral("userId"), QStringLiteral("plain")), 4},
        {Predicate::contains(QStringLiteral("title"), QStringLiteral("")), 0},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(context().fetchCount<TranscriptionRecord>(where(cases[i].predicate)), cases[i].expected) << "case " << i;
    // All five rows must still be there after the queries, so none of the texts ran as a
    // statement.
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 5);
}

TEST_F(PersistenceTest, ContainsFoldsCaseAcrossScripts)
{
    struct Case {
        QString text;
        QString needle;
        bool matches;
    };
    // SQLite's own LIKE folds only ASCII letters, so the Cyrillic, Kelvin sign and long s cases
    // need full Unicode folding. \"aab\" with \"ab\" needs a search that starts again one
    // character on after a partial match. In the last case a null QString as text counts as empty
    // text, which contains the empty needle.
    const std::vector<Case> cases{
        {QStringLiteral("Meeting NOTES"), QStringLiteral("notes"), true},
        {QStringLiteral("Встреча команды"), QStringLiteral("ВСТРЕЧА"), true},
        {QStringLiteral("Встреча команды"), QStringLiteral("team"), false},
        {QStringLiteral("300 \u212A"), QStringLiteral("300 k"), true},  // Kelvin sign folds to k
        {QStringLiteral("ma\u017Fs"), QStringLiteral("MASS"), true},     // long s folds to s
        {QStringLiteral("abc"), QStringLiteral("abcd"), false},
        {QStringLiteral("aab"), QStringLiteral("ab"), true},
        {QString(), QString(), true},
    };
    // Each case has the store to itself: one record goes in, is searched for and is removed again.
    // The count is therefore exactly 1 or 0, with no matches left over from earlier cases.
    for (const auto& c : cases) {
        context().insert(record(QStringLiteral("u"), c.text));
        context().save();
        EXPECT_EQ(context().fetchCount<TranscriptionRecord>(where(Predicate::contains(QStringLiteral("text"), c.needle))), c.matches ? 1 : 0)
            << c.text.toStdString() << " / " << c.needle.toStdString();
        for (auto& r : context().fetch<TranscriptionRecord>())
            context().remove(r);
        context().save();
    }
}

// Values can be bound as SQL parameters but column names cannot, so a name has to be refused
// before it becomes part of a statement. Both places that take a name are tried, the predicate and
// the sort list.
TEST_F(PersistenceTest, UnknownFieldNamesAreRefused)
{
    EXPECT_THROW(context().fetch<TranscriptionRecord>(where(Predicate::equals(QStringLiteral("1=1; --"), 1))),
                 PersistenceError);
    EXPECT_THROW(context().fetch<TranscriptionRecord>(FetchDescriptor{Predicate(), {{QStringLiteral("text; DROP"), true}}, std::nullopt, 0}),
                 PersistenceError);
}

TEST_F(PersistenceTest, SortLimitOffsetAndCount)
{
    // A fixed start makes every date known in advance: record i is i minutes after base, and its
    // text is i.
    const QDateTime base(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < 10; ++i) {
        auto r = record(i % 2 ? QStringLiteral("odd") : QStringLiteral("even"), QString::number(i));
        r->setCreatedAt(base.addSecs(i * 60));
        context().insert(r);
    }
    context().save();

    // The even records, newest first, are 8, 6, 4, 2, 0. Skipping one and taking three gives 6, 4,
    // 2, so the offset applies before the limit and both apply after filter and sort.
    FetchDescriptor d;
    d.predicate = Predicate::equals(QStringLiteral("userId"), QStringLiteral("even"));
    d.sortBy = {{QStringLiteral("createdAt"), false}};
    d.fetchLimit = 3;
    d.fetchOffset = 1;
    QStringList texts;
    for (auto& r : context().fetch<TranscriptionRecord>(d))
        texts << r->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("6"), QStringLiteral("4"), QStringLiteral("2")}));
    // The count respects limit and offset too: it is 3, not the 5 even records.
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(d), 3);
    // 300 seconds after base is exactly record 5, which belongs to the result, so 5 to 9 make five
    // matches.
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(where(Predicate::greaterOrEqual(QStringLiteral("createdAt"), base.addSecs(300)))), 5);
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(where(Predicate::isNull(QStringLiteral("title")))), 10);

    // Values of every stored type compare as they are stored.
    auto marked = context().fetch<TranscriptionRecord>(d).front();
    // The first result of d is record 6. It alone gets these values, so a match on them must count
    // 1 and the opposite flag 9. In Qt, QString(\"\") is empty but not null, so the title is
    // present and must stay distinct from a missing one.
    marked->setIsFavorite(true);
    marked->setMeetingSwitchTimestamp(2.5);
    marked->setTitle(QString(""));
    context().save();
    // Two cases differ from plain SQL, where a comparison with NULL is never true. notEquals also
    // counts the nine records without a title, giving 9 + 1 = 10, and equals with a null QVariant
    // finds the records that have no value.
    const std::vector<std::pair<Predicate, qint64>> typed{
        {Predicate::equals(QStringLiteral("id"), marked->id()), 1},
        {Predicate::equals(QStringLiteral("isFavorite"), true), 1},
        {Predicate::equals(QStringLiteral("isFavorite"), false), 9},
        {Predicate::equals(QStringLiteral("createdAt"), marked->createdAt()), 1},
        {Predicate::greaterThan(QStringLiteral("meetingSwitchTimestamp"), 2.0), 1},
        {Predicate::equals(QStringLiteral("title"), QString("")), 1},
        {Predicate::notEquals(QStringLiteral("title"), QStringLiteral("x")), 10},
        {Predicate::equals(QStringLiteral("languageDetected"), QVariant()), 10},
    };
    for (size_t i = 0; i < typed.size(); ++i)
        EXPECT_EQ(context().fetchCount<TranscriptionRecord>(where(typed[i].first)), typed[i].second) << "case " << i;
}

TEST_F(PersistenceTest, ChangeSignalsPerFieldAndForInsertsDeletesAndSaves)
{
    auto r = record(QStringLiteral("u"), QStringLiteral("t"));
    // The record is in no context yet, so field changes must be announced by the object itself.
    QSignalSpy fieldSpy(r.get(), &PersistentModel::fieldChanged);
    int favoriteNotes = 0;
    QObject receiver;
    r->observe(TranscriptionRecord::IsFavoriteField, &receiver, [&] { ++favoriteNotes; });

    r->setIsFavorite(false);  // same value: still announced
    r->setText(QStringLiteral("t2"));
    // Two fields were set but the observer asked for one, so it hears one change while the spy on
    // the general signal gets both.
    EXPECT_EQ(favoriteNotes, 1);
    ASSERT_EQ(fieldSpy.count(), 2);
    EXPECT_EQ(fieldSpy[0][0].toInt(), int(TranscriptionRecord::IsFavoriteField));
    EXPECT_EQ(fieldSpy[1][0].toInt(), int(TranscriptionRecord::TextField));

    QSignalSpy inserted(&context(), &ModelContext::modelInserted);
    QSignalSpy deleted(&context(), &ModelContext::modelDeleted);
    QSignalSpy saved(&context(), &ModelContext::didSave);
    // The signals follow the calls, not the rows: remove announces the delete at once and the save
    // after it must not announce it again. Each of the two saves reports itself.
    context().insert(r);
    context().save();
    context().remove(r);
    EXPECT_TRUE(r->isDeleted());
    context().save();
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(deleted.count(), 1);
    EXPECT_EQ(saved.count(), 2);
    // Once the delete is saved the object is detached from its context, though r still keeps it in
    // memory.
    EXPECT_EQ(r->modelContext(), nullptr);
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 0);
}

// Tracking notes the fields read while the first function runs and calls the second on the first
// change to one of them. It is then spent: the second setTitle goes unnoticed, and a caller who
// wants more has to track again.
TEST_F(PersistenceTest, ObservationTrackingFiresOnceForAFieldThatWasRead)
{
    auto r = record(QStringLiteral("u"), QStringLiteral("t"));
    int fired = 0;
    ObservationTracking::track([&] { (void)r->title(); }, [&] { ++fired; });
    r->setText(QStringLiteral("not read"));
    EXPECT_EQ(fired, 0);
    r->setTitle(QStringLiteral("read"));
    r->setTitle(QStringLiteral("again"));
    EXPECT_EQ(fired, 1);
}

TEST_F(PersistenceTest, ManyStoresOpenAtOnceStayApart)
{
    // Declared before the container so that it is destroyed after it; QTemporaryDir deletes its
    // directory when it goes, and the store inside should be closed by then.
    QTemporaryDir other;
    ModelContainer second(DataContainer::schema(), ModelConfiguration{QString(), other.filePath(QStringLiteral("b.store")), true});
    context().insert(Tag::make(QStringLiteral("first"), false));
    context().save();
    second.mainContext().insert(Tag::make(QStringLiteral("second"), true));
    second.mainContext().insert(Tag::make(QStringLiteral("second"), true));
    second.mainContext().save();
    // The counts differ on purpose, 1 and 2. Shared connections or shared state between the
    // containers would show up as a wrong number on either side.
    EXPECT_EQ(context().fetchCount<Tag>(), 1);
    EXPECT_EQ(second.mainContext().fetchCount<Tag>(), 2);
}

TEST_F(PersistenceTest, StoreUsesWriteAheadLogAndIsPrivate)
{
    context().insert(record(QStringLiteral("u"), QStringLiteral("t")));
    context().save();
    // This has to be checked while the container is open, because SQLite normally deletes the -wal
    // file when the last connection closes.
    EXPECT_TRUE(QFile::exists(storePath() + QStringLiteral("-wal")));
    EXPECT_EQ(QFile::permissions(storePath()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}

TEST_F(PersistenceTest, OlderStoreFileIsUpgradedOnOpen)
{
    // The fixture's own store must be closed and its file removed first, so that the statements
    // below create the older tables in an empty database.
    container.reset();
    QFile::remove(storePath());
    // A history table as an earlier version wrote it: earlier column names, no
    // columns for fields added since, and a settings row.
    rawSql(storePath(),
           {QStringLiteral("CREATE TABLE ZTRANSCRIPTIONRECORD (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, ZUSERID VARCHAR, "
                           "ZTEXT VARCHAR, ZLANGUAGE VARCHAR, ZAPPLICATIONNAME VARCHAR, ZCREATEDAT REAL)"),
            QStringLiteral("INSERT INTO ZTRANSCRIPTIONRECORD (ZUSERID, ZTEXT, ZLANGUAGE, ZAPPLICATIONNAME, ZCREATEDAT) "
                           "VALUES ('u', 'old words', 'de', 'Editor', 700000000.5)"),
            QStringLiteral("INSERT INTO ZTRANSCRIPTIONRECORD (ZUSERID, ZTEXT) VALUES ('u', 'second')"),
            QStringLiteral("CREATE TABLE ZAPPSETTINGS (Z_PK INTEGER PRIMARY KEY, ZUSERID VARCHAR, ZINSERTIONMODE VARCHAR)"),
            QStringLiteral("INSERT INTO ZAPPSETTINGS (ZUSERID, ZINSERTIONMODE) VALUES ('u', 'paste')")});

    // Opening is what upgrades the file; the test calls no separate step for it. Sorting by text
    // puts \"old words\" before \"second\".
    container = openStore();
    auto rows = context().fetch<TranscriptionRecord>(FetchDescriptor{Predicate(), {{QStringLiteral("text"), true}}, std::nullopt, 0});
    ASSERT_EQ(rows.size(), 2u);
    const auto& old = rows[0];
    EXPECT_EQ(old->text(), QStringLiteral("old words"));
    // Values under the earlier column names must turn up in the present fields: ZLANGUAGE in
    // languageDetected and ZAPPLICATIONNAME in sourceApp.
    EXPECT_EQ(old->languageDetected(), QStringLiteral("de"));
    EXPECT_EQ(old->sourceApp(), QStringLiteral("Editor"));
    // Dates are stored as seconds since 1 January 2001 UTC. 700000000.5 seconds is 8101 days,
    // which leads to 8 March 2023, plus 73600.5 seconds, which is 20:26:40.500.
    EXPECT_EQ(old->createdAt(), QDateTime(QDate(2023, 3, 8), QTime(20, 26, 40, 500), Qt::UTC));
    // The old table had no columns for these fields, so the upgrade has to supply their defaults.
    EXPECT_EQ(old->status(), QStringLiteral("completed"));
    EXPECT_FALSE(old->mismatchDismissed());
    EXPECT_EQ(old->durationMs(), 0);
    EXPECT_FALSE(old->id().isNull());
    // Ids have to be made row by row. One default for the whole new column would give both records
    // the same id.
    EXPECT_NE(old->id(), rows[1]->id());
    // The default must be visible to queries as well as on the loaded object, and for both rows.
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(where(Predicate::equals(QStringLiteral("status"), QStringLiteral("completed")))), 2);

    auto settings = context().fetch<AppSettings>();
    ASSERT_EQ(settings.size(), 1u);
    // The stored mode survives, while settings the old table had no column for take their
    // defaults.
    EXPECT_EQ(settings[0]->insertionMode(), QStringLiteral("paste"));
    EXPECT_EQ(settings[0]->selectedLanguages(), QStringList{QStringLiteral("en")});
    EXPECT_EQ(settings[0]->pushToTalkModifiers(), 131330u);
    EXPECT_EQ(settings[0]->pushToTalkDisplayString(), QStringLiteral("⇧ Shift + `"));

    // The upgraded store takes new records and opens again unchanged.
    context().insert(record(QStringLiteral("u"), QStringLiteral("third")));
    context().save();
    // openStore runs before the assignment releases the former container, so both have the file
    // open for a moment. The counts, two old records plus one new and a single settings row, show
    // that opening again neither repeats nor loses anything.
    container = openStore();
    EXPECT_EQ(context().fetchCount<TranscriptionRecord>(), 3);
    EXPECT_EQ(context().fetchCount<AppSettings>(), 1);
}

TEST_F(PersistenceTest, StoreWithBothOldAndNewColumnMovesOnlyMissingValues)
{
    container.reset();
    QFile::remove(storePath());
    // Both columns exist here, as after a partial move. Row 'a' has only the old value and must
    // take over 'fr'; row 'b' already has 'it', which the old 'fr' must not overwrite.
    rawSql(storePath(),
           {QStringLiteral("CREATE TABLE ZTRANSCRIPTIONRECORD (Z_PK INTEGER PRIMARY KEY, ZTEXT VARCHAR, ZLANGUAGE VARCHAR, "
                           "ZLANGUAGEDETECTED VARCHAR)"),
            QStringLiteral("INSERT INTO ZTRANSCRIPTIONRECORD (ZTEXT, ZLANGUAGE, ZLANGUAGEDETECTED) VALUES ('a', 'fr', NULL)"),
            QStringLiteral("INSERT INTO ZTRANSCRIPTIONRECORD (ZTEXT, ZLANGUAGE, ZLANGUAGEDETECTED) VALUES ('b', 'fr', 'it')")});
    container = openStore();
    auto rows = context().fetch<TranscriptionRecord>(FetchDescriptor{Predicate(), {{QStringLiteral("text"), true}}, std::nullopt, 0});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->languageDetected(), QStringLiteral("fr"));
    EXPECT_EQ(rows[1]->languageDetected(), QStringLiteral("it"));
}

TEST_F(PersistenceTest, FileThatIsNotADatabaseFailsToOpen)
{
    // The container is closed first so that no connection has the file open while its content is
    // replaced.
    container.reset();
    QFile file(storePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(4096, 'x'));
    file.close();
    // The error has to come from opening, not from the first fetch, so a caller never gets a
    // container that cannot work.
    EXPECT_THROW(openStore(), PersistenceError);
}

TEST_F(PersistenceTest, BulkDeleteRemovesOnlyMatchesThroughTheIdentityMapAndAnnouncesEachOnce)
{
    auto mine = record(QStringLiteral("me"), QStringLiteral("a"));
    auto unowned = record(QStringLiteral(""), QStringLiteral("b"));
    auto theirs = record(QStringLiteral("them"), QStringLiteral("c"));
    context().insert(mine);
    context().insert(unowned);
    context().insert(theirs);
    context().save();
    // Inserted after the save, so it exists only in memory. The bulk delete has to find it as well
    // as the rows in the file.
    auto unsaved = record(QStringLiteral("me"), QStringLiteral("d"));
    context().insert(unsaved);

    QSignalSpy deleted(&context(), &ModelContext::modelDeleted);
    // The last two clauses cover both forms of a record without an owner, an empty userId and a
    // missing one. Together with \"me\" they match mine, unowned and unsaved, hence 3.
    const auto predicate = Predicate::equals(QStringLiteral("userId"), QStringLiteral("me"))
        || Predicate::equals(QStringLiteral("userId"), QStringLiteral(""))
        || Predicate::isNull(QStringLiteral("userId"));
    EXPECT_EQ(context().removeAll<TranscriptionRecord>(predicate), 3);
    EXPECT_EQ(deleted.count(), 3);
    // The objects already handed out are the ones marked deleted.
    EXPECT_TRUE(mine->isDeleted());
    EXPECT_TRUE(unowned->isDeleted());
    EXPECT_FALSE(theirs->isDeleted());
    // The deletes are not saved yet and the rows are still in the file, but records already marked
    // deleted must not match or be counted again.
    EXPECT_EQ(context().removeAll<TranscriptionRecord>(predicate), 0) << "a second run finds nothing";

    context().save();
    // A separate container confirms that the save carried the bulk delete into the file and left
    // only the record of \"them\".
    auto other = openStore();
    const auto left = other->mainContext().fetch<TranscriptionRecord>();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->text(), QStringLiteral("c"));
}
