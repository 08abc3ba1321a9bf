// The tray symbol is drawn for the desktop's panel, never in the
// application's palette: the panel is not one of our windows.
#include "Platform/Desktop/TrayPanelColors.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/StatusItem/StatusItem.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPalette>

#include <gtest/gtest.h>

namespace {

QImage shown(const StatusItem& item)
{
    return item.icon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The colours of the pixels that are mostly opaque, without their alpha.
QSet<QRgb> opaqueColours(const QImage& image, int minimumAlpha = 255)
{
    QSet<QRgb> colours;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(argb.pixel(x, y)) >= minimumAlpha)
                colours << (argb.pixel(x, y) & 0xffffff);
    return colours;
}

TEST(StatusItemTest, TheSymbolIgnoresTheApplicationPaletteAndTakesThePanelsColour)
{
    const QPalette saved = QApplication::palette();
    StatusItem item;
    QPalette palette = saved;
    palette.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(palette);
    ASSERT_EQ(item.setSymbol(QStringLiteral("mic.circle")), QStringLiteral("mic.circle"));
    const QImage onLightPalette = shown(item);
    palette.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(palette);
    item.setSymbol(QStringLiteral("mic.circle"));
    const QImage onDarkPalette = shown(item);
    QApplication::setPalette(saved);
    ASSERT_FALSE(onLightPalette.isNull());
    EXPECT_EQ(onLightPalette, onDarkPalette);

    // The tray's colour, when it names one, is the symbol's only colour.
    const QColor panel(0xee, 0xcc, 0x22);
    EXPECT_EQ(opaqueColours(StatusItem::panelImage(QStringLiteral("mic.circle"), 24, panel)),
        (QSet<QRgb> {panel.rgb() & 0xffffff}));
    // Without one: a light symbol on a dark rim, readable on dark and light panels.
    int light = 0, dark = 0;
    for (const QRgb colour : opaqueColours(StatusItem::panelImage(QStringLiteral("mic.circle"), 24, std::nullopt), 192)) {
        const int lightness = QColor(colour).lightness();
        light += lightness > 200 ? 1 : 0;
        dark += lightness < 80 ? 1 : 0;
    }
    EXPECT_GT(light, 0);
    EXPECT_GT(dark, 0);
    // For a person to look at: the fallback on a dark and on a light panel.
    QImage panels(2 * 48 + 24, 64, QImage::Format_ARGB32_Premultiplied);
    panels.fill(QColor(0x24, 0x24, 0x24));
    QPainter painter(&panels);
    painter.fillRect(QRect(panels.width() / 2, 0, panels.width() / 2, panels.height()), QColor(0xf2, 0xf2, 0xf2));
    const QImage symbol = StatusItem::panelImage(QStringLiteral("mic.circle"), 48, std::nullopt);
    painter.drawImage(QPoint(6, 8), symbol);
    painter.drawImage(QPoint(panels.width() / 2 + 6, 8), symbol);
    painter.end();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    panels.save(folder + QStringLiteral("/tray-symbol-on-panels.png"));
    EXPECT_GT(DSColor::textPrimary().dark.lightness(), 200);
    EXPECT_LT(DSColor::textPrimary().light.lightness(), 80);
}

TEST(StatusItemTest, TheTrayColoursPropertyGivesItsForeground)
{
    EXPECT_EQ(TrayPanelColors::foregroundFromProperty({0xffff, 0x8080, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
        QColor(255, 128, 0));
    EXPECT_EQ(TrayPanelColors::foregroundFromProperty({0xffff, 0x8080}), std::nullopt);
    // Outside X11 (here: the offscreen platform) no tray names a colour.
    EXPECT_EQ(TrayPanelColors::foreground(), std::nullopt);
}

} // namespace
