// The program's own icon and symbols where the first windows show them, on a
// desktop with no icon theme: the welcome page's icon, the sign-in window's
// connection-error symbol and About's icon. Rendered in light and dark to
// build/tests/gallery/icon/ to look at.
#include "Platform/Appearance/Appearance.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/Onboarding/WelcomeStepView.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/TextFitCheck.h"
#include "support/NoIconTheme.h"

#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

namespace {

int inkedPixels(const QImage& image, const QColor& background)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                    + std::abs(c.blue() - background.blue())
                > 60;
        }
    return count;
}

// The icon's face: the cream bar in its middle, graphite beside it.
void expectTheProgramsIcon(const QImage& image, const QRect& square, const char* where)
{
    const QColor middle = image.pixelColor(square.center());
    const QColor beside = image.pixelColor(square.left() + square.width() / 8, square.center().y());
    EXPECT_GT(middle.lightness(), 220) << where << ": " << middle.name().toStdString();
    EXPECT_LT(beside.lightness(), 70) << where << ": " << beside.name().toStdString();
}

// Holds: with no icon theme, the welcome page and About show the program's
// own icon, and the sign-in window's connection-error screen its symbol.
TEST(AppIconRenderTest, TheFirstWindowsShowTheIconAndSymbolsWithNoIconTheme)
{
    TextFitCheck::Run run;
    const NoIconTheme noIconTheme;
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery/icon");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");

        WelcomeStepView welcome(std::nullopt);
        welcome.resize(560, 500);
        welcome.show();
        QCoreApplication::processEvents();
        const QImage welcomeImage = welcome.grab().toImage();
        welcomeImage.save(folder + QStringLiteral("/welcome") + suffix);
        auto* hero = welcome.findChild<QWidget*>(QStringLiteral("onboarding.welcome.") + QStringLiteral("icon"));
        ASSERT_TRUE(hero);
        const QRect heroBox(hero->mapTo(&welcome, QPoint(0, 0)), hero->size());
        // The icon is drawn 96 points square in the middle of its box (the rest is its shadow's room).
        expectTheProgramsIcon(welcomeImage, QRect(heroBox.center() - QPoint(47, 47), QSize(96, 96)), "welcome");

        AuthWindow auth;
        auth.showPage(AuthWindow::Page::connectionError, QStringLiteral("The service could not be reached."));
        auth.show();
        QCoreApplication::processEvents();
        const QImage authImage = auth.grab().toImage();
        authImage.save(folder + QStringLiteral("/connection-error") + suffix);
        auto* symbol = auth.findChild<QWidget*>(QStringLiteral("connectionErrorSymbol"));
        ASSERT_TRUE(symbol);
        EXPECT_TRUE(symbol->isVisible());
        const QImage symbolImage = symbol->grab().toImage();
        EXPECT_GT(inkedPixels(symbolImage, symbolImage.pixelColor(0, 0)), 100) << "the symbol draws nothing";

        AppIconView about(56, 12);
        about.show();
        QCoreApplication::processEvents();
        const QImage aboutImage = about.grab().toImage();
        aboutImage.save(folder + QStringLiteral("/about-icon") + suffix);
        expectTheProgramsIcon(aboutImage, aboutImage.rect(), "About");
    }
}

} // namespace
