/*
 * Tests how the data store on disk is opened: creating it at first start, taking over the records
 * of an older store in the same base folder, and filling it with sample records on request. Legacy
 * stores are built with plain SQLite calls in a temporary folder; DataContainer::create then runs
 * on that folder, and both the records and the printed lines are compared. The seeding tests
 * install a test clock before the container is made, so that record ages can be checked exactly.
 * The printed messages are part of what is checked, so a change of wording has to be made here
 * too.
 */
#include "Async/Clock.h"
#include "Data/Models/AppSettings.h"
#include "Data/Models/Tag.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Data/Repository/DataContainer.h"
#include "Data/Repository/SQLiteHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// ASSERT_EQ needs a function that returns void, and a failure leaves just this helper: the caller
// goes on with its next statement.
void sqliteExec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// A legacy store as an earlier version left it: one record in the main file and,
// when withWal, a second one only in the write-ahead log (no "-shm" companion).
void makeLegacyStore(const QString& base, bool withTable, bool withWal)
{
    // The database is built in a separate folder and copied, so that base receives just the chosen
    // files. The "-shm" file that SQLite makes next to the source stays behind.
    QTemporaryDir scratch;
    const QString source = scratch.filePath(QStringLiteral("source.store"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(source.toUtf8().constData(), &db), SQLITE_OK);
    if (withTable) {
        sqliteExec(db, "CREATE TABLE ZTRANSCRIPTIONRECORD (Z_PK INTEGER PRIMARY KEY, ZUSERID VARCHAR, ZTEXT VARCHAR)");
        sqliteExec(db, "INSERT INTO ZTRANSCRIPTIONRECORD (ZUSERID, ZTEXT) VALUES ('u', 'from main file')");
    } else {
        // A valid database that merely lacks the expected table, as opposed to a file that is no
        // database.
        sqliteExec(db, "CREATE TABLE OTHER (x)");
    }
    // Needs withTable as well, since the second record goes into that table. The first record was
    // committed before the switch to WAL mode and is therefore in the main file.
    if (withWal) {
        sqliteExec(db, "PRAGMA journal_mode=WAL");
        // Without automatic checkpoints SQLite does not move the second record into the main file
        // by itself.
        sqliteExec(db, "PRAGMA wal_autocheckpoint=0");
        sqliteExec(db, "INSERT INTO ZTRANSCRIPTIONRECORD (ZUSERID, ZTEXT) VALUES ('u', 'from wal')");
        // Both copies are made while the connection is still open. Closing the last connection
        // would write the log back into the main file and delete it, and there would be no log
        // left to copy.
        ASSERT_TRUE(QFile::copy(source + QStringLiteral("-wal"), base + QStringLiteral("/default.store-wal")));
    }
    ASSERT_TRUE(QFile::copy(source, base + QStringLiteral("/default.store")));
    sqlite3_close(db);
}

// Opens the container for base and returns it with everything that was printed to standard output
// meanwhile.
std::pair<std::shared_ptr<ModelContainer>, QString> createCapturing(const QString& base)
{
    testing::internal::CaptureStdout();
    std::shared_ptr<ModelContainer> container;
    try {
        container = DataContainer::create(base);
    } catch (...) {
        // Capturing is global in GoogleTest and must be ended before it can start again, so it is
        // ended here before the exception goes on.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return {container, QString::fromStdString(testing::internal::GetCapturedStdout())};
}

} // namespace

// A data folder of this test alone, whatever earlier tests of the process made
// in the shared one.
class FreshDataHome {
public:
    FreshDataHome()
        : m_saved(qgetenv("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", m_dir.path().toLocal8Bit());
    }
    // The body runs before the members are destroyed, so the variable has its earlier value back
    // before the temporary folder is deleted.
    ~FreshDataHome() { qputenv("XDG_DATA_HOME", m_saved); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved;
};

TEST(DataContainer, FirstStartCreatesPrivateFolderAndEmptyStore)
{
    // Has to come before the first path lookup, because the standard data location follows the
    // variable as it is at the time of the call.
    const FreshDataHome fresh;
    const QString expectedDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Murmelo");
    EXPECT_EQ(DataContainer::storeDirectory(), expectedDir);
    EXPECT_EQ(DataContainer::storeURL(), expectedDir + QStringLiteral("/murmelo.store"));
    EXPECT_EQ(DataContainer::schema().version, QStringLiteral("1.0.0"));

    testing::internal::CaptureStdout();
    auto container = DataContainer::create();
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, QStringLiteral("✅ DataContainer: ModelContainer created at ") + DataContainer::storeURL() + QLatin1Char('\n'));
    struct stat info {};
    ASSERT_EQ(::stat(expectedDir.toLocal8Bit().constData(), &info), 0);
    // The mask keeps the permission bits; 0700 gives access to the owner and to nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Opening the store creates no settings record on its own.
    EXPECT_EQ(container->mainContext().fetchCount<AppSettings>(), 0);
    EXPECT_EQ(container->mainContext().fetchCount<TranscriptionRecord>(), 0);

    // Tags: no uniqueness in the store, names kept as given.
    auto a = Tag::make(QStringLiteral(" Work "), false);
    auto b = Tag::make(QStringLiteral(" Work "), false);
    EXPECT_NE(a->id(), b->id());
    container->mainContext().insert(a);
    container->mainContext().insert(b);
    container->mainContext().save();
    // A second container on the same path has to read the tags from disk, so this shows that the
    // save reached the file.
    auto again = DataContainer::create();
    auto tags = again->mainContext().fetch<Tag>();
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0]->name(), QStringLiteral(" Work "));
}

TEST(DataContainer, LegacyStoreTakeover)
{
    struct Case {
        const char* name;
        std::function<void(const QString& base)> prepare;
        QString expectedLine;  // "" for none; a prefix otherwise
        qint64 expectedRecords;
    };
    const QString skip = QStringLiteral("⚠️ DataContainer: legacy default.store does not contain Murmelo data — skipping migration\n");
    // The cases differ in what the base folder holds before the start. An unusable legacy file is
    // reported and skipped, a usable one is taken over together with its log, and in each case a
    // working store has to come out at the end.
    const std::vector<Case> cases{
        {"no legacy store", [](const QString&) {}, QString(), 0},
        {"not a database",
         [](const QString& base) {
             QFile f(base + QStringLiteral("/default.store"));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // A SQLite file begins with a fixed header text, so a run of one letter cannot pass
             // for a database.
             f.write(QByteArray(2048, 'z'));
         },
         skip, 0},
        {"database without the table", [](const QString& base) { makeLegacyStore(base, false, false); }, skip, 0},
        {"table and wal, no shm", [](const QString& base) { makeLegacyStore(base, true, true); },
         QStringLiteral("✅ DataContainer: migrated legacy store → "), 2},
        {"new store already there",
         [](const QString& base) {
             makeLegacyStore(base, true, false);
             QDir(base).mkpath(QStringLiteral("Murmelo"));
             QFile f(base + QStringLiteral("/Murmelo/murmelo.store"));
             // Opening for writing is enough to create the file. Even an empty store at the new
             // place stops the takeover without a message, so the legacy record is not counted.
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         QString(), 0},
        {"stale wal at the new place",
         [](const QString& base) {
             // A leftover log without its store does not count as an existing store, so the
             // takeover is tried and reports a failure. The start still succeeds, with an empty
             // store and neither of the two legacy records.
             makeLegacyStore(base, true, true);
             QDir(base).mkpath(QStringLiteral("Murmelo"));
             QFile f(base + QStringLiteral("/Murmelo/murmelo.store-wal"));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("stale");
         },
         QStringLiteral("⚠️ DataContainer: migration failed ("), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no store from an earlier round is found.
        QTemporaryDir base;
        c.prepare(base.path());
        // Read before the start for comparison afterwards. An empty array stands for no legacy
        // file and turns that comparison off.
        const QByteArray legacyBefore = QFile::exists(base.filePath(QStringLiteral("default.store")))
            ? [&] { QFile f(base.filePath(QStringLiteral("default.store"))); f.open(QIODevice::ReadOnly); return f.readAll(); }()
            : QByteArray();

        auto [container, out] = createCapturing(base.path());
        const QString created = QStringLiteral("✅ DataContainer: ModelContainer created at ") + base.path()
            + QStringLiteral("/Murmelo/murmelo.store\n");
        // The line about the created store comes last. Cutting it off leaves what the takeover
        // printed, which has to be empty when no line is expected.
        ASSERT_TRUE(out.endsWith(created)) << out.toStdString();
        const QString migration = out.chopped(created.size());
        if (c.expectedLine.isEmpty()) {
            EXPECT_EQ(migration, QString());
        } else {
            EXPECT_TRUE(migration.startsWith(c.expectedLine)) << migration.toStdString();
        }
        // The success line can be compared whole because the path is known. The failure line has a
        // reason in brackets, so its beginning and end are checked instead.
        if (c.expectedLine.startsWith(QStringLiteral("✅"))) {
            EXPECT_EQ(migration, c.expectedLine + base.path() + QStringLiteral("/Murmelo/murmelo.store\n"));
        }
        if (c.expectedLine.contains(QStringLiteral("failed"))) {
            EXPECT_TRUE(migration.endsWith(QStringLiteral(") — will create fresh store\n")));
        }
        // The 2 in the case with a log means that the record from the main file and the one from
        // the log both arrived.
        EXPECT_EQ(container->mainContext().fetchCount<TranscriptionRecord>(), c.expectedRecords);

        // The legacy file is only ever read.
        if (!legacyBefore.isEmpty()) {
            QFile f(base.filePath(QStringLiteral("default.store")));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), legacyBefore);
        }
    }
}

TEST(DataContainer, MigratedRecordsReadWithDefaults)
{
    QTemporaryDir base;
    makeLegacyStore(base.path(), true, true);
    auto [container, out] = createCapturing(base.path());
    FetchDescriptor d;
    // Sorting by text gives a fixed order, with "from main file" before "from wal".
    d.sortBy = {{QStringLiteral("text"), true}};
    auto records = container->mainContext().fetch<TranscriptionRecord>(d);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->text(), QStringLiteral("from main file"));
    EXPECT_EQ(records[1]->text(), QStringLiteral("from wal"));
    // The legacy table has columns for the user and the text but none for the status or the ID, so
    // these have to be filled in: the status with its default and the ID with one that is not
    // null.
    EXPECT_EQ(records[1]->status(), QStringLiteral("completed"));
    EXPECT_FALSE(records[1]->id().isNull());
}

TEST(SQLiteHelper, OpensReadOnlyAndComparesTableNamesExactly)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.store"));
    // If open returns, FAIL ends the test; it does not throw, so the handler below sees nothing
    // but a real error from the helper.
    try {
        SQLiteHelper::open(missing);
        FAIL() << "expected an error";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.domain(), QStringLiteral("SQLiteHelper"));
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    }
    // By default SQLite creates a missing file on opening. Its absence here shows that the failed
    // attempt left nothing behind.
    EXPECT_FALSE(QFile::exists(missing));

    makeLegacyStore(dir.path(), true, false);
    sqlite3* db = SQLiteHelper::open(dir.filePath(QStringLiteral("default.store")));
    EXPECT_TRUE(SQLiteHelper::tableExists(db, QStringLiteral("ZTRANSCRIPTIONRECORD")));
    // SQLite itself ignores letter case in table names, so an exact match has to come from the way
    // the helper compares them.
    EXPECT_FALSE(SQLiteHelper::tableExists(db, QStringLiteral("ztranscriptionrecord")));
    // Joined into the SQL text this name would make the condition true for every row; taken as a
    // value it matches no table.
    EXPECT_FALSE(SQLiteHelper::tableExists(db, QStringLiteral("x' OR '1'='1")));
    // open hands out a raw handle, which the caller has to close.
    SQLiteHelper::close(db);
}

// Gives each seeding test a store in its own folder and a clock that stands at noon, and keeps the
// line printed at creation out of the test output.
class SeedDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        clock.setWallNow(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
        testing::internal::CaptureStdout();
        container = DataContainer::create(base.path());
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        // The container goes while the test clock is still installed. The shared pointer is then
        // reset before the clock member it refers to is destroyed.
        container.reset();
        Clock::setShared(nullptr);
    }
    // Returns what seeding wrote to standard error, which is where its messages go, unlike the
    // container's own lines on standard output.
    QString seed(const QString& userId, const QStringList& arguments)
    {
        testing::internal::CaptureStderr();
        DataContainer::seedTestDataIfNeeded(container->mainContext(), userId, arguments);
        return QString::fromStdString(testing::internal::GetCapturedStderr());
    }

    TestClock clock;
    QTemporaryDir base;
    std::shared_ptr<ModelContainer> container;
    const QStringList withFlag{QStringLiteral("murmelo"), QStringLiteral("--seed-data")};
};

TEST_F(SeedDataTest, OnlyWithTheExactArgument)
{
    EXPECT_TRUE(DataContainer::shouldSeedTestData(withFlag));
    // The argument has to match as a whole and in letter case, so a form with a value or in
    // capitals does not count.
    EXPECT_FALSE(DataContainer::shouldSeedTestData({QStringLiteral("--seed-data=1"), QStringLiteral("--SEED-DATA")}));
    // Without the argument nothing is printed either, not even a note that seeding was skipped.
    EXPECT_EQ(seed(QStringLiteral("u"), {QStringLiteral("murmelo")}), QString());
    EXPECT_EQ(container->mainContext().fetchCount<TranscriptionRecord>(), 0);
}

TEST_F(SeedDataTest, TheUserIdStaysOutOfTheLog)
{
    const QString output = seed(QStringLiteral("user-4f2a9c"), withFlag);
    // The message gives just the length: "user-4f2a9c" has 11 characters.
    EXPECT_TRUE(output.contains(QStringLiteral("[Seed] Using userId: present (11 characters)\n"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("4f2a9c")));
}

TEST_F(SeedDataTest, InsertsSevenSamplesOnce)
{
    // An empty user ID does not prevent seeding; it is reported as "none".
    EXPECT_EQ(seed(QString(), withFlag),
              QStringLiteral("[Seed] Inserting test data...\n[Seed] Using userId: none\n[Seed] ✅ Inserted 7 test records\n"));
    // The second call finds the seven records of the first and adds nothing.
    EXPECT_EQ(seed(QString(), withFlag), QStringLiteral("[Seed] Already seeded (7 records)\n"));

    // Reading through a new container shows that seeding saved the records and did not leave them
    // pending.
    auto container2 = DataContainer::create(base.path());
    FetchDescriptor d;
    d.sortBy = {{QStringLiteral("createdAt"), false}};
    auto records = container2->mainContext().fetch<TranscriptionRecord>(d);
    ASSERT_EQ(records.size(), 7u);
    // Ages in hours before the test clock's noon, newest first to match the sorting: the first
    // record is from 11:00 and the last is 168 hours, or seven days, old.
    const int ages[] = {1, 3, 24, 48, 72, 120, 168};
    for (int i = 0; i < 7; ++i) {
        const auto& r = records[size_t(i)];
        EXPECT_EQ(r->createdAt(), clock.wallNow().addSecs(-qint64(ages[i]) * 3600)) << i;
        // The session numbers follow the same order as the ages, from 001 for the newest to 007
        // for the oldest.
        EXPECT_EQ(r->sessionId(), QStringLiteral("session-e2e-00%1").arg(i + 1));
        EXPECT_EQ(r->sourceDevice(), QStringLiteral("MacMini-E2E"));
        EXPECT_EQ(r->sourceApp(), QStringLiteral("Murmelo"));
        EXPECT_EQ(r->userId(), QString());
        EXPECT_EQ(r->tagNamesData(), std::nullopt);
    }
    EXPECT_EQ(records[0]->title(), QStringLiteral("Напомни мне завтра"));
    EXPECT_TRUE(records[1]->isFavorite());
    // Three line breaks with none at the end make a text of four lines.
    EXPECT_EQ(records[3]->text().count(QLatin1Char('\n')), 3);
    EXPECT_FALSE(records[3]->text().endsWith(QLatin1Char('\n')));
    EXPECT_TRUE(records[4]->isMeetingMode());
    EXPECT_EQ(records[4]->speakerCount(), 3);
    // A sample whose audio still waits for transcription: it has a pending audio ID and two
    // retries, but no text, title or language yet.
    const auto& pending = records[5];
    EXPECT_EQ(pending->status(), QStringLiteral("pending_transcription"));
    EXPECT_EQ(pending->pendingAudioId(), QStringLiteral("pending-audio-e2e-001"));
    EXPECT_EQ(pending->retryCount(), 2);
    EXPECT_EQ(pending->text(), QString());
    EXPECT_EQ(pending->languageDetected(), std::nullopt);
    EXPECT_EQ(pending->title(), std::nullopt);
    EXPECT_FALSE(pending->metricsReported());
    EXPECT_FALSE(pending->hasAudioOnDisk());
    EXPECT_EQ(records[6]->title(), QStringLiteral("Deployment notes"));
}

// The record belongs to another user and has no session or app. The device name is what it has in
// common with the samples, and that is enough to stop seeding for a different user.
TEST_F(SeedDataTest, AnyExistingSampleOfAnyUserStopsSeeding)
{
    auto r = TranscriptionRecord::make(QStringLiteral("someone else"), QString(), QString(), std::nullopt, 0, 0, std::nullopt,
                                       std::nullopt, QStringLiteral("completed"), std::nullopt, QStringLiteral("MacMini-E2E"));
    container->mainContext().insert(r);
    container->mainContext().save();
    // The message counts the records found, here one, not the number a full seeding would insert.
    EXPECT_EQ(seed(QStringLiteral("me"), withFlag), QStringLiteral("[Seed] Already seeded (1 records)\n"));
    EXPECT_EQ(container->mainContext().fetchCount<TranscriptionRecord>(), 1);
}
