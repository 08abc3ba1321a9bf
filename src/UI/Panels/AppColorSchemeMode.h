#pragma once

#include <QString>

#include <optional>

class UserDefaults;

// The colour-scheme setting: follow the desktop, always light, always dark.
enum class AppColorSchemeMode { system, light, dark };

namespace AppColorSchemeModes {

inline const QString storageKey = QStringLiteral("appColorSchemeMode");

inline constexpr AppColorSchemeMode allCases[]
    = {AppColorSchemeMode::system, AppColorSchemeMode::light, AppColorSchemeMode::dark};

QString rawValue(AppColorSchemeMode mode);
// Exactly "system", "light" or "dark" (case-sensitive); nullopt otherwise.
std::optional<AppColorSchemeMode> fromRawValue(const QString& raw);
QString displayName(AppColorSchemeMode mode);
QString icon(AppColorSchemeMode mode);

// The stored mode; system when absent or unknown.
AppColorSchemeMode stored(const UserDefaults& defaults);
// Sets the whole application's appearance: none for system, else light or dark.
void apply(AppColorSchemeMode mode);

} // namespace AppColorSchemeModes
