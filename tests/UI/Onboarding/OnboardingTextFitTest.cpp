// Every first-run page in every interface language, at the window's own size:
// each text shows whole. The renderings go to build/tests/gallery/fit/.
#include "OnboardingPages.h"

#include "UI/TextFitCheck.h"

#include <QDir>

namespace {

class OnboardingTextFitTest : public OnboardingPagesTest { };

// Holds: on every first-run page, in every interface language, each text
// shows whole at the window's size: none is cut by its box, a parent or the
// window's edge, and none is shortened with an ellipsis; no page is wider
// than the window, also with the note under one or both hotkeys another
// program holds.
TEST_F(OnboardingTextFitTest, EveryTextFitsInEveryLanguage)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery/fit");
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct {
        const char* name;
        OnboardingStep step;
        bool granted;
        // Whether another program holds each hotkey: a note shows under it.
        bool holdTaken = false;
        bool toggleTaken = false;
    } pages[] = {
        {"welcome", OnboardingStep::welcome, false},
        {"permissions", OnboardingStep::permissions, false},
        {"permissions-granted", OnboardingStep::permissions, true},
        {"language", OnboardingStep::languageSelection, false},
        {"hotkey", OnboardingStep::hotkeyTest, false},
        {"hotkey-taken", OnboardingStep::hotkeyTest, false, true, true},
        {"dictation-test", OnboardingStep::dictationTest, true},
        {"ready", OnboardingStep::ready, false},
        {"ready-hold-taken", OnboardingStep::ready, false, true, false},
        {"ready-toggle-taken", OnboardingStep::ready, false, false, true},
        {"ready-taken", OnboardingStep::ready, false, true, true},
    };
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        for (const auto& page : pages) {
            ASSERT_NO_FATAL_FAILURE(showPage(page.step, page.granted, page.holdTaken, page.toggleTaken));
            const QString name
                = QStringLiteral("%1/onboarding-%2-%3").arg(folder, QString::fromLatin1(page.name), locale.id);
            for (bool dark : {false, true}) {
                Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                spin();
                const QString picture = name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
                if (dark) {
                    EXPECT_TRUE(view->grab().save(picture));
                    continue;
                }
                const QWidget* shown = view->currentPage();
                EXPECT_LE(shown->width(), shown->parentWidget()->width())
                    << page.name << " (" << locale.id.toStdString() << ") is wider than the window";
                const auto findings = TextFitCheck::unfittingTexts(view.get(), picture);
                EXPECT_TRUE(findings.isEmpty()) << TextFitCheck::describe(
                    QStringLiteral("%1 (%2)").arg(QString::fromLatin1(page.name), locale.id), findings)
                                                        .toStdString();
            }
        }
    }
}

} // namespace
