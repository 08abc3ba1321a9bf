// The history list as it scrolls: the cards it builds stand for the rows they are
// placed at, what is in view is built, and the pixels it moves instead of painting
// again are those a fresh paint gives.
#include "MainWindowTestSupport.h"

#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/TranscriptionCard.h"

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
