#pragma once

#include "Platform/Appearance/Appearance.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// The colour themes, in picker order. Stored by raw value (the case name).
enum class AppTheme : quint8 {
    graphiteGold,
    mocha,
    velvetIndigo,
    sunsetGold,
    arcticSteel,
    vividPop,
    graphiteTeal,
    sunflowerFire,
    pumpkinAzure,
    crimsonBaltic,
    caramelCoral,
    forestMoss,
    royalPlum
};

// A colour with a light and a dark member, chosen when it is drawn.
struct AdaptiveColor {
    QColor light;
    QColor dark;

    // The member for an appearance: dark when it matches dark aqua or vibrant dark.
    QColor resolve(AppearanceName appearance) const;
    // The member for the application's current appearance (call at paint time).
    QColor resolved() const;
};

// A theme's palette: six adaptive colours and four swatches for the picker.
struct ThemePalette {
    AdaptiveColor dark;
    AdaptiveColor primary;
    AdaptiveColor foreground;
    AdaptiveColor accent;
    AdaptiveColor surface;
    AdaptiveColor cream;
    QList<QColor> swatchColors;
};

namespace AppThemes {
QList<AppTheme> allCases();
QString rawValue(AppTheme theme);
inline QString id(AppTheme theme) { return rawValue(theme); }
// Exact, case-sensitive match of a case name.
std::optional<AppTheme> fromRawValue(const QString& raw);
QString displayName(AppTheme theme);
// A newly built palette.
ThemePalette palette(AppTheme theme);
} // namespace AppThemes

inline size_t qHash(AppTheme theme, size_t seed = 0)
{
    return qHash(AppThemes::rawValue(theme), seed);
}
