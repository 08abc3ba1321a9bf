/*
 * Registers the installed Inter faces with Qt and maps the requested family name onto them. The
 * count is kept in a static under a mutex, so later calls return the first result.
 */
#include "Platform/Fonts/FontRegistry.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QMutex>

namespace {

const QString interVariableFamily = QStringLiteral("Inter Variable");
const QString interFamily = QStringLiteral("Inter");

} // namespace

namespace FontRegistry {

QString interFontFolder()
{
    return QStringLiteral("/usr/share/fonts/opentype/inter");
}

int registerInterFonts()
{
    static QMutex mutex;
    // -1 means not tried yet. A first run that finds no face stores 0, which also counts as done
    // and is not retried.
    static int registered = -1;
    QMutexLocker lock(&mutex);
    if (registered >= 0)
        return registered;

    registered = 0;
    // The upright faces the type scale uses, light to bold.
    const QStringList faces = {QStringLiteral("Inter-Light.otf"), QStringLiteral("Inter-Regular.otf"),
        QStringLiteral("Inter-Medium.otf"), QStringLiteral("Inter-SemiBold.otf"), QStringLiteral("Inter-Bold.otf")};
    const QDir folder(interFontFolder());
    for (const QString& face : faces) {
        const QString path = folder.filePath(face);
        // A missing or unreadable face is skipped, and the rest still load.
        if (QFile::exists(path) && QFontDatabase::addApplicationFont(path) >= 0)
            ++registered;
    }
    QFont::insertSubstitution(interVariableFamily, interFamily);
    return registered;
}

} // namespace FontRegistry
