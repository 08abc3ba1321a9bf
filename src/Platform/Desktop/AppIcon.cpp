/*
 * Serves the bundled SVG icon as raw bytes, as a multi-size QIcon, as a drawing on a given
 * painter, and as a file in the user's icon theme folder. Everything that reads the drawing gets
 * its path from resourcePath(), which registers the resource first.
 */
#include "Platform/Desktop/AppIcon.h"

#include "Platform/Desktop/DesktopEntryText.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QSvgRenderer>

// Outside any namespace: the resource initialiser is a global function.
static void initAppIconResources()
{
    Q_INIT_RESOURCE(AppIcon);
}

namespace AppIcon {

QString resourcePath()
{
    // A function-local static runs the registration once, on the first call, even when several
    // threads arrive together.
    static const bool initialised = [] {
        initAppIconResources();
        return true;
    }();
    Q_UNUSED(initialised);
    return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

QByteArray svg()
{
    QFile file(resourcePath());
    // An empty result stands for a resource that cannot be opened; install() relies on it.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QIcon icon()
{
    // Drawn here rather than left to an icon engine plugin, so that the icon
    // is there whatever plugins are installed.
    QIcon icon;
    QSvgRenderer renderer(resourcePath());
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        // A new pixmap's contents are undefined, and the drawing may not cover all of it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, side, side));
        // Painting has to end before the pixmap is handed on.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void paint(QPainter& painter, const QRectF& rect)
{
    QSvgRenderer renderer(resourcePath());
    // The caller gets its painter back with its own render hints.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, rect);
    painter.restore();
}

QString installedPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
               + QStringLiteral("/icons/hicolor/scalable/apps"))
        .filePath(name + QStringLiteral(".svg"));
}

bool install(QString* error)
{
    const QByteArray bytes = svg();
    // Stops here so that an empty file never replaces an installed icon.
    if (bytes.isEmpty()) {
        if (error)
            *error = QStringLiteral("The bundled icon is missing");
        return false;
    }
    return DesktopEntryText::writeIfChanged(installedPath(), bytes, error);
}

} // namespace AppIcon
