#include "OnboardingTestSupport.h"

#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/PermissionsStepView.h"

#include <QDir>

namespace {

class OnboardingGalleryTest : public OnboardingTest { };

// Every page of the flow, in light and dark, for a person to look at.
TEST_F(OnboardingGalleryTest, RendersEveryPageInLightAndDark)
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct {
        const char* name;
        OnboardingStep step;
        bool granted;
        bool toggleTaken = false; // another program holds the toggle hotkey
        bool tray = true; // the desktop has a system tray
    } pages[] = {
        {"welcome", OnboardingStep::welcome, false},
        {"permissions", OnboardingStep::permissions, false},
        {"permissions-granted", OnboardingStep::permissions, true},
        {"language", OnboardingStep::languageSelection, false},
        {"hotkey", OnboardingStep::hotkeyTest, false},
        {"hotkey-taken", OnboardingStep::hotkeyTest, false, true},
        // The record button, disabled while permissions are missing, and at work.
        {"dictation-test", OnboardingStep::dictationTest, false},
        {"dictation-test-granted", OnboardingStep::dictationTest, true},
        {"ready", OnboardingStep::ready, false},
        {"ready-taken", OnboardingStep::ready, false, true},
        {"ready-no-tray", OnboardingStep::ready, false, false, false},
    };
    MockHotkeyService hotkeys;
    HotkeyTestStepView::environment().hotkeys = &hotkeys;
    struct ResetLater {
        ~ResetLater() { HotkeyTestStepView::resetEnvironment(); }
    } resetLater; // however the test ends

    AuthUser user;
    user.id = QStringLiteral("u1");
    user.fullName = QStringLiteral("Ada Lovelace");
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        for (const auto& page : pages) {
            hotkeys.setHotkeysTaken(page.toggleTaken, false);
            OnboardingEnvironment::current().trayAvailable = [tray = page.tray] { return tray; };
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
            if (auto* dictation = qobject_cast<DictationTestStepView*>(view.currentPage())) {
                ASSERT_TRUE(waitUntil([&] { return dictation->recordButton()->isEnabled() == page.granted; }));
            }
            spin();
            const QString name = folder + QStringLiteral("/onboarding-") + QString::fromLatin1(page.name)
                + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
            EXPECT_TRUE(view.grab().save(name)) << name.toStdString();
        }
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

} // namespace
