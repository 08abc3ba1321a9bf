// The status item's two menus, their refresh before opening, the hotkey line
// and the item's symbol.
#include "UI/StatusItem/StatusMenus.h"
#include "Core/SupportedLanguages.h"
#include "Localization/LocalizationManager.h"
#include "UI/StatusItem/StatusItem.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

// Checks the status menus by flattening them into lines of text and by triggering their actions,
// with callbacks that only record the call. The full menu is built first, may get a hotkey line on
// top, and is refreshed or retranslated in place, so the tests keep using the same menu and its
// actions across these steps. Expected texts come from the shared localization manager, except in
// the language-switching test, which spells them out for English and German.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// The menu as lines: "-" for a separator, "[x] " for a checked item,
// "(off) " for a disabled one, " ▸" after an item with a submenu.
QStringList lines(const QMenu& menu)
{
    QStringList result;
    for (const QAction* item : menu.actions()) {
        if (item->isSeparator()) {
            result << "-";
            continue;
        }
        QString line = item->text();
        // The check prefix goes on before the disabled one, so an item with both reads "(off) [x]
        // title".
        if (item->isChecked())
            line.prepend("[x] ");
        if (!item->isEnabled())
            line.prepend("(off) ");
        if (item->menu())
            line += " ▸";
        result << line;
    }
    return result;
}

// Finds the first item that carries a submenu, wherever it stands, so a hotkey line inserted above
// does not matter. Gives null when there is none.
QMenu* languageMenu(const QMenu& menu)
{
    for (const QAction* item : menu.actions()) {
        if (item->menu())
            return item->menu();
    }
    return nullptr;
}

// The menu must have a submenu, since the result of languageMenu is used without a null test.
// Returning a list lets a test see no check, one check or several.
QStringList checkedCodes(const QMenu& menu)
{
    QStringList codes;
    for (const QAction* row : languageMenu(menu)->actions()) {
        if (row->isChecked())
            codes << row->data().toString();
    }
    return codes;
}

TEST(StatusMenusTest, PreSignInMenuOffersSignInOrContinuingOnboarding)
{
    QStringList called;
    StatusMenus::PreAuthActions actions {
        [&] { called << "auth"; }, [&] { called << "logOut"; }, [&] { called << "quit"; }};

    const auto signIn = StatusMenus::buildPreAuthMenu(false, actions);
    EXPECT_EQ(lines(*signIn), (QStringList {t("menu.signIn"), "-", t("menu.quit")}));
    // The shortcut is read from the last action, so Quit has to stay at the end of the menu.
    EXPECT_EQ(signIn->actions().last()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    const auto onboarding = StatusMenus::buildPreAuthMenu(true, actions);
    EXPECT_EQ(
        lines(*onboarding), (QStringList {t("menu.continueOnboarding"), "-", t("menu.logOut"), "-", t("menu.quit")}));
    // Triggers the separators too; they add nothing to the list, so exactly three calls are left,
    // in menu order. The item that continues onboarding runs the same first callback that the
    // sign-in menu is given.
    for (QAction* item : onboarding->actions())
        item->trigger();
    EXPECT_EQ(called, (QStringList {"auth", "logOut", "quit"}));
}

TEST(StatusMenusTest, FullMenuListsTheLanguagesInTwoGroupsAndRefreshesBeforeOpening)
{
    const auto& languages = SupportedLanguages::allWithAuto();
    // The row numbers below rest on this size. Adding a language means changing it together with
    // the row count, which is one higher for the separator: 68 + 1 = 69.
    ASSERT_EQ(languages.size(), 68);
    QStringList selected;
    int toggles = 0;
    int refreshes = 0;
    StatusMenus::FullActions actions;
    actions.selectLanguage = [&](const QString& code) { selected << code; };
    actions.toggleEnhancedMode = [&] { ++toggles; };
    actions.aboutToShow = [&](QMenu&) { ++refreshes; };
    const auto menu = StatusMenus::buildFullMenu(languages, "de", false, actions);

    const QString languageTitle = t("menu.language") + " ";
    EXPECT_EQ(lines(*menu),
        (QStringList {languageTitle + "Deutsch ▸", t("settings.enhancedRecognition"), "-", t("menu.quit")}));
    EXPECT_EQ(StatusMenus::tagOf(menu->actions().at(1)), StatusMenus::enhancedItemTag);

    // 17 popular rows ("auto" and sixteen languages), a separator, 51 more.
    const QList<QAction*> rows = languageMenu(*menu)->actions();
    ASSERT_EQ(rows.size(), 69);
    EXPECT_EQ(rows.at(0)->data().toString(), "auto");
    EXPECT_EQ(rows.at(16)->data().toString(), "uk");
    EXPECT_TRUE(rows.at(17)->isSeparator());
    // Past the separator, a row stands one place later than its language in the table: row 18
    // shows entry 17.
    EXPECT_EQ(rows.at(18)->data().toString(), languages.at(17).code);
    // No checkmark until the menu refreshes.
    EXPECT_TRUE(checkedCodes(*menu).isEmpty());

    const struct {
        QString primary;
        bool enhanced;
        QString title;
        QStringList checked;
    } cases[] = {
        {"auto", true, languageTitle + "Auto-detect", {"auto"}},
        {"fr", false, languageTitle + "Français", {"fr"}},
        // A code an older version stored that the table no longer has.
        {"xx", false, languageTitle + t("onboarding.language.autoDetect"), {}},
    };
    // The callback only counts, so the test refreshes the menu itself after each signal. One menu
    // serves the three cases in turn, which also shows that a refresh clears the check of the case
    // before: "auto" is unchecked once "fr" is chosen, and "xx" leaves no row checked.
    for (const auto& c : cases) {
        emit menu->aboutToShow();
        StatusMenus::refreshFullMenu(*menu, languages, c.primary, c.enhanced);
        EXPECT_EQ(menu->actions().at(0)->text(), c.title) << c.primary.toStdString();
        EXPECT_EQ(checkedCodes(*menu), c.checked) << c.primary.toStdString();
        EXPECT_EQ(menu->actions().at(1)->isChecked(), c.enhanced) << c.primary.toStdString();
    }
    EXPECT_EQ(refreshes, 3);

    // These row pointers were taken before the three refreshes, so a refresh must update the
    // actions and not replace them. Row 3 lies in the popular group and passes its code, "fr", to
    // the callback.
    rows.at(3)->trigger();
    EXPECT_EQ(selected, QStringList {"fr"});
    // The enhanced item only asks: its checkmark stays with the setting.
    QAction* enhanced = menu->actions().at(1);
    // The last case above left this false. Triggering a checkable QAction normally flips it, so
    // the comparison after the trigger would catch an item that changes its own state.
    const bool before = enhanced->isChecked();
    enhanced->trigger();
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(enhanced->isChecked(), before);
}

TEST(StatusMenusTest, HotkeyLineIsInsertedAtTheTopAndRewrittenOnlyThere)
{
    const auto menu = StatusMenus::buildFullMenu(SupportedLanguages::allWithAuto(), "en", false, {});
    // Before the line exists (a rebuilt menu), nothing is rewritten.
    const QStringList rebuilt = lines(*menu);
    // The false result tells the caller that there was no line to rewrite; the comparison after it
    // shows that none was added either.
    EXPECT_FALSE(StatusMenus::updateHotkeyLine(*menu, "Right ⌘", true));
    EXPECT_EQ(lines(*menu), rebuilt);

    StatusMenus::insertHotkeyLine(*menu, "Right ⌘", false);
    const QString hotkey = t("settings.hotkey") + ": Right ⌘ ";
    EXPECT_EQ(lines(*menu).mid(0, 3), (QStringList {"(off) " + hotkey + "✗", "-", t("menu.language") + " English ▸"}));
    EXPECT_TRUE(StatusMenus::updateHotkeyLine(*menu, "Right ⌘", true));
    EXPECT_EQ(menu->actions().first()->text(), hotkey + "✓");
    // The hotkey line and its separator join the four entries of the built menu, and the update
    // adds none: 2 + 4 = 6.
    EXPECT_EQ(menu->actions().size(), 6);
}

// Every item of both menus follows the interface language, in both
// directions, on a menu built in the other language: the hotkey line keeps its
// hotkey and state, and is still found to be rewritten afterwards.
TEST(StatusMenusTest, EveryItemFollowsTheInterfaceLanguage)
{
    LocalizationManager& localization = LocalizationManager::shared();
    // The manager is shared by the whole process, so the locale found here is kept and set again
    // after the loop.
    const QString before = localization.locale();
    const auto& languages = SupportedLanguages::allWithAuto();
    const struct {
        const char* from;
        const char* to;
        QStringList preAuth;
        QStringList onboarding;
        QStringList full;
    } cases[] = {
        {"en", "de", {"Anmelden…", "-", "Murmelo beenden"},
            {"Einrichtung fortsetzen…", "-", "Abmelden", "-", "Murmelo beenden"},
            {"(off) Tastenkürzel: Right Super ✗", "-", "Sprache: Auto-detect ▸", "Verbesserte Erkennung", "-",
                "Murmelo beenden"}},
        {"de", "en", {"Sign In…", "-", "Quit Murmelo"},
            {"Continue Setup…", "-", "Log Out", "-", "Quit Murmelo"},
            {"(off) Hotkey: Right Super ✗", "-", "Language: Auto-detect ▸", "Enhanced recognition", "-",
                "Quit Murmelo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " → " + c.to);
        localization.setLocale(QString::fromLatin1(c.from));
        const auto preAuth = StatusMenus::buildPreAuthMenu(false, {});
        const auto onboarding = StatusMenus::buildPreAuthMenu(true, {});
        const auto full = StatusMenus::buildFullMenu(languages, "auto", false, {});
        StatusMenus::insertHotkeyLine(*full, "Right Super", false);

        // The switch comes after all three menus are built, so their texts are still in the first
        // language and only retranslate can bring them into the second.
        localization.setLocale(QString::fromLatin1(c.to));
        for (QMenu* menu : {preAuth.get(), onboarding.get(), full.get()})
            StatusMenus::retranslate(*menu, languages, "auto");
        EXPECT_EQ(lines(*preAuth), c.preAuth);
        EXPECT_EQ(lines(*onboarding), c.onboarding);
        EXPECT_EQ(lines(*full), c.full);

        ASSERT_TRUE(StatusMenus::updateHotkeyLine(*full, "Right Super", true));
        // Only the mark at the end may differ: chopping one character removes "✗" before "✓" is
        // added. The "(off) " prefix stays, so the line must still be disabled.
        EXPECT_EQ(lines(*full).first(), c.full.first().chopped(1) + "✓");
    }
    localization.setLocale(before);
}

TEST(StatusMenusTest, AnUnknownSymbolShowsTheMicrophoneCircle)
{
    StatusItem item;
    // setSymbol returns the name it really uses, so a caller can tell from the result that the
    // fallback was taken.
    EXPECT_EQ(item.setSymbol("mic.circle.fill"), "mic.circle.fill");
    EXPECT_FALSE(item.icon().isNull());
    EXPECT_EQ(item.setSymbol("no.such.symbol"), StatusItem::fallbackSymbol);
    EXPECT_EQ(item.symbolName(), StatusItem::fallbackSymbol);

    // The menu is kept and handed to the tray; replacing it keeps the new one.
    item.setMenu(std::make_unique<QMenu>());
    QMenu* first = item.menu();
    // The new menu is created while the item still holds the first, so the two cannot share an
    // address. The old pointer is only compared afterwards, not followed.
    item.setMenu(std::make_unique<QMenu>());
    EXPECT_NE(item.menu(), first);
}

} // namespace
