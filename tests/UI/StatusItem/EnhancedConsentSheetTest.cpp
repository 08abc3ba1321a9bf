// The confirmation sheet for enhanced recognition, and renderings of it and
// of the status menus in both appearances.
#include "UI/StatusItem/EnhancedConsentSheet.h"
#include "Core/SupportedLanguages.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/StatusItem/StatusMenus.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

// Builds the consent sheet in its enabling and disabling forms, checks its texts, size limits and
// button callbacks, then draws it and the two status menus to PNG files. Expected texts go through
// t, which asks the shared localization manager, so they follow the active locale. The drawings
// are for looking at: saveRendering fails a test when the folder or an image cannot be written,
// not when a picture changes.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Returns void because ASSERT_TRUE leaves the function with a plain return; on failure only this
// helper stops and the calling test goes on.
void saveRendering(QWidget& widget, const QString& name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        widget.adjustSize();
        // Twice the pixels at a device pixel ratio of 2 keep the logical size: a 300 by 200 widget
        // gives a 600 by 400 image. A new QImage has uninitialised pixels, hence the transparent
        // fill.
        QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        const QString theme = Appearance::isDark(appearance) ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(QDir(folder).filePath(name + QLatin1Char('-') + theme + QStringLiteral(".png"))));
    }
    // The loop ends on the dark appearance and the setting is shared, so the override is dropped
    // before other tests run.
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

TEST(EnhancedConsentSheetTest, ShowsTheChangeAndCallsTheChosenAction)
{
    const struct {
        bool isEnable;
        const char* title;
        const char* description;
        const char* confirm;
    } cases[] = {
        {true, "settings.enableEnhancedRecognition", "settings.enableEnhancedDesc", "enhanced.agreeAndEnable"},
        {false, "settings.disableEnhancedRecognition", "settings.disableEnhancedDesc", "common.disable"},
    };
    for (const auto& c : cases) {
        QStringList called;
        EnhancedConsentSheet sheet(
            c.isEnable, [&] { called << "confirm"; }, [&] { called << "cancel"; });
        EXPECT_EQ(sheet.titleText(), t(c.title));
        EXPECT_EQ(sheet.descriptionText(), t(c.description));
        EXPECT_EQ(sheet.confirmButton()->title(), t(c.confirm));
        EXPECT_EQ(sheet.cancelButton()->title(), t("common.cancel"));
        sheet.adjustSize();
        EXPECT_EQ(sheet.width(), EnhancedConsentSheet::sheetWidth);
        EXPECT_GE(sheet.height(), EnhancedConsentSheet::minimumSheetHeight);
        EXPECT_LE(sheet.height(), EnhancedConsentSheet::maximumSheetHeight);
        // Both buttons are clicked on the same sheet, so the list proves that each calls its own
        // action once, in click order.
        sheet.confirmButton()->click();
        sheet.cancelButton()->click();
        EXPECT_EQ(called, (QStringList {"confirm", "cancel"}));
        saveRendering(sheet, c.isEnable ? "enhanced-consent-enable" : "enhanced-consent-disable");
    }
}

TEST(EnhancedConsentSheetTest, StatusMenusRender)
{
    const auto preAuth = StatusMenus::buildPreAuthMenu(false, {});
    saveRendering(*preAuth, "status-menu-pre-sign-in");
    const auto full = StatusMenus::buildFullMenu(SupportedLanguages::allWithAuto(), "en", true, {});
    StatusMenus::insertHeaderLine(*full, StatusMenus::hotkeyLineTitle("Right Super", true));
    StatusMenus::refreshFullMenu(*full, SupportedLanguages::allWithAuto(), "en", true);
    saveRendering(*full, "status-menu-full");
}

} // namespace
