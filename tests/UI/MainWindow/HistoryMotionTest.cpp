// The history's motion with animations on: each change starts from the look shown
// and runs its timing (0.2 s ease-in-out for a chip's selection, DSAnimation.normal
// for the search field and a filter change, a snappy spring for a card's hover,
// 0.15 s for the detail column's pages).
// Nothing waits and nothing moves by itself: animation time stands still under a
// driver of the test's own, and the test moves each running animation to its end.
#include "MainWindowTestSupport.h"

#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QAbstractAnimation>
#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>

// Animation time that only the test moves.
class StillAnimationDriver : public QAnimationDriver {
public:
    qint64 elapsed() const override { return 0; }
};

class HistoryMotionTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        DSAnimatedValue::setAnimationsEnabled(true);
        driver.install();
    }
    void TearDown() override
    {
        window.reset();
        driver.uninstall();
        MainWindowFixture::TearDown();
    }
    StillAnimationDriver driver;
    // The running one-shot animations under a widget, with their durations.
    static QList<QVariantAnimation*> running(QObject* root)
    {
        QList<QVariantAnimation*> out;
        for (auto* animation : root->findChildren<QVariantAnimation*>()) {
            if (animation->state() == QAbstractAnimation::Running && animation->loopCount() == 1)
                out << animation;
        }
        return out;
    }
    static QList<int> durations(QObject* root)
    {
        QList<int> out;
        for (auto* animation : running(root))
            out << animation->duration();
        return out;
    }
    // Moves every running one-shot animation under a widget to its end.
    static void finish(QObject* root)
    {
        for (auto* animation : running(root))
            animation->setCurrentTime(animation->totalDuration());
        settle();
    }
    TagChipButton* chip(const QString& name) const
    {
        for (auto* chip : window->historyView()->findChildren<TagChipButton*>(QStringLiteral("history.tagChip"))) {
            if (!chip->isHidden() && chip->name() == name)
                return chip;
        }
        return nullptr;
    }
};

TEST_F(HistoryMotionTest, ChipsFilterChangesSearchFieldCardHoverAndRecordPagesRunTheirTimings)
{
    add(QStringLiteral("alpha"), now())->setTagNames({QStringLiteral("x")});
    add(QStringLiteral("beta"), now().addDays(-1))->setTagNames({QStringLiteral("y")});
    context().save();
    open();
    HistoryView* history = window->historyView();
    QWidget* body = history->recordsList()->parentWidget();
    finish(window.get());

    // Selecting a chip: the new chip starts from the unselected look and moves over
    // 0.2 s; the list cross-fades from what it showed over DSAnimation.normal.
    click(chip(QStringLiteral("x")));
    ASSERT_TRUE(chip(QStringLiteral("x")));
    EXPECT_TRUE(chip(QStringLiteral("x"))->isSelected());
    EXPECT_EQ(chip(QStringLiteral("x"))->selectionLook(), 0);
    EXPECT_EQ(durations(chip(QStringLiteral("x"))), QList<int> {200});
    QWidget* fade = body->findChild<QWidget*>(QStringLiteral("history.listFade"));
    ASSERT_TRUE(fade);
    EXPECT_EQ(durations(fade), QList<int> {DSAnimation::normal().milliseconds()});
    EXPECT_EQ(history->recordCount(), 1) << "the list itself changes at once";
    finish(window.get());
    EXPECT_EQ(chip(QStringLiteral("x"))->selectionLook(), 1);
    EXPECT_FALSE(body->findChild<QWidget*>(QStringLiteral("history.listFade"))) << "the fade is gone once done";

    // And back: from the selected look to the unselected one.
    history->clearInlineTags();
    settle();
    EXPECT_EQ(chip(QStringLiteral("x"))->selectionLook(), 1);
    finish(window.get());
    EXPECT_EQ(chip(QStringLiteral("x"))->selectionLook(), 0);
    EXPECT_EQ(history->recordCount(), 2);

    // The search field comes in over DSAnimation.normal and leaves the same way.
    auto* field = history->findChild<QWidget*>(QStringLiteral("history.searchField"));
    auto* title = history->findChild<QWidget*>(QStringLiteral("history.title"));
    click(history->findChild<QWidget*>(QStringLiteral("history.searchButton")));
    EXPECT_TRUE(history->isSearchExpanded());
    EXPECT_TRUE(title->isHidden());
    EXPECT_EQ(durations(history), QList<int> {DSAnimation::normal().milliseconds()});
    running(history).front()->setCurrentTime(DSAnimation::normal().milliseconds() / 2);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(field->graphicsEffect());
    ASSERT_TRUE(effect) << "half way the field is fading in";
    EXPECT_GT(effect->opacity(), 0);
    EXPECT_LT(effect->opacity(), 1);
    EXPECT_TRUE(field->isVisible());
    finish(history);
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->graphicsEffect(), nullptr) << "at rest the field is drawn directly";
    click(history->findChild<QWidget*>(QStringLiteral("history.searchClose")));
    EXPECT_FALSE(history->isSearchExpanded());
    EXPECT_FALSE(title->isHidden());
    EXPECT_TRUE(field->isVisible()) << "the field is still leaving";
    finish(history);
    EXPECT_FALSE(field->isVisible());

    // A card's raised look follows the pointer with a snappy spring.
    TranscriptionCard* card = history->recordsList()->builtCards().front();
    card->setHovered(true);
    EXPECT_TRUE(card->isHovered());
    EXPECT_EQ(card->raisedLook(), 0);
    EXPECT_TRUE(durations(card).contains(DSAnimation::springSnappy().milliseconds()));
    EXPECT_TRUE(durations(card).contains(DSAnimation::normal().milliseconds())) << "the actions fade in";
    finish(card);
    EXPECT_EQ(card->raisedLook(), 1);
    auto* copy = card->findChild<CardActionButton*>(QStringLiteral("history.card.copy"));
    EXPECT_EQ(copy->opacity(), 1);
    EXPECT_FALSE(copy->testAttribute(Qt::WA_TransparentForMouseEvents));
    card->setHovered(false);
    EXPECT_TRUE(copy->testAttribute(Qt::WA_TransparentForMouseEvents)) << "clicks go through at once";
    finish(card);
    EXPECT_EQ(card->raisedLook(), 0);

    // Opening and closing a record page cross-fade the detail column over 0.15 s.
    const auto fadesOver = [&](const char* step) {
        auto* fade = window->findChild<QWidget*>(QStringLiteral("mainWindow.detailFade"));
        EXPECT_TRUE(fade && durations(fade) == QList<int> {150}) << step;
        finish(window.get());
        EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("mainWindow.detailFade"))) << step;
    };
    window->openRecord(card->record());
    settle();
    fadesOver("open");
    window->closeRecord();
    settle();
    fadesOver("close");
}

TEST_F(HistoryMotionTest, WithAnimationsOffEveryChangeShowsItsEndAtOnce)
{
    DSAnimatedValue::setAnimationsEnabled(false);
    add(QStringLiteral("alpha"), now())->setTagNames({QStringLiteral("x")});
    context().save();
    open();
    HistoryView* history = window->historyView();
    click(chip(QStringLiteral("x")));
    EXPECT_EQ(chip(QStringLiteral("x"))->selectionLook(), 1);
    EXPECT_FALSE(history->findChild<QWidget*>(QStringLiteral("history.listFade")));
    click(history->findChild<QWidget*>(QStringLiteral("history.searchButton")));
    EXPECT_TRUE(history->findChild<QWidget*>(QStringLiteral("history.searchField"))->isVisible());
    TranscriptionCard* card = history->recordsList()->builtCards().front();
    card->setHovered(true);
    EXPECT_EQ(card->raisedLook(), 1);
    EXPECT_TRUE(running(window.get()).isEmpty());
}
