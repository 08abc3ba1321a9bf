#include "Platform/Symbols/Symbols.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// The source tree, found from this file's own path. With relative compiler
// paths (ccache's base folder) it is relative to the folder the compiler ran
// in: the build folder or one of its subfolders, above the test executable.
QString sourceRoot()
{
    QFileInfo self(QString::fromUtf8(__FILE__));
    if (self.isRelative()) {
        QDir base(QCoreApplication::applicationDirPath());
        do {
            const QFileInfo candidate(base.filePath(self.filePath()));
            if (candidate.exists()) {
                self = candidate;
                break;
            }
        } while (base.cdUp());
    }
    return QDir(self.absolutePath() + QStringLiteral("/../../src")).canonicalPath();
}

int opaquePixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 128;
    return count;
}

} // namespace

TEST(SymbolsTest, EveryNameInTheTableDrawsATintedShape)
{
    const QColor tint = QColor::fromRgb(200, 30, 40);
    for (const QString& name : Symbols::knownNames()) {
        ASSERT_TRUE(Symbols::resolves(name)) << name.toStdString();
        EXPECT_FALSE(Symbols::icon(name).isNull()) << name.toStdString();
        const QImage image = Symbols::image(name, 16, tint, 2.0);
        EXPECT_EQ(image.size(), QSize(32, 32));
        EXPECT_GT(opaquePixels(image), 20) << name.toStdString() << " draws nothing";
        // Every drawn pixel has the tint, whatever colour the file was drawn in.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                if (c.alpha() == 255) {
                    ASSERT_EQ(c.rgb(), tint.rgb()) << name.toStdString();
                }
            }
    }
    EXPECT_FALSE(Symbols::resolves(QStringLiteral("no.such.symbol")));
    EXPECT_TRUE(Symbols::icon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_EQ(opaquePixels(Symbols::image(QStringLiteral("no.such.symbol"), 16, tint)), 0);
}

TEST(SymbolsTest, EverySymbolNameUsedInTheCodeResolves)
{
    const QString root = sourceRoot();
    ASSERT_TRUE(QFileInfo(root + QStringLiteral("/Platform/Symbols/Symbols.cpp")).exists()) << root.toStdString();
    // String literals on lines that speak of symbols or icons and look like a
    // symbol name ("xmark", "stop.fill", "arrow.up.right").
    const QRegularExpression context(QStringLiteral("[Ss]ymbol|[Ii]con"));
    const QRegularExpression literal(
        QStringLiteral("\"([a-z][a-z0-9]*(?:\\.[a-z0-9]+)+|xmark|checkmark|plus|trash|globe)\""));
    QSet<QString> used;
    QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("Platform/Symbols/Symbols.cpp")))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        int lineNumber = 0;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine());
            ++lineNumber;
            if (!context.match(line).hasMatch())
                continue;
            auto matches = literal.globalMatch(line);
            while (matches.hasNext()) {
                const QString name = matches.next().captured(1);
                used.insert(name);
                EXPECT_TRUE(Symbols::resolves(name))
                    << name.toStdString() << " at " << path.toStdString() << ":" << lineNumber;
            }
        }
    }
    // The design system's own symbols are among those found.
    for (const char* name : {"stop.fill", "xmark", "chevron.right", "arrow.up.right", "info.circle.fill"})
        EXPECT_TRUE(used.contains(QString::fromLatin1(name))) << name;
}
