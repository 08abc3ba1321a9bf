#include "Platform/Symbols/Symbols.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPainter>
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

// Holds: every symbol is drawn with an icon that shows what its name says: a
// hand for "hand.raised.fill", a cloud for the cloud symbols, a chevron for a
// chevron. It is read from the Adwaita theme, or from our own drawings where
// the theme has nothing that close, and that file is there to draw. All of them
// are drawn beside their names to build/tests/symbols/symbol-sheet.png.
TEST(SymbolsTest, EachSymbolIsDrawnWithTheIconThatShowsIt)
{
    // Symbol name → Adwaita icon (folder/name), or ":own" for our drawing.
    const std::pair<const char*, const char*> map[] = {
        {"app.badge", ":own"},
        {"app.dashed", ":own"},
        {"arrow.clockwise", "actions/view-refresh"},
        {"arrow.down.circle", ":own"},
        {"arrow.down.circle.fill", ":own"},
        {"arrow.down.doc", "places/folder-download"},
        {"arrow.down.right", ":own"},
        {"arrow.down.right.and.arrow.up.left", "actions/view-restore"},
        {"arrow.triangle.2.circlepath", "emblems/emblem-synchronizing"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblems/emblem-synchronizing"},
        {"arrow.turn.down.right", ":own"},
        {"arrow.up.right", ":own"},
        {"arrow.up.right.square", ":own"},
        {"book", "legacy/accessories-dictionary"},
        {"building.2", ":own"},
        {"calendar", "mimetypes/x-office-calendar"},
        {"character.bubble", ":own"},
        {"chart.bar", ":own"},
        {"chart.bar.fill", ":own"},
        {"chart.bar.xaxis", ":own"},
        {"checklist", ":own"},
        {"checkmark", "actions/object-select"},
        {"checkmark.circle.fill", ":own"},
        {"checkmark.icloud", ":own"},
        {"checkmark.seal.fill", "emblems/emblem-default"},
        {"checkmark.shield", "status/security-high"},
        {"chevron.down", "actions/go-down"},
        {"chevron.left", "actions/go-previous"},
        {"chevron.right", "actions/go-next"},
        {"chevron.up.chevron.down", ":own"},
        {"circle.circle", "ui/radio-checked"},
        {"circle.lefthalf.filled", ":own"},
        {"clock", "actions/document-open-recent"},
        {"clock.arrow.circlepath", "actions/document-open-recent"},
        {"command", ":own"},
        {"divide.circle", ":own"},
        {"doc.on.doc", "actions/edit-copy"},
        {"doc.plaintext", "mimetypes/text-x-generic"},
        {"doc.text", "mimetypes/x-office-document"},
        {"envelope", "status/mail-unread"},
        {"envelope.badge", "status/mail-unread"},
        {"exclamationmark.circle", "emblems/emblem-important"},
        {"exclamationmark.icloud", ":own"},
        {"exclamationmark.shield.fill", ":own"},
        {"exclamationmark.triangle", "status/dialog-warning"},
        {"exclamationmark.triangle.fill", "status/dialog-warning"},
        {"face.smiling", "emotes/face-smile"},
        {"gear.badge.checkmark", "emblems/emblem-system"},
        {"gearshape", "emblems/emblem-system"},
        {"globe", ":own"},
        {"hand.raised.fill", ":own"},
        {"icloud", ":own"},
        {"icloud.slash", ":own"},
        {"info.circle", ":own"},
        {"info.circle.fill", ":own"},
        {"internaldrive", "devices/drive-harddisk"},
        {"key", "status/dialog-password"},
        {"key.fill", "status/dialog-password"},
        {"keyboard", "devices/input-keyboard"},
        {"laptopcomputer", "devices/computer"},
        {"link", ":own"},
        {"list.bullet", "actions/view-list-bullet"},
        {"lock.icloud", ":own"},
        {"lock.open", "status/changes-allow"},
        {"lock.shield", "status/security-high"},
        {"lock.shield.fill", "status/channel-secure"},
        {"macbook", "devices/computer"},
        {"magnifyingglass", "actions/system-search"},
        {"menubar.rectangle", "ui/focus-legacy-systray"},
        {"mic", "devices/audio-input-microphone"},
        {"mic.badge.plus", "devices/audio-input-microphone"},
        {"mic.badge.xmark", "status/microphone-disabled"},
        {"mic.circle", ":own"},
        {"mic.circle.fill", ":own"},
        {"mic.fill", "devices/audio-input-microphone"},
        {"moon", "status/weather-clear-night"},
        {"note.text", "mimetypes/text-x-generic"},
        {"paintbrush", "categories/applications-graphics"},
        {"paintpalette", "categories/applications-graphics"},
        {"pause.fill", "actions/media-playback-pause"},
        {"pencil", "actions/document-edit"},
        {"person", "status/avatar-default"},
        {"person.2", "legacy/system-users"},
        {"person.2.fill", "legacy/system-users"},
        {"person.2.wave.2", ":own"},
        {"person.crop.circle.badge.minus", ":own"},
        {"person.fill", "status/avatar-default"},
        {"person.fill.questionmark", ":own"},
        {"play.circle", ":own"},
        {"play.fill", "actions/media-playback-start"},
        {"plus", "actions/list-add"},
        {"plus.circle.fill", ":own"},
        {"questionmark.circle", ":own"},
        {"rectangle.portrait.and.arrow.right", "actions/system-log-out"},
        {"rectangle.topthird.inset.filled", "ui/focus-top-bar"},
        {"server.rack", "places/network-server"},
        {"sidebar.left", "actions/sidebar-show"},
        {"slash.circle", "actions/action-unavailable"},
        {"sparkles", ":own"},
        {"speaker.slash.fill", "status/audio-volume-muted"},
        {"speaker.wave.1.fill", "status/audio-volume-low"},
        {"speaker.wave.2", "status/audio-volume-medium"},
        {"speaker.wave.2.fill", "status/audio-volume-medium"},
        {"speaker.wave.3.fill", "status/audio-volume-high"},
        {"square", ":own"},
        {"square.and.arrow.up", "actions/send-to"},
        {"square.stack.3d.up", "actions/view-paged"},
        {"star", ":own"},
        {"star.fill", "status/starred"},
        {"stop.fill", ":own"},
        {"sun.max", "status/weather-clear"},
        {"tag", ":own"},
        {"tag.fill", ":own"},
        {"tag.slash", ":own"},
        {"text.bubble", ":own"},
        {"text.justify.leading", "actions/format-justify-left"},
        {"text.word.spacing", "actions/format-justify-fill"},
        {"textformat.abc", "actions/tools-check-spelling"},
        {"trash", "places/user-trash"},
        {"tray", ":own"},
        {"video.fill", "devices/camera-video"},
        {"wand.and.stars", ":own"},
        {"waveform", ":own"},
        {"waveform.slash", ":own"},
        {"wifi.slash", "status/network-wireless-offline"},
        {"xmark", "ui/window-close"},
        {"xmark.circle.fill", ":own"},
    };
    QStringList names;
    for (const auto& [name, icon] : map) {
        const QString symbol = QString::fromLatin1(name);
        names << symbol;
        const QString expected = QLatin1String(icon) == QLatin1String(":own")
            ? QString(QStringLiteral(":/symbols/") + symbol + QStringLiteral(".svg"))
            : QString(
                Symbols::adwaitaFolder() + QLatin1Char('/') + QLatin1String(icon) + QStringLiteral("-symbolic.svg"));
        EXPECT_EQ(Symbols::sourcePath(symbol).toStdString(), expected.toStdString()) << name;
        EXPECT_FALSE(Symbols::icon(symbol).isNull()) << name;
    }
    EXPECT_EQ(names.join(QLatin1Char(' ')).toStdString(), Symbols::knownNames().join(QLatin1Char(' ')).toStdString())
        << "the table above lists each symbol once, in order";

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
