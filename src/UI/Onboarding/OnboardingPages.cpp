/*
 * Creates the page widget for each onboarding step. Pages are made without a parent, so the caller
 * has to take ownership, and the granted permissions are read once, when the page is built.
 */
#include "UI/Onboarding/OnboardingPages.h"

#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/PermissionsStepView.h"
#include "UI/Onboarding/ReadyStepView.h"
#include "UI/Onboarding/WelcomeStepView.h"

#include <QPointer>

namespace OnboardingPages {

QWidget* build(OnboardingStep step, OnboardingView& container, const std::optional<AuthUser>& user)
{
    // The permissions page keeps its callback as long as it likes; the guarded pointer makes a
    // late call do nothing once the container is gone.
    QPointer<OnboardingView> owner(&container);
    switch (step) {
    case OnboardingStep::welcome: return new WelcomeStepView(user);
    case OnboardingStep::permissions:
        return new PermissionsStepView(container.permissionsGranted(), [owner](bool granted) {
            if (owner)
                owner->setPermissionsGranted(granted);
        });
    case OnboardingStep::ready: return new ReadyStepView;
    case OnboardingStep::languageSelection: return new LanguageSelectionStepView;
    case OnboardingStep::hotkeyTest: return new HotkeyTestStepView;
    case OnboardingStep::dictationTest: return new DictationTestStepView(container.permissionsGranted());
    }
    // Reached only by a value outside the cases above, so that the caller still gets a page and
    // not null.
    return new WelcomeStepView(user);
}

} // namespace OnboardingPages
