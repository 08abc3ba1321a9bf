#include "OnboardingPages.h"

#include <QDir>

namespace {

class OnboardingGalleryTest : public OnboardingPagesTest { };

// Every page of the flow, in light and dark, for a person to look at.
TEST_F(OnboardingGalleryTest, RendersEveryPageInLightAndDark)
{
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
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        for (const auto& page : pages) {
            OnboardingEnvironment::current().trayAvailable = [tray = page.tray] { return tray; };
            ASSERT_NO_FATAL_FAILURE(showPage(page.step, page.granted, false, page.toggleTaken));
            const QString name = folder + QStringLiteral("/onboarding-") + QString::fromLatin1(page.name)
                + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
            EXPECT_TRUE(view->grab().save(name)) << name.toStdString();
        }
    }
}

} // namespace
