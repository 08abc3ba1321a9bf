/*
 * Turns the stored theme name into a theme and its palette on each call; a stored value that is
 * not a string counts as absent.
 */
#include "UI/Theme/ThemeManager.h"

#include "Core/UserDefaults.h"

AppTheme ThemeManager::selectedTheme()
{
    const QVariant stored = UserDefaults::standard().value(storageKey);
    const QString raw = stored.typeId() == QMetaType::QString ? stored.toString() : QStringLiteral("pumpkinAzure");
    return AppThemes::fromRawValue(raw).value_or(defaultTheme);
}

ThemePalette ThemeManager::palette()
{
    return AppThemes::palette(selectedTheme());
}
