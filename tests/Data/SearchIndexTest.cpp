// The trigram index behind contains(): it answers exactly what reading every row
// answers, stays in step with inserts, edits, deletions and unsaved changes, and
// is rebuilt when the file's index is out of step; plus the key-only fetch.
#include "StoreFixture.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/PersistenceError.h"
#include "Data/Persistence/TextSearchFunction.h"

#include <QSignalSpy>

#include <sqlite3.h>

namespace {

// Builds a completed record in which just the text and title vary. No creation date is passed
// here, so a test that depends on date order sets one on the result.
std::shared_ptr<TranscriptionRecord> record(const QString& text, const std::optional<QString>& title = std::nullopt)
{
    auto r = TranscriptionRecord::make(QStringLiteral("u"), text, QStringLiteral("s"), std::nullopt, 0, 0, std::nullopt,
        std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
    r->setTitle(title);
    return r;
}

// Runs searches through the main context and reduces the records found to their texts, so whole
// result lists can be compared with one another.
class SearchIndexTest : public StoreFixture {
protected:
    QStringList texts(const Predicate& predicate, std::optional<int> limit = std::nullopt)
    {
        FetchDescriptor d;
        d.predicate = predicate;
        // False sorts descending, so the newest record comes first.
        d.sortBy = {{QStringLiteral("createdAt"), false}};
        d.fetchLimit = limit;
        QStringList out;
        for (const auto& r : context().fetch<TranscriptionRecord>(d))
            out << r->text();
        return out;
    }
    // Takes the row-by-row predicate as the reference and requires the indexed one to give the
    // same list. QStringList equality covers order as well as content. When another field is
    // searched, the lists still hold each record's text, which identifies the record because the
    // fixture's texts are all distinct.
    void expectIndexEqualsScan(const QString& needle, const QString& field = QStringLiteral("text"))
    {
        const QStringList indexed = texts(Predicate::contains(field, needle));
        const QStringList scanned = texts(Predicate::containsByScan(field, needle));
        EXPECT_EQ(indexed, scanned) << "needle: " << needle.toStdString();
        // With a limit the rows are walked in date order and checked against the index.
        EXPECT_EQ(texts(Predicate::contains(field, needle), 2), scanned.mid(0, 2)) << "needle: " << needle.toStdString();
    }
};

// Positions matter: the spot checks name entries 0, 1 and 3, and every third entry is given a
// title. Besides case variants in several scripts there are an empty text and a two-character one,
// both too short to contain a trigram.
const QStringList kFixture = {
    QStringLiteral("Hello World, the quick brown fox"),
    QStringLiteral("HELLO again"),
    QStringLiteral("café au lait"),
    QStringLiteral("cafe without accent"),
    QStringLiteral("Straße und STRASSE"),
    QStringLiteral("ΣΊΣΥΦΟΣ and σίσυφος, final ς"),
    QStringLiteral("Kelvin \u212A and long \u017Fign"),
    QStringLiteral("emoji 👍🏽 thumbs 🇩🇪 flag"),
    QStringLiteral("quotes \"inside\" the text and 50% of_it"),
    QStringLiteral("Встреча в пятницу, ОТЧЁТ готов"),
    QStringLiteral(""),
    QStringLiteral("ab"),
    QStringLiteral("   spaces   "),
};

} // namespace

TEST_F(SearchIndexTest, IndexedSearchGivesTheSameRecordsAsReadingEveryRow)
{
    for (int i = 0; i < kFixture.size(); ++i) {
        // Entries 0, 3, 6, 9 and 12 get a title and the other eight keep none, so the title
        // searches also run over rows where the field is unset.
        auto r = record(
            kFixture[i], i % 3 == 0 ? std::optional<QString>(QStringLiteral("Title world %1").arg(i)) : std::nullopt);
        // Dates one second apart leave no ties, so the order is fixed and a limit of 2 has one
        // right answer.
        r->setCreatedAt(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i));
        context().insert(r);
    }
    context().save();

    // Beyond case and accents, the list covers needles shorter than three characters, the empty
    // needle, the LIKE wildcards % and _, and strings that read as full-text query syntax, such as
    // a quoted OR, NEAR(a b) and text:. All of these have to be matched as plain characters.
    const QStringList needles = {
        QStringLiteral("hello"),
        QStringLiteral("WORLD"),
        QStringLiteral("café"),
        QStringLiteral("cafe"),
        QStringLiteral("CAFÉ AU"),
        QStringLiteral("straße"),
        QStringLiteral("STRASSE"),
        QStringLiteral("σίσυφος"),
        QStringLiteral("ΣΊΣΥΦΟΣ"),
        QStringLiteral("ς"),
        QStringLiteral("final σ"),
        QStringLiteral("kelvin k"),
        QStringLiteral("\u212A and"),
        QStringLiteral("long sign"),
        QStringLiteral("👍🏽"),
        QStringLiteral("🇩🇪 f"),
        QStringLiteral("\"inside\""),
        QStringLiteral("50%"),
        QStringLiteral("of_it"),
        QStringLiteral("отчёт"),
        QStringLiteral("ВСТРЕЧА В"),
        QStringLiteral("ab"),
        QStringLiteral("a"),
        QStringLiteral(""),
        QStringLiteral("   "),
        QStringLiteral("nothing holds this"),
        QStringLiteral("\" OR \""),
        QStringLiteral("x AND y"),
        QStringLiteral("*"),
        QStringLiteral("NEAR(a b)"),
        QStringLiteral("text:"),
    };
    for (const QString& needle : needles) {
        expectIndexEqualsScan(needle);
        expectIndexEqualsScan(needle, QStringLiteral("title"));
    }
    // Spot checks that the comparison itself is what the list promises.
    EXPECT_EQ(texts(Predicate::contains(QStringLiteral("text"), QStringLiteral("hello"))),
        (QStringList {kFixture[1], kFixture[0]}));
    // Case is ignored but accents are not: "cafe" finds entry 3 and leaves out "café au lait".
    EXPECT_EQ(texts(Predicate::contains(QStringLiteral("text"), QStringLiteral("cafe"))), QStringList {kFixture[3]});
    EXPECT_EQ(texts(Predicate::contains(QStringLiteral("text"), QStringLiteral("nothing holds this"))), QStringList {});
}

TEST_F(SearchIndexTest, IndexFollowsInsertsEditsDeletionsAndUnsavedChanges)
{
    auto a = record(QStringLiteral("alpha beta"));
    auto b = record(QStringLiteral("gamma delta"));
    context().insert(a);
    context().insert(b);
    context().save();
    // Each call fetches anew, so the same needle can give a different answer after every step
    // below.
    const auto find = [&](const QString& needle) { return texts(Predicate::contains(QStringLiteral("text"), needle)); };

    // The row saved above still holds "alpha beta" at this point, so the match has to come from
    // the changed object.
    a->setText(QStringLiteral("epsilon"));
    EXPECT_EQ(find(QStringLiteral("epsilon")), QStringList {QStringLiteral("epsilon")}) << "unsaved edit is searched";
    context().save();
    // Saving has to take the old text out of the index as well as put the new one in.
    EXPECT_TRUE(find(QStringLiteral("alpha")).isEmpty());
    EXPECT_EQ(find(QStringLiteral("EPSILON")), QStringList {QStringLiteral("epsilon")});

    context().remove(b);
    EXPECT_TRUE(find(QStringLiteral("gamma")).isEmpty()) << "unsaved deletion is left out";
    // Undoing the removal before any save makes the record findable again. It is then removed a
    // second time and saved, to check the deletion once it has reached the store.
    context().undoRemove(b);
    EXPECT_EQ(find(QStringLiteral("gamma")), QStringList {QStringLiteral("gamma delta")});
    context().remove(b);
    context().save();
    EXPECT_TRUE(find(QStringLiteral("gamma")).isEmpty());

    // This record is never saved, so the search has to find it among the context's pending
    // inserts.
    auto c = record(QStringLiteral("zeta eta"));
    context().insert(c);
    EXPECT_EQ(find(QStringLiteral("zeta")), QStringList {QStringLiteral("zeta eta")}) << "unsaved insert is searched";
}

TEST_F(SearchIndexTest, IndexOutOfStepWithTheTableIsRebuiltOnOpen)
{
    context().insert(record(QStringLiteral("first words")));
    context().save();
    // The container is closed before the outside write, so the next open is the first chance to
    // notice that the table has a row the index lacks.
    container.reset();
    // Another program wrote a row: our triggers belong to our connections only.
    rawSql(storePath(),
        {QStringLiteral("INSERT INTO ZTRANSCRIPTIONRECORD (ZTEXT, ZUSERID) VALUES ('second words', 'u')")});
    container = openStore();
    EXPECT_EQ(texts(Predicate::contains(QStringLiteral("text"), QStringLiteral("second"))),
        QStringList {QStringLiteral("second words")});
    // Both rows share "words", so a count of 2 shows that the rebuilt index covers the earlier row
    // as well as the new one.
    EXPECT_EQ(texts(Predicate::contains(QStringLiteral("text"), QStringLiteral("words"))).size(), 2);
}

TEST_F(SearchIndexTest, FoldingKeepsLengthAndMatchesTheComparison)
{
    // Every character folds to one of the same UTF-16 length: ß stays ß instead of becoming "ss",
    // ẞ becomes ß, final ς becomes σ, the Kelvin sign becomes k, and 𐐀 becomes 𐐨, a surrogate pair
    // before and after. Accents are kept.
    EXPECT_EQ(foldForSearchIndex(QStringLiteral("ÀbC ß ẞ Σς \u212A 𐐀")), QStringLiteral("àbc ß ß σσ k 𐐨"));
    EXPECT_TRUE(foldForSearchIndex(QString()).isNull() || foldForSearchIndex(QString()).isEmpty());
}

TEST_F(SearchIndexTest, RowsFetchKeysAndValuesAndObjectsResolveLazily)
{
    auto a = record(QStringLiteral("one"));
    a->setSourceApp(QStringLiteral("Editor"));
    context().insert(a);
    context().save();
    // Inserted after the save, so this record has no row in the store when the rows are fetched.
    auto pending = record(QStringLiteral("two"));
    context().insert(pending);

    FetchDescriptor d;
    // Ascending by text puts the saved "one" at index 0 and the pending "two" at index 1; the
    // checks below rely on that.
    d.sortBy = {{QStringLiteral("text"), true}};
    // The last argument names the fields to bring along, and values follows its order, so
    // values.at(0) is sourceApp.
    const auto rows = context().fetchRows(TranscriptionRecord::schemaMetadata(), d, {QStringLiteral("sourceApp")});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, a->persistentId());
    EXPECT_EQ(rows[0].values.at(0).toString(), QStringLiteral("Editor"));
    // An unsaved record has no store key yet. Its row carries key 0 and the object itself, and the
    // source app it never set arrives as an invalid value.
    EXPECT_EQ(rows[1].key, 0);
    EXPECT_EQ(rows[1].unsaved, pending);
    EXPECT_FALSE(rows[1].values.at(0).isValid());
    // While the object is alive, resolving its row gives back that same instance, not a second
    // copy.
    EXPECT_EQ(context().object(TranscriptionRecord::schemaMetadata(), rows[0]), a);
    EXPECT_EQ(context().object(TranscriptionRecord::schemaMetadata(), rows[1]), pending);

    // A row whose object was let go is built again from the store.
    const qint64 key = a->persistentId();
    a.reset();
    auto again
        = std::static_pointer_cast<TranscriptionRecord>(context().object(TranscriptionRecord::schemaMetadata(), key));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), QStringLiteral("one"));
    // A key with no row behind it resolves to null.
    EXPECT_EQ(context().object(TranscriptionRecord::schemaMetadata(), 9999), nullptr);
}

// The comparison itself, on a connection of its own: it answers what
// QString::contains ignoring case answers, for needles in and out of ASCII, texts
// the fast paths take and texts they leave to the full comparison, and bytes that
// are not UTF-8.
TEST(TextSearchFunctionTest, AnswersAsQStringContainsIgnoringCase)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The function belongs to one connection and must be registered before the statement is
    // prepared, since SQLite refuses to prepare a call to a function it doesn't know.
    ASSERT_TRUE(registerTextSearchFunction(db));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT murmelo_contains(?1, ?2)", -1, &statement, nullptr), SQLITE_OK);
    const auto contains = [&](const QByteArray& hay, const QString& needle) {
        // SQLite rejects new bindings on a statement that has been stepped and not reset.
        // SQLITE_TRANSIENT makes it copy the bytes, because the bindings outlast the local needle
        // buffer.
        sqlite3_reset(statement);
        sqlite3_bind_blob(statement, 1, hay.constData(), int(hay.size()), SQLITE_TRANSIENT);
        const QByteArray n = needle.toUtf8();
        sqlite3_bind_text(statement, 2, n.constData(), int(n.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        return sqlite3_column_int(statement, 0) == 1;
    };

    const QStringList texts = {
        QStringLiteral("Отчёт готов, ОТЧЁТ принят"),
        QStringLiteral("отчёт"),
        QStringLiteral("plain ascii words only"),
        QStringLiteral("Straße STRASSE ẞ"),
        QStringLiteral("ΣΊΣΥΦΟΣ σίσυφος ς"),
        QStringLiteral("Kelvin \u212A long \u017Fign µ"),
        QStringLiteral("Deseret 𐐀𐐁 and 𐐨"),
        QStringLiteral("emoji 👍🏽 and Ⱥ Ⱦ"),
        QStringLiteral("\uFEFFbom first"),
    };
    // Some case pairs differ in UTF-8 length: Ⱥ takes two bytes and ⱥ three, the Kelvin sign three
    // and k one. A match therefore can't assume that needle and found text are equally long in
    // bytes.
    const QStringList needles = {
        QStringLiteral("отчёт"), QStringLiteral("ОТЧЁТ"), QStringLiteral("ОтЧ"), QStringLiteral("от"),
        QStringLiteral("ё"), QStringLiteral("ascii"), QStringLiteral("ÀSCII"), QStringLiteral("straße"),
        QStringLiteral("ß"), QStringLiteral("ẞ"), QStringLiteral("σίσυφος"), QStringLiteral("ΣΊΣ"), QStringLiteral("ς"),
        QStringLiteral("Σ"), QStringLiteral("kelvin k"), QStringLiteral("\u212A"), QStringLiteral("long s"),
        QStringLiteral("Μ"), QStringLiteral("µ"), QStringLiteral("𐐨𐐩"), QStringLiteral("𐐀"), QStringLiteral("👍🏽"),
        QStringLiteral("ⱥ"), QStringLiteral("ⱦ"), QStringLiteral("\uFEFFbom"), QStringLiteral("nowhere ж"),
    };
    // The expected answer is computed by QString for each of the 234 pairs, so texts and needles
    // can be added without a table of results.
    for (const QString& text : texts) {
        for (const QString& needle : needles) {
            EXPECT_EQ(contains(text.toUtf8(), needle), text.contains(needle, Qt::CaseInsensitive))
                << "text: " << text.toStdString() << " needle: " << needle.toStdString();
        }
    }
    // Bytes that are not UTF-8 compare as QString::fromUtf8 decodes them.
    const QByteArray broken = QByteArray("\xD0\x9E\xD0") + QByteArray("\xA2\xD0 Отчёт \xFF\xC0\xAF end");
    // The bytes decode as О and Т, a lead byte cut short by a space, a valid "Отчёт", then FF and
    // C0 AF. C0 AF is an overlong encoding of "/", which must not be found as a slash, while
    // U+FFFD must match the replacement characters.
    for (const QString& needle : {QStringLiteral("отчёт"), QStringLiteral("END"), QStringLiteral("\uFFFD"),
             QStringLiteral("о"), QStringLiteral("/")}) {
        EXPECT_EQ(contains(broken, needle), QString::fromUtf8(broken).contains(needle, Qt::CaseInsensitive))
            << "needle: " << needle.toStdString();
    }
    // The statement goes first, as sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}
