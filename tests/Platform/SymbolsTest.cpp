#include "Platform/Symbols/Symbols.h"
#include "support/NoIconTheme.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>

#include <vector>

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

// Holds: every symbol name the code asks for is drawn from the program's own
// drawings, so that it shows on a desktop with no icon theme at all (none
// named and none on the search path).
TEST(SymbolsTest, EverySymbolNameUsedInTheCodeResolvesWithNoIconTheme)
{
    const NoIconTheme noIconTheme;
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
                EXPECT_TRUE(Symbols::sourcePath(name).startsWith(QLatin1String(":/symbols/")))
                    << name.toStdString() << " at " << path.toStdString() << ":" << lineNumber
                    << " is not one of our drawings";
                EXPECT_FALSE(Symbols::icon(name).isNull()) << name.toStdString();
                EXPECT_GT(opaquePixels(Symbols::image(name, 16, Qt::black, 2.0)), 20) << name.toStdString();
            }
        }
    }
    // The design system's own symbols are among those found, and the
    // connection-error screen's.
    for (const char* name : {"stop.fill", "xmark", "chevron.right", "arrow.up.right", "info.circle.fill", "wifi.slash"})
        EXPECT_TRUE(used.contains(QString::fromLatin1(name))) << name;
}

// Holds: a symbol whose name speaks of a mark inside its shape draws that mark:
// ink where the mark lies, the shape left open around it (a shield with a check
// mark is no filled shield). Points are in the drawing's 16-unit square.
TEST(SymbolsTest, AMarkInsideAShapeIsDrawn)
{
    const struct {
        const char* name;
        std::vector<QPointF> inked;
        std::vector<QPointF> clear;
    } drawings[] = {
        // The shield's rim and the check's corner and long arm; open above
        // and below the check.
        {"checkmark.shield", {{3.1, 6}, {7.2, 9.1}, {8.85, 7.45}}, {{8, 4.6}, {9.5, 10.5}}},
        // The badge round the check at the gear's foot, the check cut out of it.
        {"gear.badge.checkmark", {{12.6, 10.2}, {6, 1.5}}, {{12, 14}}},
    };
    const qreal scale = 4;
    for (const auto& d : drawings) {
        const QString name = QString::fromLatin1(d.name);
        const QImage image = Symbols::image(name, 16 * scale, Qt::black).convertToFormat(QImage::Format_ARGB32);
        const auto alphaAt = [&](const QPointF& at) { return qAlpha(image.pixel((at * scale).toPoint())); };
        for (const QPointF& at : d.inked)
            EXPECT_GT(alphaAt(at), 128) << d.name << " leaves (" << at.x() << ", " << at.y() << ") blank";
        for (const QPointF& at : d.clear)
            EXPECT_LT(alphaAt(at), 64) << d.name << " fills (" << at.x() << ", " << at.y() << ")";
    }
}

// Holds: every symbol is drawn from a drawing of ours, and draws a shape (none
// falls back to a blank or to an icon theme).
// Symbols that name different things are drawn differently: two share a
// drawing only when their names differ in the fill alone ("mic", "mic.fill"),
// or when they are listed below as one thing; a badge ("mic.badge.plus",
// "gear.badge.checkmark") is never left off its symbol. All of them are drawn
// beside their names to build/tests/symbols/symbol-sheet.png, to look at.
TEST(SymbolsTest, EachSymbolIsDrawnAndDifferentThingsAreDrawnDifferently)
{
    // Different names for one thing, with the drawing they share.
    const std::pair<const char*, const char*> oneThing[] = {
        {"arrow.triangle.2.circlepath", "arrow.triangle.2.circlepath.circle.fill"}, // two turning arrows
        {"clock", "clock.arrow.circlepath"}, // a clock, the theme's sign of the history
        {"doc.plaintext", "note.text"}, // a page of text
        {"laptopcomputer", "macbook"}, // a laptop
        {"paintbrush", "paintpalette"}, // a brush over a palette
    };
    const auto withoutFill = [](const QString& name) {
        QStringList parts = name.split(QLatin1Char('.'));
        parts.removeAll(QStringLiteral("fill"));
        return parts.join(QLatin1Char('.'));
    };
    const auto mayShare = [&](const QString& a, const QString& b) {
        if (withoutFill(a) == withoutFill(b))
            return true;
        for (const auto& [first, second] : oneThing)
            if ((a == QLatin1String(first) && b == QLatin1String(second))
                || (a == QLatin1String(second) && b == QLatin1String(first)))
                return true;
        return false;
    };

    const QStringList names = Symbols::knownNames();
    ASSERT_GT(names.size(), 100);
    QHash<QByteArray, QStringList> drawnAlike;
    for (const QString& name : names) {
        const QString path = Symbols::sourcePath(name);
        EXPECT_TRUE(path.startsWith(QLatin1String(":/symbols/")))
            << name.toStdString() << " is drawn from '" << path.toStdString() << "'";
        const QImage image = Symbols::image(name, 32, Qt::black);
        EXPECT_GT(opaquePixels(image), 40) << name.toStdString() << " draws (nearly) nothing";
        const QImage shape = image.convertToFormat(QImage::Format_ARGB32);
        drawnAlike[QByteArray(reinterpret_cast<const char*>(shape.constBits()), shape.sizeInBytes())] << name;
    }
    for (const QStringList& alike : std::as_const(drawnAlike))
        for (qsizetype i = 0; i < alike.size(); ++i)
            for (qsizetype j = i + 1; j < alike.size(); ++j)
                EXPECT_TRUE(mayShare(alike[i], alike[j]))
                    << alike[i].toStdString() << " and " << alike[j].toStdString() << " are drawn alike";
    // The listed pairs are still symbols of the table.
    for (const auto& [first, second] : oneThing) {
        EXPECT_TRUE(names.contains(QLatin1String(first))) << first;
        EXPECT_TRUE(names.contains(QLatin1String(second))) << second;
    }

    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/symbols");
    ASSERT_TRUE(QDir().mkpath(folder));
    const int columns = 4;
    const QSize cell(300, 44);
    QImage sheet(columns * cell.width(), int((names.size() + columns - 1) / columns) * cell.height(),
        QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < names.size(); ++i) {
        const QPoint at((i % columns) * cell.width(), (i / columns) * cell.height());
        Symbols::paint(painter, QRectF(at.x() + 4, at.y() + 4, 36, 36), names[i], 32, Qt::black);
        Symbols::paint(painter, QRectF(at.x() + 44, at.y() + 14, 16, 16), names[i], 14, Qt::black);
        painter.setPen(Qt::black);
        painter.drawText(QRect(at + QPoint(66, 0), cell - QSize(68, 0)), Qt::AlignVCenter, names[i]);
    }
    painter.end();
    EXPECT_TRUE(sheet.save(folder + QStringLiteral("/symbol-sheet.png")));
}
