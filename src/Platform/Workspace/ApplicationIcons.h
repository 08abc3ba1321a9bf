#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

// Icons of desktop applications by the name a record keeps as its source
// application (which may come from another device through sync). The name is
// only compared with the installed desktop entries (StartupWMClass, the desktop
// file id, the Name) and never becomes part of a path; the icon is the entry's
// theme icon. The entries are read once, on first use.
namespace ApplicationIcons {

// A null icon when no entry matches.
QIcon icon(const QString& applicationName);
// The desktop-entry folders read ($XDG_DATA_HOME and $XDG_DATA_DIRS applications).
QStringList entryFolders();
// Reads the entries again (after the folders changed, in tests).
void reload();

} // namespace ApplicationIcons
