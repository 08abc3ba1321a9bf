#pragma once

#include "Core/SupportedLanguages.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QMenu;

// The two menus of the status item. The pre-sign-in menu offers sign-in (or,
// for a signed-in user who has not finished onboarding, continuing it and
// logging out) and quitting. The full menu offers the dictation language (a
// submenu: the popular languages, a separator, the others), enhanced
// recognition (a checkable item tagged enhancedItemTag) and quitting; the
// hotkey line is inserted at its top later. Language items carry their
// code as data. Texts come from the interface string table; every item keeps
// what its text is made of, so that retranslate() words a menu already
// built in the current interface language.
namespace StatusMenus {

inline constexpr int enhancedItemTag = 101;
inline constexpr int popularLanguageCount = 17;
// The property that holds an item's tag.
inline constexpr const char* tagProperty = "statusMenuTag";
// The property that holds the string-table key of an item's text.
inline constexpr const char* textKeyProperty = "statusMenuTextKey";

struct PreAuthActions {
    std::function<void()> openAuthWindow;
    std::function<void()> logOut;
    std::function<void()> quit;
};

struct FullActions {
    std::function<void(const QString& code)> selectLanguage;
    std::function<void()> toggleEnhancedMode;
    std::function<void()> quit;
    // Called each time the menu is about to open.
    std::function<void(QMenu&)> aboutToShow;
};

std::unique_ptr<QMenu> buildPreAuthMenu(bool continueOnboarding, const PreAuthActions& actions);
// Replaces the items of a pre-sign-in menu by those of the case given.
void fillPreAuthMenu(QMenu& menu, bool continueOnboarding, const PreAuthActions& actions);

std::unique_ptr<QMenu> buildFullMenu(const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage,
    bool enhancedEnabled, const FullActions& actions);

// The name of the first row whose code is primaryLanguage, else the
// "onboarding.language.autoDetect" text.
QString currentLanguageName(const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage);

// Words every item of either menu in the current interface language: the
// items named by a string-table key, the hotkey line and the language title.
void retranslate(QMenu& menu, const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage);

// The refresh before the full menu opens: every text (retranslate), the
// checkmark of the primary language's row, and the enhanced item's state.
void refreshFullMenu(QMenu& menu, const QList<SupportedLanguages::Pair>& languages, const QString& primaryLanguage,
    bool enhancedEnabled);

// The hotkey line, disabled, at the top, with a separator below it.
void insertHotkeyLine(QMenu& menu, const QString& hotkey, bool isActive);
// Rewrites the hotkey line with the hotkey and its state, when the first item
// is that line; false when nothing changed (a rebuilt menu has none yet).
bool updateHotkeyLine(QMenu& menu, const QString& hotkey, bool isActive);
// "<hotkey text>: <hotkey> ✓|✗" in the current interface language.
QString hotkeyLineTitle(const QString& hotkey, bool isActive);

int tagOf(const QAction* action);

} // namespace StatusMenus
