#pragma once

#include <QByteArray>
#include <QIcon>
#include <QRectF>
#include <QString>

class QPainter;

// The program's own icon: one scalable drawing, bundled with the program and
// copied into the user's icon theme folder (hicolor, the theme every desktop
// falls back to) where the desktop entries name it.
namespace AppIcon {

// The icon name the desktop entries give (Icon=…).
inline const QString name = QStringLiteral("murmelo");

// The bundled SVG.
QString resourcePath();
QByteArray svg();
// The drawing at the sizes window managers and panels ask for.
QIcon icon();
// Draws the icon to fill rect.
void paint(QPainter& painter, const QRectF& rect);

// $XDG_DATA_HOME/icons/hicolor/scalable/apps/<name>.svg
QString installedPath();
// Writes the bundled SVG to installedPath() atomically, unless the file
// already holds it; false (with error) when it could not be written.
bool install(QString* error);

} // namespace AppIcon
