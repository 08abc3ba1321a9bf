// The main window's pages in every interface language, at the smallest size
// the program opens it with: each text shows whole. The renderings go to
// build/tests/gallery/fit/.
#include "MainWindowTestSupport.h"

#include "Localization/LocalizationManager.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/TextFitCheck.h"

#include <QDialog>

#include <string_view>

namespace {

using MainWindowTextFitTest = MainWindowFixture;

// Holds: on the main window's pages, in every interface language, each text
// shows whole at the window's size: none is cut by its box, a parent or the
// window's edge, and none is shortened with an ellipsis.
TEST_F(MainWindowTextFitTest, EveryTextFitsInEveryLanguage)
{
    struct ResetLater {
        ~ResetLater() { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
    } resetLater; // however the test ends
    const QString folder = galleryFolder() + QStringLiteral("/fit");
    ASSERT_TRUE(QDir().mkpath(folder));
    populate();
    tags.createTag(QStringLiteral("work"), false);
    tags.createTag(QStringLiteral("Slack"), true);
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        for (const char* section : {"allRecords", "meetings"}) {
            open({}, section == std::string_view("meetings")
                    ? NavigationSection {NavigationSection::Kind::meetings, {}}
                    : NavigationSection {});
            window->resize(900, 600);
            settle();
            const QString name = QStringLiteral("%1/main-window-%2-%3").arg(folder, QLatin1String(section), locale.id);
            auto findings = TextFitCheck::unfittingTexts(window.get(), name + QStringLiteral("-light.png"));
            EXPECT_TRUE(findings.isEmpty())
                << TextFitCheck::describe(QStringLiteral("%1 (%2)").arg(QLatin1String(section), locale.id), findings)
                       .toStdString();
            Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
            settle();
            EXPECT_TRUE(window->grab().save(name + QStringLiteral("-dark.png")));
            Appearance::shared().setApplicationAppearance(AppearanceName::aqua);
            settle();
        }
        QDialog* sheet = window->tagsSection()->openManageSheet();
        ASSERT_TRUE(sheet);
        settle();
        const auto findings = TextFitCheck::unfittingTexts(
            sheet, QStringLiteral("%1/main-window-tags-sheet-%2-light.png").arg(folder, locale.id));
        EXPECT_TRUE(findings.isEmpty())
            << TextFitCheck::describe(QStringLiteral("tags sheet (%1)").arg(locale.id), findings).toStdString();
        sheet->close();
        settle();
    }
}

} // namespace
