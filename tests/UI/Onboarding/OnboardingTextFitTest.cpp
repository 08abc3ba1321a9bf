// Every first-run page in every interface language, at the window's own size:
// each text shows whole. The renderings go to build/tests/gallery/fit/.
#include "OnboardingTestSupport.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/PermissionsStepView.h"
#include "UI/TextFitCheck.h"

#include <QDir>

namespace {

class OnboardingTextFitTest : public OnboardingTest { };

// Holds: on every first-run page, in every interface language, each text
// shows whole at the window's size: none is cut by its box, a parent or the
// window's edge, and none is shortened with an ellipsis; no page is wider
// than the window, also with the note under one or both hotkeys another
// program holds.
TEST_F(OnboardingTextFitTest, EveryTextFitsInEveryLanguage)
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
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
    MockHotkeyService hotkeys;
    HotkeyTestStepView::environment().hotkeys = &hotkeys;
    struct ResetLater {
        ~ResetLater()
        {
            HotkeyTestStepView::resetEnvironment();
            LocalizationManager::shared().setLocale(QStringLiteral("en"));
            Appearance::shared().setApplicationAppearance(std::nullopt);
            DSAnimatedValue::setAnimationsEnabled(true);
        }
    } resetLater; // however the test ends

    AuthUser user;
    user.id = QStringLiteral("u1");
    user.fullName = QStringLiteral("Ada Lovelace");
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        for (const auto& page : pages) {
            hotkeys.setHotkeysTaken(page.toggleTaken, page.holdTaken);
            microphone = page.granted;
            trusted = page.granted;
            defaults.setValue(QStringLiteral("onboardingStep"), qint64(OnboardingSteps::raw(page.step)));
            OnboardingView view({}, user);
            view.show();
            if (auto* permissions = qobject_cast<PermissionsStepView*>(view.currentPage())) {
                ASSERT_TRUE(waitUntil([&] {
                    return permissions->allGranted() == page.granted && !permissions->isCheckingPermissions();
                }));
            }
            spin();
            const QString name
                = QStringLiteral("%1/onboarding-%2-%3").arg(folder, QString::fromLatin1(page.name), locale.id);
            for (bool dark : {false, true}) {
                Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                spin();
                const QString picture = name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
                if (dark) {
                    EXPECT_TRUE(view.grab().save(picture));
                    continue;
                }
                const QWidget* shown = view.currentPage();
                EXPECT_LE(shown->width(), shown->parentWidget()->width())
                    << page.name << " (" << locale.id.toStdString() << ") is wider than the window";
                const auto findings = TextFitCheck::unfittingTexts(&view, picture);
                EXPECT_TRUE(findings.isEmpty()) << TextFitCheck::describe(
                    QStringLiteral("%1 (%2)").arg(QString::fromLatin1(page.name), locale.id), findings)
                                                        .toStdString();
            }
        }
    }
}

} // namespace
