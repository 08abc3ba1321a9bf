/*
 * Tests the language choice in two views, onboarding's language page and the first-recording
 * language picker. The first tests check which languages a search text yields and what a click
 * writes to the store and reports. The later ones run the same steps on both views through small
 * tables of functions, because the views share no type that offers their cards. These put a view
 * on screen, read positions once the layout has settled, then send real window events or move the
 * focus. The ring test also saves pictures for a person to look at.
 */
#include "OnboardingTestSupport.h"

#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"

#include <QDir>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

class LanguageSelectionStepTest : public OnboardingTest { };

// Reduces the languages to their codes in the order given, so a comparison checks the order of the
// results as well as their number.
QStringList codes(const QList<SupportedLanguages::Language>& languages)
{
    QStringList result;
    for (const auto& language : languages)
        result << language.code;
    return result;
}

TEST_F(LanguageSelectionStepTest, FilterMatchesNamesLiterallyAndCodesExactly)
{
    // Capitals make no difference: "ZH" and "zh" both give zh. None of the five results for "ch"
    // has that code, so they come from their names, and they keep the order of the full list. The
    // blank in " en" is part of the query and is not trimmed, which leaves no match.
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

    // With no query the whole list comes back. The count and the first ten codes are fixed here,
    // so a language added or moved near the top has to be changed here too.
    const auto all = codes(LanguageSelectionStepView::filterLanguages(QString()));
    EXPECT_EQ(all.size(), 67);
    EXPECT_EQ(all.mid(0, 10), (QStringList {"en", "es", "fr", "de", "ru", "zh", "pt", "ja", "it", "ko"}));
}

TEST_F(LanguageSelectionStepTest, AClickStoresTheLanguageAndReportsOnlyChanges)
{
    LanguageSelectionStepView page;
    // The page is compared with what detection gives on this machine, so the test does not depend
    // on the system's language.
    const QString detected = UserSettings::detectSystemLanguage();
    int highlighted = 0;
    for (auto* card : page.cards()) {
        if (card->isSelected()) {
            ++highlighted;
            EXPECT_EQ(card->code(), detected);
        }
        // These three languages have no separate English name, so their cards show one line. Every
        // other card must have one.
        const bool oneLine = card->code() == "en" || card->code() == "af" || card->code() == "tl";
        EXPECT_EQ(card->englishName().has_value(), !oneLine) << card->code().toStdString();
    }
    EXPECT_EQ(highlighted, 1);
    // The highlight is only a proposal. Until a card is clicked the store holds no language.
    EXPECT_FALSE(defaults.contains("primaryLanguage"));

    page.setSearchText(QStringLiteral("日本"));
    // cards() follows the search text, so the front card is now the one match. It is asked for
    // again after each click instead of keeping a pointer.
    ASSERT_EQ(page.cards().size(), 1);
    page.cards().front()->click();
    spin();
    EXPECT_EQ(defaults.string("primaryLanguage"), "ja");
    EXPECT_TRUE(defaults.boolValue("languageExplicitlySelected"));
    // Settings newly built over the same store must read the choice back, which shows it was
    // stored under the key and in the form they use.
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
    // What the test needs from a view, as functions on a plain QWidget. The static casts inside
    // hold because each entry's functions only get the widget its own make returned.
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
                // The picker keeps the choice in two places, on the card and in the view, and both
                // must agree.
                return static_cast<GateLanguageCard*>(card)->isSelected()
                    && gate->selected() == card->property("code").toString();
            }},
    };
    for (const Grid& grid : grids) {
        for (const bool atBottom : {false, true}) {
            SCOPED_TRACE(std::string(grid.name) + (atBottom ? ", a card cut at the bottom" : ", a card cut at the top"));
            std::unique_ptr<QWidget> view(grid.make());
            // At least 420 by 520, but a view that is larger by itself keeps its size.
            view->resize(std::max(420, view->width()), std::max(520, view->height()));
            view->show();
            QApplication::setActiveWindow(view.get());
            // The window handle and the final positions used below exist only once the window is
            // on screen.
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
            // Puts the edge through the middle of the card. For a card 60 high at 600 in a
            // viewport 400 high, the bottom case scrolls to 600 + 30 - 400 = 230, so 230 to 630
            // shows and the lower half is cut. The top case scrolls to 630 and cuts the upper
            // half.
            bar->setValue(atBottom ? top + card->height() / 2 - viewHeight : top + card->height() / 2);
            spin();
            // A scroll bar clamps its value to its range. Strictly between the ends, the value was
            // not clamped and the grid has room to move either way, so a scroll caused by the
            // press would show.
            ASSERT_GT(bar->value(), 0);
            ASSERT_LT(bar->value(), bar->maximum());
            const QRect shown(card->mapTo(area->viewport(), QPoint(0, 0)), card->size());
            // QRect::bottom() is the last row inside the rectangle, and the viewport's last row is
            // viewHeight - 1, so reaching viewHeight means at least one row is cut.
            ASSERT_TRUE(atBottom ? shown.bottom() >= viewHeight : shown.top() < 0) << "the card is cut";
            // A card already chosen, such as the detected language, would pass the last check
            // without any click.
            ASSERT_FALSE(grid.chosen(view.get(), card));

            // Aims at the half that shows. In a card 60 high that is y 15 when the bottom is cut
            // and y 45 when the top is cut, each 15 away from the edge.
            const QPoint inCard(card->width() / 2, atBottom ? card->height() / 4 : card->height() * 3 / 4);
            const QPoint at = card->mapTo(view.get(), inCard);
            ASSERT_TRUE(area->viewport()->rect().contains(card->mapTo(area->viewport(), inCard)));
            const int scrolled = bar->value();
            // The events go to the window and not to the card, so Qt works out where they land.
            // Had the grid moved after the press, the release would miss the card and make no
            // click.
            QWindow* window = view->windowHandle();
            QTest::mouseMove(window, at);
            QTest::mousePress(window, Qt::LeftButton, {}, at);
            // The focus change from the press is handled here, before the release, so a scroll it
            // causes is seen by the next check.
            spin();
            EXPECT_EQ(bar->value(), scrolled) << "the press moved the grid";
            QTest::mouseRelease(window, Qt::LeftButton, {}, at);
            spin();
            EXPECT_EQ(bar->value(), scrolled);
            EXPECT_TRUE(grid.chosen(view.get(), card)) << "the click chose the card";
        }
    }
}

// The keyboard's ring on the language grids (onboarding's language page and
// the first-recording language picker) shows whole: around the search field's
// box, not through it, and around the cards of the first and the last row,
// which the scroll area around the grid cuts off nothing of.
TEST_F(LanguageSelectionStepTest, TheRingShowsWholeAroundTheSearchBoxAndEveryRow)
{
    FontRegistry::registerInterFonts();
    // Without animations the ring and the colours are in their end state when they are measured
    // and grabbed.
    DSAnimatedValue::setAnimationsEnabled(false);
    DSKeyboardFocus::install();
    struct Grid {
        const char* name;
        std::function<QWidget*()> make;
        std::function<QLineEdit*(QWidget*)> search;
        std::function<QList<QAbstractButton*>(QWidget*)> cards;
    };
    const std::vector<Grid> grids {
        {"onboarding", [] { return new LanguageSelectionStepView; },
            [](QWidget* w) { return static_cast<LanguageSelectionStepView*>(w)->searchField(); },
            [](QWidget* w) {
                QList<QAbstractButton*> out;
                for (auto* card : static_cast<LanguageSelectionStepView*>(w)->cards())
                    out << card;
                return out;
            }},
        {"language-gate", [] { return new FirstRecordingLanguageGateView({}, {}); },
            [](QWidget* w) { return static_cast<FirstRecordingLanguageGateView*>(w)->searchField(); },
            [](QWidget* w) {
                QList<QAbstractButton*> out;
                for (auto* card : static_cast<FirstRecordingLanguageGateView*>(w)->cards())
                    out << card;
                return out;
            }},
    };
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const Grid& grid : grids) {
        SCOPED_TRACE(grid.name);
        std::unique_ptr<QWidget> view(grid.make());
        view->resize(std::max(420, view->width()), std::max(520, view->height()));
        view->show();
        QApplication::setActiveWindow(view.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        spin();
        QLineEdit* search = grid.search(view.get());
        const QList<QAbstractButton*> cards = grid.cards(view.get());
        ASSERT_TRUE(search);
        // More than six cards keep the first, the third and the last one apart.
        ASSERT_GT(cards.size(), 6);
        // The box the field's text sits in: the field itself, or a frame drawn around it.
        QWidget* searchBox = search->parentWidget() == view.get() ? search : search->parentWidget();
        const qsizetype last = cards.size() - 1;
        const std::vector<std::pair<const char*, QWidget*>> stops {{"the search field", search},
            {"the first card", cards[0]}, {"the third card", cards[2]}, {"the last card", cards[last]}};
        for (const auto& [stop, control] : stops) {
            SCOPED_TRACE(stop);
            // Focus arriving from the keyboard (the view may open with it on the search).
            if (QWidget* focus = QApplication::focusWidget())
                focus->clearFocus();
            // setFocus does nothing on a widget that already has the focus, hence the clearing
            // above. The Tab reason makes it count as focus from the keyboard.
            control->setFocus(Qt::TabFocusReason);
            spin();
            ASSERT_EQ(DSKeyboardFocus::indicatedWidget(), control);
            auto* ring = view->findChild<QWidget*>(QStringLiteral("dsFocusIndicator"));
            ASSERT_TRUE(ring && ring->isVisible());
            const QWidget* box = control == search ? searchBox : control;
            const qreal out = DSFocusIndicator::outset;
            // Measured after the focus has moved, since that may scroll the grid. toAlignedRect
            // rounds outwards: a box of 200 by 40 at (20, 30) with an outset of 2.5 spans 17.5 to
            // 222.5 and 27.5 to 72.5, and becomes 206 by 46 at (17, 27).
            const QRect whole = QRectF(box->mapTo(view.get(), QPoint(0, 0)), box->size())
                                    .adjusted(-out, -out, out, out)
                                    .toAlignedRect();
            const QRect shown(ring->mapTo(view.get(), QPoint(0, 0)), ring->size());
            EXPECT_TRUE(shown.contains(whole)) << "the ring shows " << shown.width() << "x" << shown.height() << " of "
                                               << whole.width() << "x" << whole.height();
            // Pictures of two stops are enough, which makes eight in all: two views, two stops,
            // light and dark.
            if (control == search || control == cards[0]) {
                for (bool dark : {false, true}) {
                    Appearance::shared().setApplicationAppearance(
                        dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                    spin();
                    const QString name = QStringLiteral("%1/%2-ring-%3-%4.png")
                                             .arg(folder, QString::fromLatin1(grid.name),
                                                 control == search ? QStringLiteral("search") : QStringLiteral("card"),
                                                 dark ? QStringLiteral("dark") : QStringLiteral("light"));
                    EXPECT_TRUE(view->grab().save(name)) << name.toStdString();
                }
                // Drops the forced appearance, so the next stop is measured under the default one.
                Appearance::shared().setApplicationAppearance(std::nullopt);
                spin();
            }
        }
    }
    // The switch is static and outlives this test, so it is turned on again for the tests that
    // follow.
    DSAnimatedValue::setAnimationsEnabled(true);
}

} // namespace
