#pragma once

#include <QString>

// Small helpers for writing freedesktop desktop entries.
namespace DesktopEntryText {

// The program path as one argument of an Exec line: quoted when it holds a
// reserved character, with the characters the format escapes inside quotes
// escaped, and "%" doubled so that it is never read as a field code.
QString quotedExecArgument(const QString& path);

// Writes text to path atomically (mode 0644), creating the folder; true when
// the file holds text afterwards. Leaves an identical file untouched.
bool writeIfChanged(const QString& path, const QString& text, QString* error);

} // namespace DesktopEntryText
