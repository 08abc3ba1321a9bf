#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

// System-symbol names ("xmark", "stop.fill", …) drawn on Linux. One table maps
// each name to a symbolic icon of the Adwaita theme, read from that theme's
// own folder whatever icon theme the desktop uses, so the look is the same
// everywhere; names Adwaita has no fitting icon for are our own SVGs under
// resources/symbols. Symbolic icons are one-colour shapes: they are tinted to
// the caller's colour when drawn.
namespace Symbols {

// The folder the Adwaita theme's scalable icons are read from.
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
