#include "PanelsGallery.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/Panels/ConsentSheets.h"
#include "support/FakeDesktopOpener.h"

#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

class ConsentSheetsTest : public ::testing::Test {
protected:
    void SetUp() override { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
    QString t(const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); }
    int confirms = 0, cancels = 0;
    std::function<void()> confirm = [this] { ++confirms; };
    std::function<void()> cancel = [this] { ++cancels; };
};

} // namespace

TEST_F(ConsentSheetsTest, KeysButtonsAndLinksPerSheet)
{
    std::unique_ptr<ConsentSheet> sync(ConsentSheets::sync(confirm, cancel, nullptr));
    EXPECT_EQ(sync->titleText(), t("sync.consentTitle"));
    ASSERT_EQ(sync->linkButtons().size(), 1);
    EXPECT_EQ(sync->width(), 460);

    std::unique_ptr<ConsentSheet> enable(ConsentSheets::enhanced(true, confirm, cancel, nullptr));
    EXPECT_EQ(enable->titleText(), t("settings.enableEnhancedRecognition"));
    EXPECT_EQ(enable->bodyText(), t("settings.enableEnhancedDesc"));
    ASSERT_EQ(enable->linkButtons().size(), 2);
    EXPECT_EQ(enable->linkButtons()[0]->text(), QStringLiteral("ElevenLabs Privacy Policy"));
    EXPECT_EQ(enable->linkButtons()[1]->text(), QStringLiteral("Murmelo Privacy Policy"));

    std::unique_ptr<ConsentSheet> disable(ConsentSheets::enhanced(false, confirm, cancel, nullptr));
    EXPECT_EQ(disable->titleText(), t("settings.disableEnhancedRecognition"));
    EXPECT_EQ(disable->bodyText(), t("settings.disableEnhancedDesc"));
    EXPECT_TRUE(disable->linkButtons().isEmpty());
    EXPECT_EQ(static_cast<DSButton*>(disable->confirmButton())->title(), t("common.disable"));

    std::unique_ptr<ConsentSheet> info(ConsentSheets::enhancedInfo(confirm, nullptr));
    EXPECT_EQ(info->cancelButton(), nullptr);
    EXPECT_EQ(info->width(), 380);

    FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
    sync->show();
    enable->show();
    // One at a time, so that the runs keep their order.
    QTest::mouseClick(sync->linkButtons()[0], Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
    QTest::mouseClick(enable->linkButtons()[0], Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 2; }, 10'000));
    QTest::mouseClick(enable->linkButtons()[1], Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 3; }, 10'000));
    const QList<QUrl> opened = opener.addresses();
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/privacy"));
    EXPECT_EQ(opened[0].fragment(), QStringLiteral("cross-device-sync"));
    EXPECT_EQ(opened[1], ConsentSheets::speechProviderPrivacy);
    EXPECT_EQ(opened[2].path(), QStringLiteral("/privacy"));
    EXPECT_TRUE(opened[2].fragment().isEmpty());
    EXPECT_EQ(confirms + cancels, 0);
}

TEST_F(ConsentSheetsTest, KeysAndButtonsHandBackWithoutClosing)
{
    std::unique_ptr<ConsentSheet> sheet(ConsentSheets::enhanced(true, confirm, cancel, nullptr));
    sheet->show();
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(confirms, 3);
    EXPECT_EQ(cancels, 2);
    EXPECT_TRUE(sheet->isVisible());
    // Closing the window asks for cancel; the presenter decides.
    sheet->close();
    EXPECT_EQ(cancels, 3);
    EXPECT_TRUE(sheet->isVisible());

    // The information sheet binds no Escape.
    std::unique_ptr<ConsentSheet> info(ConsentSheets::enhancedInfo(confirm, nullptr));
    info->show();
    QTest::keyClick(info.get(), Qt::Key_Escape);
    EXPECT_EQ(confirms, 3);
    EXPECT_TRUE(info->isVisible());
    QTest::keyClick(info.get(), Qt::Key_Return);
    EXPECT_EQ(confirms, 4);
}

TEST_F(ConsentSheetsTest, LongTextScrollsInsideTheSheet)
{
    std::unique_ptr<ConsentSheet> sheet(ConsentSheets::sync(confirm, cancel, nullptr));
    sheet->show();
    PanelsGallery::spin();
    EXPECT_LE(sheet->height(), 600);
    EXPECT_GE(sheet->height(), 400);
    ConsentSheet::Content content {QStringLiteral("Title"),
        QString(QStringLiteral("A long consent text. ")).repeated(200), {}, QStringLiteral("OK"), confirm,
        QStringLiteral("Cancel"), cancel, 460, 400, 600};
    ConsentSheet longSheet(content, nullptr);
    longSheet.show();
    PanelsGallery::spin();
    EXPECT_LE(longSheet.height(), 600);
    EXPECT_GT(longSheet.scrollArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(longSheet.confirmButton()->isVisible());
}

TEST_F(ConsentSheetsTest, Gallery)
{
    PanelsGallery::render(
        QStringLiteral("consent-sheet-sync"), [this] { return ConsentSheets::sync(confirm, cancel, nullptr); });
    PanelsGallery::render(QStringLiteral("consent-sheet-enhanced-enable"),
        [this] { return ConsentSheets::enhanced(true, confirm, cancel, nullptr); });
    PanelsGallery::render(QStringLiteral("consent-sheet-enhanced-disable"),
        [this] { return ConsentSheets::enhanced(false, confirm, cancel, nullptr); });
    PanelsGallery::render(QStringLiteral("consent-sheet-enhanced-info"),
        [this] { return ConsentSheets::enhancedInfo(confirm, nullptr); });
}
