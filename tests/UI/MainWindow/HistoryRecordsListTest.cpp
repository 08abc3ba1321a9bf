// The history list as it scrolls: the cards it builds stand for the rows they are
// placed at, what is in view is built, and the pixels it moves instead of painting
// again are those a fresh paint gives.
#include "MainWindowTestSupport.h"

#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QClipboard>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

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
                    if (shown && card->record() == shown) {
                        EXPECT_EQ(card->geometry().top(), shownTop) << where.toStdString();
                    }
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

// A click on a card's star changes that record alone: the card stays where it
// is under the pointer (the same card, at the same place in the view), and so
// do the cards around it.
TEST_F(HistoryRecordsListTest, AStarClickedLeavesTheCardUnderThePointerWhereItIs)
{
    addRecords(30);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    QScrollBar* bar = list->verticalScrollBar();
    QWindow* shown = window->windowHandle();
    ASSERT_TRUE(shown);
    // Scrolled into the list, with every card within reach built and measured.
    bar->setValue(bar->maximum() / 2);
    buildAhead();
    const int middle = list->viewport()->height() / 2;
    TranscriptionCard* card = nullptr;
    for (TranscriptionCard* c : list->builtCards()) {
        if (c->geometry().top() <= middle && c->geometry().bottom() >= middle)
            card = c;
    }
    ASSERT_TRUE(card);
    auto* star = card->findChild<QWidget*>(QStringLiteral("history.card.star"));
    ASSERT_TRUE(star);
    const std::shared_ptr<TranscriptionRecord> record = card->record();
    ASSERT_FALSE(record->isFavorite());
    std::vector<std::pair<std::shared_ptr<TranscriptionRecord>, QRect>> before;
    for (TranscriptionCard* c : list->builtCards())
        before.emplace_back(c->record(), c->geometry());

    const QPoint at = star->mapTo(window.get(), star->rect().center());
    QTest::mouseMove(shown, at);
    settle();
    QTest::mousePress(shown, Qt::LeftButton, {}, at);
    QTest::mouseRelease(shown, Qt::LeftButton, {}, at);
    settle();
    ASSERT_TRUE(record->isFavorite());
    QWidget* under = window->childAt(window->mapFromGlobal(shown->mapToGlobal(at)));
    EXPECT_TRUE(under && card->isAncestorOf(under) && under->objectName() == QLatin1String("history.card.star"))
        << "the star is still under the pointer";
    for (const auto& [r, geometry] : before) {
        TranscriptionCard* now = nullptr;
        for (TranscriptionCard* c : list->builtCards()) {
            if (c->record() == r)
                now = c;
        }
        ASSERT_TRUE(now) << r->text().left(12).toStdString();
        EXPECT_EQ(now->geometry(), geometry) << r->text().left(12).toStdString();
        if (r == record) {
            EXPECT_EQ(now, card) << "the card itself stays";
        }
    }
    QTest::mouseMove(shown, QPoint(2, 2));
    settle();
}

// Copy, the star and Delete pressed from the keyboard: the keys stay on the
// control that acted (after Delete, on the card that takes the deleted one's
// place), and the next Tab goes on to the next control of that card.
TEST_F(HistoryRecordsListTest, ACardsButtonsKeepTheKeysAfterTheyAct)
{
    addRecords(6);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    const auto cardOf = [list](const std::shared_ptr<TranscriptionRecord>& record) -> TranscriptionCard* {
        for (TranscriptionCard* card : list->builtCards()) {
            if (card->record() == record)
                return card;
        }
        return nullptr;
    };
    const auto focus = [] { return QApplication::focusWidget(); };
    const auto press = [&](Qt::Key key) {
        ASSERT_TRUE(focus()) << "nothing has the keys";
        QTest::keyClick(focus(), key);
        settle();
    };
    const auto inCard = [&](const std::shared_ptr<TranscriptionRecord>& record, const char* name) {
        TranscriptionCard* card = cardOf(record);
        QWidget* f = focus();
        return card && f && (card == f || card->isAncestorOf(f)) && f->objectName() == QLatin1String(name);
    };
    const auto describe = [&] {
        QWidget* f = focus();
        return f ? f->objectName().toStdString() + " (" + f->metaObject()->className() + ")" : std::string("nothing");
    };

    struct Case {
        const char* button;
        const char* focusAfter; // in the acting card, or (Delete) in the card that takes its place
        const char* nextTab;
    };
    const std::vector<Case> cases {
        {"history.card.copy", "history.card.copy", "history.card.delete"},
        {"history.card.star", "history.card.star", "history.card.copy"},
        {"history.card.delete", "", "history.card.star"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        TranscriptionCard* card = list->builtCards().value(1);
        ASSERT_TRUE(card);
        const std::shared_ptr<TranscriptionRecord> record = card->record();
        const std::shared_ptr<TranscriptionRecord> next = list->builtCards().value(2)->record();
        // From the card, Tab by Tab to the button.
        card->setFocus(Qt::TabFocusReason);
        settle();
        for (int i = 0; i < 6 && !inCard(record, c.button); ++i)
            press(Qt::Key_Tab);
        ASSERT_TRUE(inCard(record, c.button)) << describe();
        press(Qt::Key_Space);
        if (QString::fromLatin1(c.button) == QLatin1String("history.card.delete")) {
            QMessageBox* box = window->historyView()->openDialog();
            ASSERT_TRUE(box);
            auto* confirm = box->findChild<QAbstractButton*>(QStringLiteral("delete"));
            ASSERT_TRUE(confirm);
            confirm->click();
            settle();
            QApplication::setActiveWindow(window.get());
            settle();
            ASSERT_FALSE(cardOf(record)) << "the record is gone";
            EXPECT_TRUE(cardOf(next) && focus() == cardOf(next)) << describe();
            press(Qt::Key_Tab);
            EXPECT_TRUE(inCard(next, c.nextTab)) << describe();
            continue;
        }
        EXPECT_TRUE(inCard(record, c.focusAfter)) << describe();
        if (c.button == std::string("history.card.copy")) {
            // The copied look with the ring still on Copy, for a person to look at.
            for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
                Appearance::shared().setApplicationAppearance(appearance);
                settle();
                const QString path = QStringLiteral("%1/history-list-copied-by-key-%2.png")
                                         .arg(galleryFolder(),
                                             Appearance::isDark(appearance) ? QStringLiteral("dark")
                                                                            : QStringLiteral("light"));
                EXPECT_TRUE(window->grab().toImage().save(path)) << path.toStdString();
            }
            Appearance::shared().setApplicationAppearance(std::nullopt);
            settle();
            EXPECT_TRUE(inCard(record, c.focusAfter)) << "a new appearance keeps the keys: " << describe();
        }
        press(Qt::Key_Tab);
        EXPECT_TRUE(inCard(record, c.nextTab)) << describe();
    }
}

// Only one card shows its hover-only buttons at a time: those the keyboard
// focus showed go with its ring when a click elsewhere takes the ring away.
TEST_F(HistoryRecordsListTest, AClickElsewhereTakesAwayTheButtonsTheKeyboardShowed)
{
    addRecords(6);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    QWindow* shown = window->windowHandle();
    TranscriptionCard* first = list->builtCards().value(0);
    TranscriptionCard* second = list->builtCards().value(1);
    ASSERT_TRUE(first && second);
    first->setFocus(Qt::TabFocusReason);
    settle();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    ASSERT_TRUE(first->isAncestorOf(QApplication::focusWidget()));
    ASSERT_TRUE(first->showsActions());

    // A press and release on the page's title, which takes no focus.
    auto* title = window->historyView()->findChild<QWidget*>(QStringLiteral("history.title"));
    ASSERT_TRUE(title);
    const QPoint onTitle = title->mapTo(window.get(), title->rect().center());
    QTest::mouseMove(shown, onTitle);
    QTest::mousePress(shown, Qt::LeftButton, {}, onTitle);
    QTest::mouseRelease(shown, Qt::LeftButton, {}, onTitle);
    settle();
    ASSERT_TRUE(first->isAncestorOf(QApplication::focusWidget())) << "the focus stays where it was";
    EXPECT_FALSE(DSKeyboardFocus::indicatedWidget());
    EXPECT_FALSE(first->showsActions());
    EXPECT_EQ(first->findChild<CardActionButton*>(QStringLiteral("history.card.copy"))->opacity(), 0);

    // The pointer over the second card shows its buttons, and only them.
    const QPoint onSecond = second->mapTo(window.get(), second->rect().center());
    QTest::mouseMove(shown, onSecond);
    settle();
    EXPECT_TRUE(second->showsActions());
    EXPECT_FALSE(first->showsActions());
    QTest::mouseMove(shown, QPoint(2, 2));
    settle();
}

// A search result that the results' edge cuts: the pointer over it highlights
// it without scrolling the results from under the pointer, and a click opens
// that record.
TEST_F(HistoryRecordsListTest, APointerOverASearchResultAtTheEdgeLeavesTheResultsWhereTheyAre)
{
    addRecords(20);
    open();
    QWindow* shown = window->windowHandle();
    window->showGlobalSearch();
    settle();
    GlobalSearchOverlay* overlay = window->globalSearch();
    ASSERT_TRUE(overlay);
    QTest::keyClicks(overlay->field(), QStringLiteral("record"));
    settle();
    auto* area = overlay->findChild<QScrollArea*>();
    ASSERT_TRUE(area);
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "more results than the area shows";
    const int viewHeight = area->viewport()->height();
    QWidget* cut = nullptr;
    for (QWidget* row : overlay->rows()) {
        const QRect r(row->mapTo(area->viewport(), QPoint(0, 0)), row->size());
        if (r.top() < viewHeight - 4 && r.bottom() >= viewHeight)
            cut = row;
    }
    ASSERT_TRUE(cut) << "a result cut by the bottom edge";
    const int top = cut->mapTo(area->viewport(), QPoint(0, 0)).y();
    const QPoint at = cut->mapTo(window.get(), QPoint(cut->width() / 2, (viewHeight - top) / 2));
    const int scrolled = bar->value();
    QTest::mouseMove(shown, at);
    settle();
    EXPECT_EQ(bar->value(), scrolled) << "the hover moved the results";
    const std::shared_ptr<TranscriptionRecord> hovered = overlay->search().currentSelection().record;
    ASSERT_TRUE(hovered);
    QTest::mousePress(shown, Qt::LeftButton, {}, at);
    QTest::mouseRelease(shown, Qt::LeftButton, {}, at);
    settle();
    EXPECT_EQ(window->selectedRecord(), hovered) << "the click opened the result under the pointer";
    QTest::mouseMove(shown, QPoint(2, 2));
    settle();
}

// A record whose text grows keeps its card, which grows in place: the cards
// below move down with it and none runs into another.
TEST_F(HistoryRecordsListTest, ACardWhoseRecordGrowsPushesTheCardsBelowIt)
{
    addRecords(8);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    TranscriptionCard* card = list->builtCards().value(0);
    ASSERT_TRUE(card);
    ASSERT_EQ(card->record()->text(), QStringLiteral("record 0"));
    const int height = card->height();
    QString longer = QStringLiteral("record 0");
    for (int w = 0; w < 80; ++w)
        longer += QStringLiteral(" word");
    card->record()->setText(longer);
    context().save();
    settle();
    ASSERT_EQ(list->builtCards().value(0), card) << "the same card";
    EXPECT_GT(card->height(), height);
    expectCardsMatchRows(QStringLiteral("after the first record grew"));
}

// A card whose Copy holds the keys, wheeled far out of the range the list
// keeps built: the card goes, the keys go to the list (nothing else), and the
// next Tab goes on from there, to the first card in view.
TEST_F(HistoryRecordsListTest, ACardWheeledAwayWithTheKeysHandsThemToTheList)
{
    addRecords(60);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    TranscriptionCard* card = list->builtCards().value(1);
    ASSERT_TRUE(card);
    const std::shared_ptr<TranscriptionRecord> record = card->record();
    card->setFocus(Qt::TabFocusReason);
    settle();
    for (int i = 0; i < 6 && QApplication::focusWidget()->objectName() != QLatin1String("history.card.copy"); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
    }
    QPointer<QWidget> copy = QApplication::focusWidget();
    ASSERT_TRUE(copy && card->isAncestorOf(copy) && copy->objectName() == QLatin1String("history.card.copy"));
    ASSERT_EQ(DSKeyboardFocus::indicatedWidget(), copy.data()) << "the ring is on Copy";

    // Thirty notches down with the pointer over the list.
    const QPointF at(list->viewport()->width() / 2.0, list->viewport()->height() / 2.0);
    for (int notch = 0; notch < 30; ++notch) {
        QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(list->viewport(), &wheel);
        settle();
    }
    ASSERT_FALSE(copy) << "the card left the built range";
    for (TranscriptionCard* built : list->builtCards())
        ASSERT_NE(built->record(), record);
    EXPECT_EQ(QApplication::focusWidget(), list) << "the keys are on the list";

    const int scroll = list->verticalScrollBar()->value();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    TranscriptionCard* next = nullptr;
    for (TranscriptionCard* built : list->builtCards()) {
        if (built == QApplication::focusWidget())
            next = built;
    }
    ASSERT_TRUE(next) << "Tab goes on to a card";
    EXPECT_EQ(list->verticalScrollBar()->value(), scroll) << "the list stays where it is";
    const QRect shown(next->mapTo(list->viewport(), QPoint(0, 0)), next->size());
    EXPECT_TRUE(list->viewport()->rect().intersects(shown));
    // It is the first card in view: none above it starts below the pinned header (under 60 px high).
    for (TranscriptionCard* built : list->builtCards()) {
        if (built == next)
            break;
        EXPECT_LT(built->geometry().top(), 60);
    }
}

// After a scroll down and back, Tab still walks the controls above the list,
// the list, then every card top to bottom (each card followed by its own
// controls), building the cards as it goes; Shift+Tab goes back card by card.
TEST_F(HistoryRecordsListTest, TabWalksEveryCardInReadingOrderWhateverTheListDidBefore)
{
    addRecords(40);
    open();
    HistoryRecordsList* list = window->historyView()->recordsList();
    QScrollBar* bar = list->verticalScrollBar();
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + 120);
        settle();
    }
    while (bar->value() > 0) {
        bar->setValue(bar->value() - 120);
        settle();
    }
    buildAhead();

    std::vector<std::shared_ptr<TranscriptionRecord>> expected;
    for (const auto& item : list->items()) {
        if (!item.isHeader)
            expected.push_back(store->record(item.row));
    }
    ASSERT_EQ(expected.size(), 40u);
    const auto cardHolding = [list](QWidget* focus) -> TranscriptionCard* {
        for (TranscriptionCard* card : list->builtCards()) {
            if (focus && (card == focus || card->isAncestorOf(focus)))
                return card;
        }
        return nullptr;
    };

    QWidget* start = window->findChild<QWidget*>(QStringLiteral("history.searchButton"));
    ASSERT_TRUE(start);
    start->setFocus(Qt::TabFocusReason);
    settle();
    std::vector<std::shared_ptr<TranscriptionRecord>> walked;
    QStringList beforeList;
    bool listReached = false;
    for (int i = 0; i < 400; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus) << "nothing has the keys after " << walked.size() << " cards, "
                           << beforeList.join(", ").toStdString();
        if (!window->historyView()->isAncestorOf(focus))
            break; // round the window again
        if (focus == list) {
            EXPECT_FALSE(listReached) << "the list is one stop";
            listReached = true;
            EXPECT_EQ(bar->value(), 0) << "the list takes the keys where it is";
        } else if (TranscriptionCard* card = cardHolding(focus)) {
            EXPECT_TRUE(listReached) << "the list comes before its cards";
            if (walked.empty() || walked.back() != card->record())
                walked.push_back(card->record());
        } else {
            EXPECT_FALSE(listReached) << focus->objectName().toStdString() << " comes after the list";
            beforeList << focus->objectName();
        }
        QTest::keyClick(focus, Qt::Key_Tab);
        settle();
    }
    EXPECT_TRUE(beforeList.contains(QStringLiteral("history.periodMenu"))) << beforeList.join(", ").toStdString();
    ASSERT_EQ(walked.size(), expected.size()) << "every card is reached once, in reading order";
    EXPECT_TRUE(walked == expected);

    // Scrolled halfway, Tab from the controls above into the list moves nothing.
    bar->setValue(bar->maximum() / 2);
    settle();
    const int halfway = bar->value();
    start->setFocus(Qt::TabFocusReason);
    settle();
    for (int i = 0; i < 40 && QApplication::focusWidget() != list; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        EXPECT_EQ(bar->value(), halfway) << "on " << QApplication::focusWidget()->objectName().toStdString();
    }
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(bar->value(), halfway) << "the list takes the keys where it is";
    bar->setValue(bar->maximum());
    settle();

    // Shift+Tab from a card goes to the last control of the card above.
    TranscriptionCard* card = nullptr;
    for (TranscriptionCard* built : list->builtCards()) {
        if (built->record() == expected[39])
            card = built;
    }
    ASSERT_TRUE(card);
    card->setFocus(Qt::TabFocusReason);
    settle();
    QTest::keyClick(card, Qt::Key_Backtab, Qt::ShiftModifier);
    settle();
    TranscriptionCard* above = cardHolding(QApplication::focusWidget());
    ASSERT_TRUE(above);
    EXPECT_EQ(above->record(), expected[38]);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("history.card.delete"));
}

// A card deleted while its Copy shows the ring (as the deletion of anything
// holding it deletes it): the ring goes as its button goes, and the card,
// half destroyed by then, is not told.
TEST_F(HistoryRecordsListTest, ACardDeletedWithTheRingOnItsButtonIsNotToldTheRingWent)
{
    addRecords(1);
    open();
    ASSERT_FALSE(window->historyView()->recordsList()->builtCards().isEmpty());
    const auto record = window->historyView()->recordsList()->builtCards().value(0)->record();
    auto holder = std::make_unique<QWidget>();
    auto* card = new TranscriptionCard(record, {}, holder.get());
    card->setGeometry(20, 20, 560, 260);
    holder->resize(600, 300);
    holder->show();
    QApplication::setActiveWindow(holder.get());
    settle();
    auto* copy = card->findChild<QWidget*>(QStringLiteral("history.card.copy"));
    ASSERT_TRUE(copy);
    copy->setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_EQ(DSKeyboardFocus::indicatedWidget(), copy);
    ASSERT_TRUE(card->showsActions());
    delete card;
    EXPECT_FALSE(DSKeyboardFocus::indicatedWidget());
    holder.reset();
    settle();
}
