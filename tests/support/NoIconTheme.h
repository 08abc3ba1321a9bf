#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

// No icon theme named and none on the search path while it lives, as on a
// desktop that has none installed; the former ones come back afterwards.
struct NoIconTheme {
    const QString name = QIcon::themeName();
    const QString fallback = QIcon::fallbackThemeName();
    const QStringList paths = QIcon::themeSearchPaths();
    NoIconTheme()
    {
        QIcon::setThemeName(QString());
        QIcon::setFallbackThemeName(QString());
        QIcon::setThemeSearchPaths({});
    }
    ~NoIconTheme()
    {
        QIcon::setThemeSearchPaths(paths);
        QIcon::setFallbackThemeName(fallback);
        QIcon::setThemeName(name);
    }
    NoIconTheme(const NoIconTheme&) = delete;
    NoIconTheme& operator=(const NoIconTheme&) = delete;
};
