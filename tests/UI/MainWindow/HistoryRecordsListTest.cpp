// The history list as it scrolls: the cards it builds stand for the rows they are
// placed at, what is in view is built, and the pixels it moves instead of painting
// again are those a fresh paint gives.
#include "MainWindowTestSupport.h"

#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QClipboard>
#include <QScreen>
#include <QScrollBar>

class HistoryRecordsListTest : public MainWindowFixture {
protected:
    // Records of one to four lines over several days (date headers between them).
    void addRecords(int count)
    {
        for (int i = 0; i < count; ++i) {
            QString text = QStringLiteral("record %1").arg(i);
            for (int w = 0; w < (i % 4) * 30; ++w)
                text += QStringLiteral(" word");
            add(text, now().addSecs(-qint64(i) * 5 * 3600));
        }
        context().save();
    }

    // Lets the list build the cards within reach that it builds between frames.
    void buildAhead()
    {
        HistoryRecordsList* list = window->historyView()->recordsList();
        for (int turn = 0; turn < 100; ++turn) {
            const auto before = list->builtCards().size();
            settle();
            if (list->builtCards().size() == before)
                return;
        }
    }

    // Every built card shows the record of its own row, in the list's order, and the
    // cards cover the view. Once the cards within reach are all built
    // (`complete`), none is skipped between them.
    void expectCardsMatchRows(const QString& where, bool complete = true)
    {
        HistoryRecordsList* list = window->historyView()->recordsList();
        const auto& items = list->items();
        const QList<TranscriptionCard*> cards = list->builtCards();
        ASSERT_FALSE(cards.isEmpty()) << where.toStdString();
        std::vector<size_t> indices;
        for (TranscriptionCard* card : cards) {
            std::optional<size_t> found;
            for (size_t i = 0; i < items.size(); ++i) {
                if (!items[i].isHeader && store->record(items[i].row) == card->record())
                    found = i;
            }
            ASSERT_TRUE(found) << where.toStdString() << ": a card shows a record of no row";
            indices.push_back(*found);
        }
        for (size_t k = 1; k < indices.size(); ++k) {
            ASSERT_GT(indices[k], indices[k - 1]) << where.toStdString();
            for (size_t i = indices[k - 1] + 1; complete && i < indices[k]; ++i)
                EXPECT_TRUE(items[i].isHeader) << where.toStdString() << ": row " << i << " has no card";
            const QRect above = cards[int(k) - 1]->geometry();
            const QRect below = cards[int(k)]->geometry();
            if (indices[k] == indices[k - 1] + 1)
                EXPECT_EQ(below.top(), above.bottom() + 1 + 2 * HistoryRecordsList::kCardVerticalPadding)
                    << where.toStdString();
            else
                EXPECT_GT(below.top(), above.bottom()) << where.toStdString();
        }
        const QScrollBar* bar = list->verticalScrollBar();
        EXPECT_TRUE(cards.front()->geometry().top() <= HistoryRecordsList::kTopPadding || bar->value() == 0)
            << where.toStdString();
        EXPECT_TRUE(cards.back()->geometry().bottom() >= list->viewport()->height() || bar->value() == bar->maximum())
            << where.toStdString();
    }

    // The window's pixels as shown (moved by scrolling) against a fresh paint.
    void expectShownEqualsFresh(const QString& where)
    {
        HistoryRecordsList* list = window->historyView()->recordsList();
        const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
        const QImage fresh = window->grab().toImage();
        const QRect area(list->viewport()->mapTo(window.get(), QPoint(0, 0)), list->viewport()->size());
        const qreal dpr = fresh.devicePixelRatio();
        const QRect pixels(area.topLeft() * dpr, area.size() * dpr);
        const QImage a = shown.copy(pixels).convertToFormat(QImage::Format_RGB32);
        const QImage b = fresh.copy(pixels).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(a.size(), b.size()) << where.toStdString();
        int differing = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x)
                differing += a.pixel(x, y) != b.pixel(x, y);
        }
        EXPECT_EQ(differing, 0) << where.toStdString();
    }
};

TEST_F(HistoryRecordsListTest, ScrollingBuildsTheCardsOfTheirOwnRowsAndShowsFreshPixels)
{
    addRecords(90);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 4 * list->viewport()->height());
    expectCardsMatchRows(QStringLiteral("top"));

    // Wheel-sized steps down and up, a jump far down and one back near the top.
    struct Step {
        int by;
        int times;
    };
    const std::vector<Step> steps = {{120, 25}, {-120, 10}, {3000, 1}, {-2600, 1}, {37, 9}};
    int n = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < step.times; ++i) {
            // The frame of the step itself: what is in view is built.
            bar->setValue(bar->value() + step.by);
            QCoreApplication::processEvents();
            const QString where = QStringLiteral("step %1 at %2").arg(++n).arg(bar->value());
            expectCardsMatchRows(where, false);
            if (i % 3 == 0 || step.times == 1) {
                expectShownEqualsFresh(where);
                // Cards built later above the view do not move what is in view.
                const int middle = list->viewport()->height() / 2;
                std::shared_ptr<TranscriptionRecord> shown;
                int shownTop = 0;
                for (auto* card : list->builtCards()) {
                    if (card->geometry().top() <= middle && card->geometry().bottom() >= middle) {
                        shown = card->record();
                        shownTop = card->geometry().top();
                    }
                }
                buildAhead();
                for (auto* card : list->builtCards()) {
                    if (shown && card->record() == shown)
                        EXPECT_EQ(card->geometry().top(), shownTop) << where.toStdString();
                }
                expectCardsMatchRows(where + QStringLiteral(", all within reach built"));
                expectShownEqualsFresh(where + QStringLiteral(", all within reach built"));
            }
        }
    }

    // A new record at the top while scrolled: the rows shift and the cards follow.
    add(QStringLiteral("newest"), now().addSecs(60));
    context().save();
    settle();
    expectCardsMatchRows(QStringLiteral("after an insert"));
    expectShownEqualsFresh(QStringLiteral("after an insert"));
    bar->setValue(0);
    settle();
    ASSERT_FALSE(list->builtCards().isEmpty());
    EXPECT_EQ(list->builtCards().front()->record()->text(), QStringLiteral("newest"));
    expectShownEqualsFresh(QStringLiteral("back at the top"));
}

// A click on a button of a card that the view cuts (at its top or bottom edge)
// does what the button does: the press gives the button focus, and that focus
// does not scroll the card away from under the pointer before the release.
TEST_F(HistoryRecordsListTest, AClickOnAButtonOfACardAtTheListsEdgeDoesItsAction)
{
    addRecords(30);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    QScrollBar* bar = list->verticalScrollBar();
    QWindow* shown = window->windowHandle();
    ASSERT_TRUE(shown);
    const int viewHeight = list->viewport()->height();
    const auto cardOf = [list](const QString& prefix) -> TranscriptionCard* {
        for (TranscriptionCard* card : list->builtCards()) {
            if (card->record()->text().startsWith(prefix))
                return card;
        }
        return nullptr;
    };

    struct Case {
        const char* name;
        const char* record; // the start of its text
        bool atBottom; // the card is cut by the view's bottom edge, else by its top
        const char* button;
        std::function<bool(const TranscriptionRecord&)> done;
    };
    const std::vector<Case> cases {
        {"the star of a card cut at the bottom", "record 3 ", true, "history.card.star",
            [](const TranscriptionRecord& record) { return record.isFavorite(); }},
        {"copy on a card cut at the top", "record 7 ", false, "history.card.copy",
            [](const TranscriptionRecord& record) { return QGuiApplication::clipboard()->text() == record.text(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QGuiApplication::clipboard()->clear();
        // The card in view, then 40 points of it past the edge.
        const QString prefix = QString::fromLatin1(c.record);
        bar->setValue(0);
        settle();
        for (int i = 0; i < 20 && !cardOf(prefix); ++i) {
            bar->setValue(bar->value() + viewHeight / 2);
            settle();
        }
        TranscriptionCard* card = cardOf(prefix);
        ASSERT_TRUE(card);
        // Cards built on the way may change the heights above: move until it sits so.
        for (int i = 0; i < 5 && card; ++i) {
            const int by = c.atBottom ? card->geometry().bottom() + 1 - (viewHeight + 40) : card->y() + 40;
            if (by == 0)
                break;
            bar->setValue(bar->value() + by);
            settle();
            card = cardOf(prefix);
        }
        ASSERT_TRUE(card);
        const QRect inView = card->geometry();
        if (c.atBottom)
            ASSERT_GT(inView.bottom(), viewHeight) << "the card is cut by the bottom edge";
        else
            ASSERT_LT(inView.top(), 0) << "the card is cut by the top edge";
        auto* button = card->findChild<QWidget*>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button);
        const QRect buttonInView(button->mapTo(list->viewport(), QPoint(0, 0)), button->size());
        ASSERT_TRUE(list->viewport()->rect().contains(buttonInView)) << "the button itself is in view";
        const int scrolled = bar->value();
        const std::shared_ptr<TranscriptionRecord> record = card->record();

        // As the window system delivers them: the pointer comes over the button, then press and release.
        const QPoint at = button->mapTo(window.get(), button->rect().center());
        QTest::mouseMove(shown, at);
        settle();
        ASSERT_TRUE(card->showsActions());
        QTest::mousePress(shown, Qt::LeftButton, {}, at);
        settle();
        EXPECT_EQ(bar->value(), scrolled) << "the press moved the list";
        QTest::mouseRelease(shown, Qt::LeftButton, {}, at);
        settle();
        EXPECT_TRUE(c.done(*record));
        EXPECT_FALSE(window->selectedRecord()) << "the click went to the card, not its button";
        QTest::mouseMove(shown, QPoint(2, 2));
        settle();
    }
}
