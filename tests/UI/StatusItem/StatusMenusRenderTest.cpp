// Renderings of the status menus in both appearances.
#include "Core/SupportedLanguages.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/StatusItem/StatusMenus.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

// Builds the signed-out menu and the full menu, and draws each off screen into a light and a dark
// PNG under the gallery folder beside the executable. Nothing is compared with a stored picture:
// the test fails when the folder or an image cannot be written.
void saveRendering(QWidget& widget, const QString& name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        // Measured again in each pass, after the appearance is set, because the image below takes
        // its size from the widget.
        widget.adjustSize();
        QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        const QString theme = Appearance::isDark(appearance) ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(QDir(folder).filePath(name + QLatin1Char('-') + theme + QStringLiteral(".png"))));
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

TEST(StatusMenusRenderTest, StatusMenusRender)
{
    const auto preAuth = StatusMenus::buildPreAuthMenu(false, {});
    saveRendering(*preAuth, "status-menu-pre-sign-in");
    const auto full = StatusMenus::buildFullMenu(SupportedLanguages::allWithAuto(), "en", true, {});
    StatusMenus::insertHotkeyLine(*full, "Right Super", true);
    // A newly built menu has no language checked; this refresh marks the row for "en" and sets the
    // enhanced item, so the picture shows both states.
    StatusMenus::refreshFullMenu(*full, SupportedLanguages::allWithAuto(), "en", true);
    saveRendering(*full, "status-menu-full");
}

} // namespace
