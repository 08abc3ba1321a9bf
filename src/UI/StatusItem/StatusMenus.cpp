/*
 * Builds the status menus as QMenu trees and later updates them in place. Items made from a
 * translation key keep that key as a property, and the hotkey line keeps its hotkey and state the
 * same way, so retranslate can rebuild titles from the menu itself. A full menu is built first and
 * gets its language checkmark from refreshFullMenu. The hotkey line goes in at the top through
 * insertHotkeyLine, and updateHotkeyLine looks for it only there.
 */
#include "UI/StatusItem/StatusMenus.h"

#include "Localization/LocalizationManager.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

namespace StatusMenus {

namespace {

QString t(const QString& key)
{
    return LocalizationManager::shared().t(key);
}

// The hotkey line's hotkey text and state.
constexpr const char* hotkeyProperty = "statusMenuHotkey";
constexpr const char* hotkeyActiveProperty = "statusMenuHotkeyActive";

// Stores the key beside the translated text, because retranslate skips a plain item that has none.
// With an empty action the item is still added, but a click does nothing.
QAction* addItem(QMenu& menu, const QString& titleKey, const std::function<void()>& action)
{
    QAction* item = menu.addAction(t(titleKey));
    item->setProperty(textKeyProperty, titleKey);
    if (action)
        QObject::connect(item, &QAction::triggered, &menu, [action] { action(); });
    return item;
}

void addQuit(QMenu& menu, const std::function<void()>& quit)
{
    QAction* item = addItem(menu, QStringLiteral("menu.quit"), quit);
    item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

QString languageTitle(const QString& name)
{
    return t(QStringLiteral("menu.language")) + QLatin1Char(' ') + name;
}

} // namespace

// Gives 0 for a null action and also for one without the property, so 0 cannot serve as a real
// tag.
int tagOf(const QAction* action)
{
    return action ? action->property(tagProperty).toInt() : 0;
}

std::unique_ptr<QMenu> buildPreAuthMenu(bool continueOnboarding, const PreAuthActions& actions)
{
    auto menu = std::make_unique<QMenu>();
    fillPreAuthMenu(*menu, continueOnboarding, actions);
    return menu;
}

void fillPreAuthMenu(QMenu& menu, bool continueOnboarding, const PreAuthActions& actions)
{
    // Clearing first lets the same menu be filled again; the old items belong to the menu and are
    // deleted along with their connections.
    menu.clear();
    if (continueOnboarding) {
        addItem(menu, QStringLiteral("menu.continueOnboarding"), actions.openAuthWindow);
        menu.addSeparator();
        addItem(menu, QStringLiteral("menu.logOut"), actions.logOut);
    } else {
        addItem(menu, QStringLiteral("menu.signIn"), actions.openAuthWindow);
    }
    menu.addSeparator();
    addQuit(menu, actions.quit);
}

// The first row with the code wins. A code that matches no row is shown as auto-detect.
QString currentLanguageName(const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage)
{
    for (const auto& row : languages) {
        if (row.code == primaryLanguage)
            return row.name;
    }
    return t(QStringLiteral("onboarding.language.autoDetect"));
}

std::unique_ptr<QMenu> buildFullMenu(const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage,
    bool enhancedEnabled, const FullActions& actions)
{
    auto menu = std::make_unique<QMenu>();
    // addMenu does not take ownership, so the parent given here is what deletes the submenu.
    auto* languageMenu = new QMenu(menu.get());
    for (qsizetype i = 0; i < languages.size(); ++i) {
        // The separator goes in before the row at this index: with a count of 3 and five languages
        // it falls between the third and fourth. A list no longer than the count gets none.
        if (i == popularLanguageCount)
            languageMenu->addSeparator();
        QAction* item = languageMenu->addAction(languages[i].name);
        item->setCheckable(true);
        // The code kept here is what refreshFullMenu compares to place the checkmark; rows start
        // unchecked.
        item->setData(languages[i].code);
        const QString code = languages[i].code;
        const auto select = actions.selectLanguage;
        QObject::connect(item, &QAction::triggered, languageMenu, [select, code] {
            if (select)
                select(code);
        });
    }
    languageMenu->setTitle(languageTitle(currentLanguageName(languages, primaryLanguage)));
    menu->addMenu(languageMenu);

    QAction* enhanced = addItem(*menu, QStringLiteral("settings.enhancedRecognition"), actions.toggleEnhancedMode);
    enhanced->setProperty(tagProperty, enhancedItemTag);
    // Qt flips a checkable action before it emits triggered, so a click while off goes from false
    // to true, and the second handler below turns it back to false.
    enhanced->setCheckable(true);
    enhanced->setChecked(enhancedEnabled);
    // A click asks for confirmation first: the checkmark follows the
    // setting, never the click.
    QObject::connect(
        enhanced, &QAction::triggered, enhanced, [enhanced] { enhanced->setChecked(!enhanced->isChecked()); });

    menu->addSeparator();
    addQuit(*menu, actions.quit);

    // The signal comes just before the menu opens, which gives the callback the chance to bring it
    // up to date. The menu is also the connection's context, so the raw pointer cannot outlive it.
    if (actions.aboutToShow) {
        QMenu* raw = menu.get();
        const auto aboutToShow = actions.aboutToShow;
        QObject::connect(raw, &QMenu::aboutToShow, raw, [raw, aboutToShow] { aboutToShow(*raw); });
    }
    return menu;
}

void retranslate(QMenu& menu, const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage)
{
    for (QAction* item : menu.actions()) {
        if (item->isSeparator())
            continue;
        QString text;
        // Only top-level items are visited, so the language names inside the submenu stay as they
        // are; just its title is rebuilt.
        if (item->menu()) {
            text = languageTitle(currentLanguageName(languages, primaryLanguage));
        } else if (const QVariant hotkey = item->property(hotkeyProperty); hotkey.isValid()) {
            text = hotkeyLineTitle(hotkey.toString(), item->property(hotkeyActiveProperty).toBool());
        } else if (const QVariant key = item->property(textKeyProperty); key.isValid()) {
            text = t(key.toString());
        } else {
            // An item with neither property has no source for a new title and keeps its text.
            continue;
        }
        // An unchanged text is not set again: a tray that shows the menu
        // over D-Bus is told of every change.
        if (item->text() != text)
            item->setText(text);
    }
}

// Safe to call without starting an action: setChecked emits toggled, while the callbacks hang on
// triggered.
void refreshFullMenu(
    QMenu& menu, const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage, bool enhancedEnabled)
{
    retranslate(menu, languages, primaryLanguage);
    for (QAction* item : menu.actions()) {
        if (QMenu* submenu = item->menu()) {
            for (QAction* row : submenu->actions()) {
                if (row->isSeparator())
                    continue;
                const QVariant code = row->data();
                // The type test keeps a row without data, which would read as an empty string,
                // from matching an empty primaryLanguage.
                row->setChecked(code.typeId() == QMetaType::QString && code.toString() == primaryLanguage);
            }
        } else if (tagOf(item) == enhancedItemTag) {
            item->setChecked(enhancedEnabled);
        }
    }
}

void insertHotkeyLine(QMenu& menu, const QString& hotkey, bool isActive)
{
    const QList<QAction*> items = menu.actions();
    // Both inserts use the old first item as their anchor, so the order becomes line, separator,
    // old items. A null anchor makes insertAction append, which gives the same order in an empty
    // menu.
    QAction* before = items.isEmpty() ? nullptr : items.first();
    auto* line = new QAction(hotkeyLineTitle(hotkey, isActive), &menu);
    line->setProperty(hotkeyProperty, hotkey);
    line->setProperty(hotkeyActiveProperty, isActive);
    line->setEnabled(false);
    menu.insertAction(before, line);
    auto* separator = new QAction(&menu);
    separator->setSeparator(true);
    menu.insertAction(before, separator);
}

// For a label "Hotkey" and an active "Ctrl+D" this gives "Hotkey: Ctrl+D ✓".
QString hotkeyLineTitle(const QString& hotkey, bool isActive)
{
    return t(QStringLiteral("settings.hotkey")) + QStringLiteral(": ") + hotkey + QLatin1Char(' ')
        + (isActive ? QStringLiteral("✓") : QStringLiteral("✗"));
}

// Returns false and changes nothing when the first item is not a hotkey line, so the caller can
// tell that one has yet to be inserted.
bool updateHotkeyLine(QMenu& menu, const QString& hotkey, bool isActive)
{
    const QList<QAction*> items = menu.actions();
    // The line is known by what it holds, not by its text, which is in
    // whichever language was current when it was written.
    if (items.isEmpty() || !items.first()->property(hotkeyProperty).isValid())
        return false;
    QAction* line = items.first();
    // The properties must change together with the text, or the next retranslate would bring back
    // the old hotkey and mark.
    line->setProperty(hotkeyProperty, hotkey);
    line->setProperty(hotkeyActiveProperty, isActive);
    line->setText(hotkeyLineTitle(hotkey, isActive));
    return true;
}

} // namespace StatusMenus
