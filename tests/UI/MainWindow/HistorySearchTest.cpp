// The page's search reads the store off the GUI thread: a keystroke leaves the
// list as it is until its rows arrive, and a read that a newer keystroke or a
// reload has overtaken never lands.
#include "MainWindowTestSupport.h"

#include "Features/History/HistoryListReader.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/MainWindow/HistoryView.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

class HistorySearchTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        add(QStringLiteral("budget meeting"), now().addSecs(-60));
        add(QStringLiteral("budget review"), now().addSecs(-120));
        add(QStringLiteral("holiday plan"), now().addSecs(-180));
        context().save();
        open();
        history = window->historyView();
    }
    // Runs the event loop until the reader has nothing queued or running and
    // what it answered has been delivered; false after two seconds.
    bool readerDone()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 2000) {
            HistoryListReader* reader = store->listReader();
            const bool idle = !reader || reader->isIdle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (idle)
                return true;
        }
        return false;
    }

    // The store's main connection (the worker reads on connections of its own).
    QSqlDatabase mainConnection() const
    {
        for (const QString& name : QSqlDatabase::connectionNames()) {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (name.startsWith(QLatin1String("murmelo-store-")) && db.databaseName() == store->context().storePath())
                return db;
        }
        return {};
    }

    HistoryView* history = nullptr;
};

TEST_F(HistorySearchTest, KeystrokesKeepTheListUntilTheNewestRowsArrive)
{
    ASSERT_EQ(history->recordCount(), 3);
    click(find(QStringLiteral("history.searchButton")));
    ASSERT_TRUE(history->isSearchExpanded());

    // Each keystroke asks; none reads on this thread, so the three rows stay.
    QTest::keyClicks(history->searchField(), QStringLiteral("budget"));
    EXPECT_TRUE(history->isSearchPending());
    EXPECT_EQ(history->recordCount(), 3);
    ASSERT_TRUE(readerDone());
    EXPECT_FALSE(history->isSearchPending());
    EXPECT_EQ(history->recordCount(), 2);
    ASSERT_TRUE(store->listReader()) << "the saved store is read on the worker";
    EXPECT_LE(store->listReader()->completedReads(), 6);

    // A search overtaken by a reload (the field closed) never lands.
    QTest::keyClicks(history->searchField(), QStringLiteral(" review"));
    history->setSearchExpanded(false);
    EXPECT_EQ(history->recordCount(), 3);
    ASSERT_TRUE(readerDone());
    EXPECT_EQ(history->recordCount(), 3);
    EXPECT_FALSE(history->isSearchPending());
}

// A search that finds nothing says so once, and an empty history without a
// search still greets with its title and what will appear there.
TEST_F(HistorySearchTest, AnEmptySearchSaysSoOnce)
{
    const auto shownTexts = [this] {
        QStringList texts;
        for (const DSText* text : history->emptyState()->findChildren<DSText*>()) {
            if (text->isVisibleTo(history->emptyState()) && !text->text().isEmpty())
                texts << text->text();
        }
        texts.sort();
        return texts;
    };
    history->setSearchText(QStringLiteral("no such words"));
    ASSERT_TRUE(readerDone());
    ASSERT_TRUE(history->emptyState()->isVisible());
    EXPECT_EQ(shownTexts(), QStringList {LocalizationManager::shared().t(QStringLiteral("history.noSearchResults"))});
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        settle();
        EXPECT_TRUE(window->grab().toImage().save(
            galleryFolder() + (dark ? QStringLiteral("/history-search-empty-dark.png")
                                    : QStringLiteral("/history-search-empty-light.png"))));
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);

    history->setSearchText(QString());
    ASSERT_TRUE(readerDone());
    for (const auto& record : context().fetch<TranscriptionRecord>())
        context().remove(record);
    context().save();
    settle();
    ASSERT_TRUE(history->emptyState()->isVisible());
    QStringList greeting {LocalizationManager::shared().t(QStringLiteral("history.empty.title")),
        LocalizationManager::shared().t(QStringLiteral("history.empty.description"))};
    greeting.sort();
    EXPECT_EQ(shownTexts(), greeting);
}

TEST_F(HistorySearchTest, UnsavedRecordsAreFoundThroughTheMainConnection)
{
    add(QStringLiteral("budget draft"), now());
    settle();
    ASSERT_EQ(history->recordCount(), 4);
    history->setSearchText(QStringLiteral("draft"));
    // Read at once, but still shown on a later turn like any other answer.
    EXPECT_EQ(history->recordCount(), 4);
    ASSERT_TRUE(readerDone());
    EXPECT_EQ(history->recordCount(), 1);
}

// A read that fails on the main connection (where the list is read while the
// context holds unsaved changes, and on every reload) leaves the rows on screen,
// as a failed read on the worker does, rather than an empty history, and says
// that they may be out of date. The tag and application lists keep no failure.
TEST_F(HistorySearchTest, AFailedReadOnTheMainConnectionKeepsTheRowsAndSaysSo)
{
    auto tagged = add(QStringLiteral("budget draft"), now());
    tagged->setTagNames({QStringLiteral("work")});
    tagged->setSourceApp(QStringLiteral("org.gnome.TextEditor"));
    settle();
    EXPECT_FALSE(history->readFailureNotice()->isVisible());
    ASSERT_EQ(history->recordCount(), 4);
    QSqlDatabase db = mainConnection();
    ASSERT_TRUE(db.isOpen());
    // A table of the same name in the connection's own temporary schema hides
    // the records' table from every read on it.
    struct Hidden {
        QSqlDatabase db;
        ~Hidden() { QSqlQuery(db).exec(QStringLiteral("DROP TABLE IF EXISTS temp.ZTRANSCRIPTIONRECORD")); }
    } hidden {db};
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("CREATE TEMP TABLE ZTRANSCRIPTIONRECORD (Z_PK INTEGER)")));

    history->setSearchText(QStringLiteral("draft"));
    ASSERT_TRUE(readerDone());
    EXPECT_FALSE(history->isSearchPending());
    EXPECT_EQ(history->recordCount(), 4);
    EXPECT_TRUE(history->readFailureNotice()->isVisible()) << "the search's rows did not arrive";
    history->reload();
    settle();
    EXPECT_EQ(history->recordCount(), 4);
    EXPECT_FALSE(history->emptyState()->isVisible());
    EXPECT_TRUE(history->readFailureNotice()->isVisible());
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        settle();
        EXPECT_TRUE(window->grab().toImage().save(galleryFolder()
            + (dark ? QStringLiteral("/history-read-failed-dark.png")
                    : QStringLiteral("/history-read-failed-light.png"))));
    }
    store->dropCaches();
    EXPECT_TRUE(store->tagCounts().isEmpty());
    EXPECT_TRUE(store->uniqueApps().isEmpty());

    // Readable again, the next read shows what the search finds.
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("DROP TABLE temp.ZTRANSCRIPTIONRECORD")));
    history->reload();
    settle();
    EXPECT_EQ(history->recordCount(), 1);
    EXPECT_FALSE(history->readFailureNotice()->isVisible());
    EXPECT_EQ(store->tagCounts(), (QList<HistoryFilter::TagCount> {{QStringLiteral("work"), 1}}));
    EXPECT_EQ(store->uniqueApps(), QStringList {QStringLiteral("org.gnome.TextEditor")});
}

} // namespace
