#pragma once

#include "UI/Theme/AppTheme.h"

// The current theme: read from "selectedAppTheme" in the standard user
// defaults at every access (absent or unknown: pumpkinAzure). Nothing is
// cached; change the theme by writing the raw value under that key.
class ThemeManager {
public:
    static inline const QString storageKey = QStringLiteral("selectedAppTheme");
    static constexpr AppTheme defaultTheme = AppTheme::pumpkinAzure;

    static AppTheme selectedTheme();
    static ThemePalette palette();
};
