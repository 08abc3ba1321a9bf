#pragma once

#include <QString>

#include <optional>

// Makes this program the desktop's handler of "murmelo://" links: a desktop
// entry in $XDG_DATA_HOME/applications declares x-scheme-handler/murmelo and
// runs the program with the link as its argument, and the user's
// mimeapps.list names that entry as the scheme's default unless another
// default is already set there. Files are written only when their content
// changes.
namespace UrlSchemeHandler {

inline const QString scheme = QStringLiteral("murmelo");
inline const QString desktopFileName = QStringLiteral("murmelo.desktop");
inline const QString mimeType = QStringLiteral("x-scheme-handler/murmelo");

QString desktopEntryPath();
QString mimeAppsListPath();
QString desktopEntryText(const QString& executable);
// mimeapps.list text with the scheme's default added when it has none.
QString withDefaultHandler(const QString& mimeAppsList);

// Nothing on success, else the failure's description.
std::optional<QString> install(const QString& executable);

} // namespace UrlSchemeHandler
