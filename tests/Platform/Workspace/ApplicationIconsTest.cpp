// Icons of source applications: found through the installed desktop entries by
// window class, file id or name; a name is never turned into a path.
#include "Platform/Workspace/ApplicationIcons.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {

// ASSERT_TRUE leaves only this helper when the file can't be opened, so the calling test would
// carry on without the entry. It also needs the helper to return void. The QFile closes at the end
// of the scope, which puts the whole entry on disk before the caller goes on.
void writeEntry(const QString& folder, const QString& file, const QString& body)
{
    QDir().mkpath(folder);
    QFile f(folder + QLatin1Char('/') + file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body.toUtf8());
}

} // namespace

TEST(ApplicationIconsTest, MatchesEntriesByClassIdAndNameAndNeverBuildsAPathFromTheName)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString apps = data + QStringLiteral("/applications");
    const QString iconPath = data + QStringLiteral("/mail-icon.png");
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(iconPath));
    // The action group after the main one has its own Name and Icon, so a reader that ignored
    // group headers would take those over the real ones.
    writeEntry(apps, QStringLiteral("org.example.Mailer.desktop"),
        QStringLiteral("[Desktop Entry]\nType=Application\nName=Example Mail\nStartupWMClass=mailer-wm\nIcon=")
            + iconPath + QStringLiteral("\n[Desktop Action New]\nName=Hostile\nIcon=/etc/passwd\n"));
    // An entry whose icon file is missing gives no icon.
    writeEntry(apps, QStringLiteral("broken.desktop"),
        QStringLiteral("[Desktop Entry]\nName=Broken\nIcon=/nonexistent/icon.png\n"));
    // The entries were written just now, so they have to be loaded before the lookups below.
    ApplicationIcons::reload();

    // The window class matches in any case, and "mailer" is the last dotted part of the file id,
    // in lower case.
    for (const QString& name : {QStringLiteral("mailer-wm"), QStringLiteral("MAILER-WM"),
             QStringLiteral("org.example.Mailer"), QStringLiteral("mailer"), QStringLiteral("Example Mail")})
        EXPECT_FALSE(ApplicationIcons::icon(name).isNull()) << name.toStdString();
    // "example mail" differs from the entry's name only in case and must not match. The icon path
    // names a real, readable image, so a null icon shows that the text was not opened as a file.
    for (const QString& name : {QStringLiteral("example mail"), QStringLiteral("Hostile"), QStringLiteral("Broken"),
             QStringLiteral("../../mail-icon"), iconPath, QStringLiteral("/etc/passwd"), QString()})
        EXPECT_TRUE(ApplicationIcons::icon(name).isNull()) << name.toStdString();
}
