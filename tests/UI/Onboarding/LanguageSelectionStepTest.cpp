#include "OnboardingTestSupport.h"

#include "Services/Settings/UserSettings.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

class LanguageSelectionStepTest : public OnboardingTest { };

QStringList codes(const QList<SupportedLanguages::Language>& languages)
{
    QStringList result;
    for (const auto& language : languages)
        result << language.code;
    return result;
}

TEST_F(LanguageSelectionStepTest, FilterMatchesNamesLiterallyAndCodesExactly)
{
    const struct {
        QString query;
        QStringList expected;
    } cases[] = {
        {"ZH", {"zh"}},
        {"zh", {"zh"}},
        {"ch", {"fr", "de", "zh", "nl", "cs"}},
        {"de", {"de", "nl"}},
        {QStringLiteral("ру"), {"ru", "be"}},
        {" en", {}},
        {"qqq", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codes(LanguageSelectionStepView::filterLanguages(c.query)), c.expected) << c.query.toStdString();

    const auto all = codes(LanguageSelectionStepView::filterLanguages(QString()));
    EXPECT_EQ(all.size(), 67);
    EXPECT_EQ(all.mid(0, 10), (QStringList {"en", "es", "fr", "de", "ru", "zh", "pt", "ja", "it", "ko"}));
}

TEST_F(LanguageSelectionStepTest, AClickStoresTheLanguageAndReportsOnlyChanges)
{
    LanguageSelectionStepView page;
    const QString detected = UserSettings::detectSystemLanguage();
    int highlighted = 0;
    for (auto* card : page.cards()) {
        if (card->isSelected()) {
            ++highlighted;
            EXPECT_EQ(card->code(), detected);
        }
        const bool oneLine = card->code() == "en" || card->code() == "af" || card->code() == "tl";
        EXPECT_EQ(card->englishName().has_value(), !oneLine) << card->code().toStdString();
    }
    EXPECT_EQ(highlighted, 1);
    EXPECT_FALSE(defaults.contains("primaryLanguage"));

    page.setSearchText(QStringLiteral("日本"));
    ASSERT_EQ(page.cards().size(), 1);
    page.cards().front()->click();
    spin();
    EXPECT_EQ(defaults.string("primaryLanguage"), "ja");
    EXPECT_TRUE(defaults.boolValue("languageExplicitlySelected"));
    EXPECT_EQ(UserSettings(defaults).primaryLanguage(), "ja");
    EXPECT_TRUE(page.cards().front()->isSelected());
    ASSERT_EQ(names(), std::vector<QString> {"onboarding.language_selected"});
    EXPECT_EQ(sent[0].properties.value("language").toString(), "ja");

    // The highlighted card again: stored again, nothing reported.
    page.cards().front()->click();
    spin();
    EXPECT_EQ(sent.size(), 1u);
}

// A click on a language card that the grid's scroll area cuts (at its top or
// its bottom edge) chooses it: the focus the press gives does not scroll the
// card from under the pointer before the release. Onboarding's language page
// and the first-recording language picker, through the window as the window
// system delivers the press and the release.
TEST_F(LanguageSelectionStepTest, AClickOnACardTheGridCutsChoosesIt)
{
    struct Grid {
        const char* name;
        std::function<QWidget*()> make;
        std::function<QList<QAbstractButton*>(QWidget*)> cards;
        std::function<bool(QWidget*, QAbstractButton*)> chosen;
    };
    const std::vector<Grid> grids {
        {"onboarding's language page", [] { return new LanguageSelectionStepView; },
            [](QWidget* w) {
                QList<QAbstractButton*> out;
                for (auto* card : static_cast<LanguageSelectionStepView*>(w)->cards())
                    out << card;
                return out;
            },
            [](QWidget*, QAbstractButton* card) { return static_cast<LanguageOptionCard*>(card)->isSelected(); }},
        {"the first-recording language picker", [] { return new FirstRecordingLanguageGateView({}, {}); },
            [](QWidget* w) {
                QList<QAbstractButton*> out;
                for (auto* card : static_cast<FirstRecordingLanguageGateView*>(w)->cards())
                    out << card;
                return out;
            },
            [](QWidget* w, QAbstractButton* card) {
                auto* gate = static_cast<FirstRecordingLanguageGateView*>(w);
                return static_cast<GateLanguageCard*>(card)->isSelected()
                    && gate->selected() == card->property("code").toString();
            }},
    };
    for (const Grid& grid : grids) {
        for (const bool atBottom : {false, true}) {
            SCOPED_TRACE(std::string(grid.name) + (atBottom ? ", a card cut at the bottom" : ", a card cut at the top"));
            std::unique_ptr<QWidget> view(grid.make());
            view->resize(std::max(420, view->width()), std::max(520, view->height()));
            view->show();
            QApplication::setActiveWindow(view.get());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
            spin();
            auto* area = view->findChild<QScrollArea*>();
            ASSERT_TRUE(area);
            QScrollBar* bar = area->verticalScrollBar();
            const QList<QAbstractButton*> cards = grid.cards(view.get());
            ASSERT_GT(cards.size(), 20);
            // A card some rows down (another for each edge), its half past the edge.
            QAbstractButton* card = cards[atBottom ? 24 : 18];
            const int top = card->mapTo(area->widget(), QPoint(0, 0)).y();
            const int viewHeight = area->viewport()->height();
            bar->setValue(atBottom ? top + card->height() / 2 - viewHeight : top + card->height() / 2);
            spin();
            ASSERT_GT(bar->value(), 0);
            ASSERT_LT(bar->value(), bar->maximum());
            const QRect shown(card->mapTo(area->viewport(), QPoint(0, 0)), card->size());
            ASSERT_TRUE(atBottom ? shown.bottom() >= viewHeight : shown.top() < 0) << "the card is cut";
            ASSERT_FALSE(grid.chosen(view.get(), card));

            const QPoint inCard(card->width() / 2, atBottom ? card->height() / 4 : card->height() * 3 / 4);
            const QPoint at = card->mapTo(view.get(), inCard);
            ASSERT_TRUE(area->viewport()->rect().contains(card->mapTo(area->viewport(), inCard)));
            const int scrolled = bar->value();
            QWindow* window = view->windowHandle();
            QTest::mouseMove(window, at);
            QTest::mousePress(window, Qt::LeftButton, {}, at);
            spin();
            EXPECT_EQ(bar->value(), scrolled) << "the press moved the grid";
            QTest::mouseRelease(window, Qt::LeftButton, {}, at);
            spin();
            EXPECT_EQ(bar->value(), scrolled);
            EXPECT_TRUE(grid.chosen(view.get(), card)) << "the click chose the card";
        }
    }
}

} // namespace
