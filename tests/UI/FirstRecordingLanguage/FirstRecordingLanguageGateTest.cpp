/*
 * Drives the first-recording language choice from typed query to stored setting. A query narrows
 * the cards, a click, Return or select() holds one code in the view, and only confirming writes it
 * to UserSettings and drops the panel. Cancel and Escape drop the panel without writing. The
 * controller must present() before window() and view() give something to work on, and both are
 * asked for again after a panel has gone. Settings, appearance and the animation switch are
 * reached through shared or static calls, so tests that force the last two set them back at the
 * end. Key tests also activate the panel first, because Qt reports a focus widget only for an
 * active window.
 */
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Localization/LocalizationManager.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include "support/WithTestSettings.h"

namespace {

// The tests here rely on the base class for a start in which no language has been chosen, and read
// stored keys through its defaults.
class FirstRecordingLanguageGateTest : public WithTestSettings {
protected:
    static void spin()
    {
        // Handling one event can post another, such as a layout request followed by a paint, so
        // one pass may leave work queued. Four passes take in such chains; they do not wait for
        // timers that are not yet due.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }
};

// Reduces the pairs to their codes and keeps their order, so a comparison checks ranking as well
// as membership.
QStringList codes(const QList<SupportedLanguages::Pair>& pairs)
{
    QStringList result;
    for (const auto& pair : pairs)
        result << pair.code;
    return result;
}

TEST_F(FirstRecordingLanguageGateTest, SearchMatchesNamesNativeNamesAndWholeCodes)
{
    // "pt" finds a language by its code, while "en" also finds names that contain it, such as
    // French and Svenska. " EN " must give the same eight in the same order, which covers trimming
    // and letter case.
    const struct {
        QString query;
        QStringList expected; // empty: all languages
        int count;
    } cases[] = {
        {"   \n", {}, 67},
        {"pt", {"pt"}, 1},
        {"en", {"en", "fr", "hy", "bn", "is", "sk", "sl", "sv"}, 8},
        {" EN ", {"en", "fr", "hy", "bn", "is", "sk", "sl", "sv"}, 8},
        {QStringLiteral("日本"), {"ja"}, 1},
        {"qqq", {}, 0},
    };
    for (const auto& c : cases) {
        const auto result = FirstRecordingLanguageGateView::filterLanguages(c.query);
        EXPECT_EQ(result.size(), c.count) << c.query.toStdString();
        // An empty expected list skips this comparison, so the blank query and "qqq" are told
        // apart by count alone: 67 against 0.
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(codes(result), c.expected) << c.query.toStdString();
        }
    }
    // A null string must give the full list in its original order, which the count of the blank
    // query alone does not show.
    EXPECT_EQ(FirstRecordingLanguageGateView::filterLanguages(QString()), SupportedLanguages::allTuples());
}

TEST_F(FirstRecordingLanguageGateTest, ContinueStoresTheHiddenSelectionAndClosesThePanel)
{
    UserSettings& settings = UserSettings::shared();
    // If a choice were already stored, the later checks that it becomes true would prove nothing.
    ASSERT_FALSE(settings.languageExplicitlySelected());
    FirstRecordingLanguageWindowController controller;
    controller.present();
    ASSERT_NE(controller.window(), nullptr);
    FirstRecordingLanguageGateView* view = controller.view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->cards().size(), 67);
    EXPECT_FALSE(view->isContinueEnabled());
    view->pressContinue(); // disabled: nothing happens
    EXPECT_FALSE(settings.languageExplicitlySelected());

    // Goes through the search field itself, so the link from its text to the cards is tested too;
    // setSearchText() below enters through the view.
    view->searchField()->setText(QStringLiteral("deut"));
    ASSERT_EQ(view->cards().size(), 1);
    view->cards().front()->click();
    EXPECT_EQ(view->selected(), QStringLiteral("de"));
    // The card is fetched from the view again after the click instead of being kept in a variable,
    // so the check holds even if choosing rebuilds the cards.
    EXPECT_TRUE(view->cards().front()->isSelected());
    EXPECT_FALSE(settings.languageExplicitlySelected()); // choosing a card only selects it

    // Filters the chosen card away. The selection belongs to the view and not to the visible
    // cards, so Continue stays enabled and still stores "de".
    view->setSearchText(QStringLiteral("qqq"));
    EXPECT_TRUE(view->cards().isEmpty());
    EXPECT_TRUE(view->isContinueEnabled());
    view->pressContinue();
    EXPECT_EQ(settings.primaryLanguage(), QStringLiteral("de"));
    EXPECT_TRUE(settings.languageExplicitlySelected());
    // Reads the key from the defaults as well, to show that the choice was written through and not
    // only held by the settings object.
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("languageExplicitlySelected")));
    EXPECT_EQ(controller.window(), nullptr);
    spin();

    // The next presentation is a fresh panel.
    controller.present();
    ASSERT_NE(controller.view(), nullptr);
    EXPECT_FALSE(controller.view()->selected().has_value());
    EXPECT_TRUE(controller.view()->searchText().isEmpty());
}

TEST_F(FirstRecordingLanguageGateTest, CancelStoresNothingAndTitleBarCloseKeepsThePanel)
{
    FirstRecordingLanguageWindowController controller;
    controller.present();
    controller.view()->setSearchText(QStringLiteral("fr"));
    controller.view()->select(QStringLiteral("fr"));

    // The title bar's close button hides the panel, which comes back as it was.
    QWidget* panel = controller.window();
    // close() hides the panel but the controller keeps it, so the same pointer, search text and
    // selection are expected after the next present().
    panel->close();
    EXPECT_FALSE(panel->isVisible());
    controller.present();
    EXPECT_EQ(controller.window(), panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(controller.view()->searchText(), QStringLiteral("fr"));
    EXPECT_EQ(controller.view()->selected(), QStringLiteral("fr"));

    controller.view()->pressCancel();
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_FALSE(UserSettings::shared().languageExplicitlySelected());
    // Tests for the key itself, since reading the language could return a default and hide whether
    // something was written.
    EXPECT_FALSE(defaults.contains(QStringLiteral("primaryLanguage")));
    spin();
}

TEST_F(FirstRecordingLanguageGateTest, ConfirmWithoutControllerStillStores)
{
    // A default-constructed weak_ptr is already expired, as if the controller had gone before the
    // confirmation arrived. Storing must not depend on it.
    std::weak_ptr<FirstRecordingLanguageWindowController*> gone;
    FirstRecordingLanguageWindowController::confirm(gone, QStringLiteral("ja"));
    EXPECT_EQ(UserSettings::shared().primaryLanguage(), QStringLiteral("ja"));
    EXPECT_TRUE(UserSettings::shared().languageExplicitlySelected());
    spin();
}

// The gate with the keyboard alone, from the panel's first focus: Tab goes
// from the search through the cards in grid order to Cancel and Continue;
// Return in the search chooses the one language it leaves and nothing when it
// leaves several; Return on a card chooses it and on Continue confirms.
TEST_F(FirstRecordingLanguageGateTest, TheKeyboardGoesFromTheSearchThroughTheCardsToTheButtons)
{
    FirstRecordingLanguageWindowController controller;
    controller.present();
    QWidget* panel = controller.window();
    ASSERT_NE(panel, nullptr);
    QApplication::setActiveWindow(panel);
    spin();
    FirstRecordingLanguageGateView* view = controller.view();
    // Looks up the focus widget for each key, because the key before may have moved it. The ASSERT
    // returns from the lambda only, not from the test.
    const auto press = [](Qt::Key key) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr) << "nothing has the keyboard focus";
        QTest::keyClick(target, key);
        spin();
    };
    ASSERT_EQ(QApplication::focusWidget(), view->searchField()) << "the panel opens in its search";

    // Forwards once round: the search, 67 cards, Cancel, Continue (disabled
    // while nothing is chosen, so not yet a stop).
    QList<QWidget*> expected {view->searchField()};
    for (GateLanguageCard* card : view->cards())
        expected << card;
    QList<QWidget*> road;
    // Each pass records the current stop before pressing Tab, so the list ends with the last stop
    // before the search comes round again. The limit of 80 ends the walk if focus never returns; a
    // full round takes 69 steps.
    for (int i = 0; i < 80; ++i) {
        road << QApplication::focusWidget();
        press(Qt::Key_Tab);
        if (QApplication::focusWidget() == road.first())
            break;
    }
    ASSERT_GE(road.size(), expected.size() + 1);
    EXPECT_EQ(road.mid(0, expected.size()), expected);
    // One search field, 67 cards and Cancel make 69 stops. An enabled Continue would make 70, so
    // the exact size also shows that it is skipped.
    ASSERT_EQ(road.size(), expected.size() + 1);
    auto* cancel = qobject_cast<QAbstractButton*>(road.last());
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), LocalizationManager::shared().t(QStringLiteral("common.cancel")));

    // A search with several matches: Return chooses none.
    QTest::keyClicks(view->searchField(), QStringLiteral("en"));
    press(Qt::Key_Return);
    EXPECT_FALSE(view->selected().has_value());
    // One match: Return chooses it, and Continue becomes the stop after Cancel.
    view->searchField()->clear();
    QTest::keyClicks(view->searchField(), QStringLiteral("pt"));
    ASSERT_EQ(view->cards().size(), 1);
    press(Qt::Key_Return);
    EXPECT_EQ(view->selected(), QStringLiteral("pt"));
    EXPECT_FALSE(UserSettings::shared().languageExplicitlySelected()) << "choosing is not confirming";
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view->cards().first());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), cancel);
    press(Qt::Key_Tab);
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_TRUE(QApplication::focusWidget()->isEnabled());
    // Had focus wrapped to the search instead of reaching Continue, Return would only choose again
    // and the stored flag below would stay false.
    press(Qt::Key_Return);
    EXPECT_TRUE(UserSettings::shared().languageExplicitlySelected());
    EXPECT_EQ(UserSettings::shared().primaryLanguage(), QStringLiteral("pt"));
    EXPECT_EQ(controller.window(), nullptr);
    spin();
}

// The cards of the grid's first row show their whole focus ring (the scroll
// area around the grid cuts off nothing of it), and Escape cancels as Cancel
// does: nothing is stored and the panel goes.
TEST_F(FirstRecordingLanguageGateTest, TheFirstRowShowsItsWholeRingAndEscapeCancels)
{
    FontRegistry::registerInterFonts();
    // With animations off, neither the ring's measured place nor the saved image depends on how
    // far a transition has got.
    DSAnimatedValue::setAnimationsEnabled(false);
    FirstRecordingLanguageWindowController controller;
    controller.present();
    QWidget* panel = controller.window();
    ASSERT_NE(panel, nullptr);
    QApplication::setActiveWindow(panel);
    spin();
    FirstRecordingLanguageGateView* view = controller.view();
    ASSERT_EQ(QApplication::focusWidget(), view->searchField());
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));

    // Tab from the search to the first row's first, second and third card.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        spin();
        // value() gives a null pointer when there are too few cards, so the next check fails
        // instead of reading past the end.
        GateLanguageCard* card = view->cards().value(i);
        ASSERT_EQ(QApplication::focusWidget(), card);
        ASSERT_EQ(DSKeyboardFocus::indicatedWidget(), card);
        auto* ring = panel->findChild<QWidget*>(QStringLiteral("dsFocusIndicator"));
        ASSERT_TRUE(ring && ring->isVisible());
        const qreal out = DSFocusIndicator::outset;
        // The area the ring needs, in panel coordinates and rounded outwards to whole pixels. For
        // example, a card 100 wide at x 20 with an outset of 1.5 spans 18.5 to 121.5, which
        // becomes 18 to 122.
        const QRect whole = QRectF(card->mapTo(panel, QPoint(0, 0)), card->size())
                                .adjusted(-out, -out, out, out)
                                .toAlignedRect();
        // The ring and the card may have different parents, so both are mapped to the panel before
        // they are compared. A larger ring widget passes; one clipped on a side does not.
        EXPECT_TRUE(QRect(ring->mapTo(panel, QPoint(0, 0)), ring->size()).contains(whole))
            << "the ring is cut: it shows " << ring->geometry().height() << " of " << whole.height() << " rows";
        // One card is enough for the images, so they are saved on the first pass only.
        if (i == 0) {
            for (bool dark : {false, true}) {
                Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                spin();
                const QString name = folder + (dark ? "/language-gate-focus-dark.png" : "/language-gate-focus-light.png");
                EXPECT_TRUE(panel->grab().save(name)) << name.toStdString();
            }
            Appearance::shared().setApplicationAppearance(std::nullopt);
        }
    }
    // Gives Escape a selection to discard; otherwise the final checks would pass with nothing to
    // store.
    view->select(QStringLiteral("de"));
    // Escape, on a card and in the search.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    spin();
    EXPECT_EQ(controller.window(), nullptr) << "Escape on a card cancels";
    controller.present();
    ASSERT_TRUE(controller.window());
    QApplication::setActiveWindow(controller.window());
    spin();
    ASSERT_EQ(QApplication::focusWidget(), controller.view()->searchField());
    QTest::keyClicks(controller.view()->searchField(), QStringLiteral("fr"));
    QTest::keyClick(controller.view()->searchField(), Qt::Key_Escape);
    spin();
    EXPECT_EQ(controller.window(), nullptr) << "Escape in the search cancels";
    // Checked once after both cancels, so it covers the selected "de" as well as the typed "fr".
    EXPECT_FALSE(UserSettings::shared().languageExplicitlySelected());
    EXPECT_FALSE(defaults.contains(QStringLiteral("primaryLanguage")));
    DSAnimatedValue::setAnimationsEnabled(true);
    spin();
}

// The gate with a selection, in light and dark, for a person to look at.
TEST_F(FirstRecordingLanguageGateTest, RendersInLightAndDark)
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        // Nothing chosen yet (Continue disabled), then a language chosen.
        FirstRecordingLanguageGateView view({}, {});
        // The view stands alone without a controller and is built anew for each appearance, so the
        // dark pass also starts with nothing chosen.
        view.show();
        spin();
        const QString mode = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        EXPECT_TRUE(view.grab().save(folder + "/language-gate-nothing-chosen" + mode));
        view.select(QStringLiteral("fr"));
        // Lets the selection's pending updates run before the second image is taken.
        spin();
        const QString name = folder + "/language-gate" + mode;
        EXPECT_TRUE(view.grab().save(name)) << name.toStdString();
    }
    // Ends the forced appearance, which the loop would otherwise leave dark for the tests that
    // follow.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

} // namespace
