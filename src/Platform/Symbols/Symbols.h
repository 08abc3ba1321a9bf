#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

// System-symbol names ("xmark", "stop.fill", …) drawn on Linux. Each name is
// drawn from our own SVG under resources/symbols, bundled with the program, so
// that no symbol depends on the icon theme the desktop has (or lacks); one
// table gives, for a name without a drawing of ours, the symbolic icon of the
// Adwaita theme to read from that theme's own folder instead. Symbols are
// one-colour shapes: they are tinted to the caller's colour when drawn.
namespace Symbols {

// The folder the Adwaita theme's scalable icons are read from, for a name
// without a drawing of ours.
QString adwaitaFolder();
// Every name the table knows.
QStringList knownNames();
// The SVG file drawn for name; empty when the name is unknown or its file is missing.
QString sourcePath(const QString& name);
bool resolves(const QString& name);

// The untinted icon; a null icon when the name does not resolve.
QIcon icon(const QString& name);
// The symbol drawn in a pointSize × pointSize square and tinted with color.
QImage image(const QString& name, qreal pointSize, const QColor& color, qreal devicePixelRatio = 1.0);
// Draws the symbol, tinted, centred in rect at pointSize points.
void paint(QPainter& painter, const QRectF& rect, const QString& name, qreal pointSize, const QColor& color);

} // namespace Symbols
