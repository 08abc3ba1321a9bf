/*
 * Converts the colour-scheme mode to and from its stored string, gives its name and symbol for
 * display, and passes it to the application's appearance. Reading and applying are separate steps:
 * stored() changes nothing on screen, and apply() saves nothing, so a caller that wants both must
 * do both.
 */
#include "UI/Panels/AppColorSchemeMode.h"

#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"

namespace AppColorSchemeModes {

QString rawValue(AppColorSchemeMode mode)
{
    switch (mode) {
    case AppColorSchemeMode::system: return QStringLiteral("system");
    case AppColorSchemeMode::light: return QStringLiteral("light");
    case AppColorSchemeMode::dark: return QStringLiteral("dark");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("system");
}

// Searches by way of rawValue(), so the spellings exist in one place; a new mode must also be
// added to allCases to be found.
std::optional<AppColorSchemeMode> fromRawValue(const QString& raw)
{
    for (const AppColorSchemeMode mode : allCases)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

QString displayName(AppColorSchemeMode mode)
{
    const LocalizationManager& l10n = LocalizationManager::shared();
    switch (mode) {
    case AppColorSchemeMode::system: return l10n.t(QStringLiteral("appearance.system"));
    case AppColorSchemeMode::light: return l10n.t(QStringLiteral("appearance.light"));
    case AppColorSchemeMode::dark: return l10n.t(QStringLiteral("appearance.dark"));
    }
    return {};
}

QString icon(AppColorSchemeMode mode)
{
    switch (mode) {
    case AppColorSchemeMode::system: return QStringLiteral("circle.lefthalf.filled");
    case AppColorSchemeMode::light: return QStringLiteral("sun.max");
    case AppColorSchemeMode::dark: return QStringLiteral("moon");
    }
    return {};
}

// An absent setting becomes an empty string, which matches no mode, so the last value_or covers
// absent and unknown values alike.
AppColorSchemeMode stored(const UserDefaults& defaults)
{
    return fromRawValue(defaults.string(storageKey).value_or(QString())).value_or(AppColorSchemeMode::system);
}

void apply(AppColorSchemeMode mode)
{
    switch (mode) {
    case AppColorSchemeMode::system: Appearance::shared().setApplicationAppearance(std::nullopt); break;
    case AppColorSchemeMode::light: Appearance::shared().setApplicationAppearance(AppearanceName::aqua); break;
    case AppColorSchemeMode::dark: Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua); break;
    }
}

} // namespace AppColorSchemeModes
