// "Follow the system": every window follows a change of the desktop's colour
// scheme made while the program runs, by either road it reaches Qt.
#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/DesignSystem/Modifiers/DSApplicationStyle.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Panels/AppColorSchemeMode.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// A window drawn by the design system: the canvas colour token.
class CanvasWindow : public QWidget {
public:
    CanvasWindow() { DSPaint::repaintOnStyleChanges(this); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::canvas().resolved()); }
};

void spin()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The colour the screen shows in the middle of a window.
QRgb shownColor(QWidget& window)
{
    spin();
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    return image.pixel(image.rect().center());
}

QPalette desktopPalette(bool dark)
{
    QPalette palette(dark ? QColor(0x31, 0x36, 0x3b) : QColor(0xef, 0xf0, 0xf1));
    palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x23, 0x26) : QColor(0xef, 0xf0, 0xf1));
    palette.setColor(QPalette::WindowText, dark ? QColor(0xfc, 0xfc, 0xfc) : QColor(0x23, 0x26, 0x29));
    return palette;
}

} // namespace

class DesktopAppearanceTest : public ::testing::Test {
protected:
    UserDefaults defaults {QString()};
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        AppColorSchemeModes::apply(AppColorSchemeMode::system);
        ASSERT_FALSE(Appearance::isDark(Appearance::shared().current()));
    }
    void TearDown() override
    {
        // The desktop of the test platform again: its theme reports a change.
        QEvent themeChange(QEvent::ThemeChange);
        QCoreApplication::sendEvent(qApp, &themeChange);
        spin();
        Appearance::shared().setApplicationAppearance(std::nullopt);
        UserDefaults::setStandard(nullptr);
    }
};

TEST_F(DesktopAppearanceTest, EveryWindowFollowsTheDesktopWhileTheSettingIsSystem)
{
    CanvasWindow drawn; // drawn by the design system
    QWidget plain; // drawn by Qt from the application palette
    plain.setAutoFillBackground(true);
    for (QWidget* window : {static_cast<QWidget*>(&drawn), &plain}) {
        window->resize(120, 80);
        window->show();
    }
    spin();
    const QRgb lightCanvas = DSColor::canvas().resolve(AppearanceName::aqua).rgb();
    const QRgb darkCanvas = DSColor::canvas().resolve(AppearanceName::darkAqua).rgb();
    EXPECT_EQ(shownColor(drawn), lightCanvas);
    EXPECT_EQ(shownColor(plain), lightCanvas);

    // A platform plugin gives the desktop's new palette as the application
    // palette.
    QApplication::setPalette(desktopPalette(true));
    spin();
    EXPECT_TRUE(Appearance::isDark(Appearance::shared().current()));
    EXPECT_EQ(Appearance::shared().desktopPalette().color(QPalette::Window).rgb(), qRgb(0x20, 0x23, 0x26));
    EXPECT_EQ(shownColor(drawn), darkCanvas);
    EXPECT_EQ(shownColor(plain), darkCanvas) << "the application's own palette, not the desktop's";
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgb(), darkCanvas);

    // The platform theme's own palette changed (here: back to the test
    // platform's light one) and Qt reports the theme change to the windows.
    QEvent themeChange(QEvent::ThemeChange);
    QCoreApplication::sendEvent(plain.windowHandle(), &themeChange);
    spin();
    EXPECT_FALSE(Appearance::isDark(Appearance::shared().current()));
    EXPECT_EQ(shownColor(drawn), lightCanvas);
    EXPECT_EQ(shownColor(plain), lightCanvas);

    // A chosen appearance stays while the desktop changes.
    AppColorSchemeModes::apply(AppColorSchemeMode::light);
    QApplication::setPalette(desktopPalette(true));
    spin();
    EXPECT_FALSE(Appearance::isDark(Appearance::shared().current()));
    EXPECT_EQ(shownColor(drawn), lightCanvas);
    EXPECT_EQ(shownColor(plain), lightCanvas);
    AppColorSchemeModes::apply(AppColorSchemeMode::system);
    spin();
    EXPECT_TRUE(Appearance::isDark(Appearance::shared().current())) << "the desktop's scheme, kept meanwhile";
    EXPECT_EQ(shownColor(plain), darkCanvas);
}
