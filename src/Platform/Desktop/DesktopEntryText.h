#pragma once

#include <QByteArray>
#include <QString>

// Small helpers for writing freedesktop desktop entries.
namespace DesktopEntryText {

// The program path as one argument of an Exec line: quoted when it holds a
// reserved character, with the characters the format escapes inside quotes
// escaped, and "%" doubled so that it is never read as a field code.
QString quotedExecArgument(const QString& path);

// Writes text (or bytes) to path atomically (mode 0644), creating the folder;
// true when the file holds them afterwards. Leaves an identical file untouched.
bool writeIfChanged(const QString& path, const QString& text, QString* error);
bool writeIfChanged(const QString& path, const QByteArray& bytes, QString* error);

// Writes the desktop entry text to path as writeIfChanged does, and the
// program's icon the entry names (AppIcon) beside it, first, so that the
// entry never names an icon that is not there.
bool writeEntry(const QString& path, const QString& text, QString* error);

} // namespace DesktopEntryText
