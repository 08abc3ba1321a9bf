/*
 * Maps each step to its neighbours and its localized title. Both directions go through fromRaw(),
 * whose range check is what ends the flow at either side.
 */
#include "UI/Onboarding/OnboardingStep.h"

#include "Localization/LocalizationManager.h"

namespace OnboardingSteps {

std::optional<OnboardingStep> fromRaw(qint64 raw)
{
    // Tested on the full 64-bit value, before the cast to int, so that a huge stored number can't
    // wrap round into 1 to 6.
    if (raw < 1 || raw > 6)
        return std::nullopt;
    return OnboardingStep(int(raw));
}

std::optional<OnboardingStep> next(OnboardingStep step)
{
    // From ready this asks for 7 and gets none.
    return fromRaw(raw(step) + 1);
}

std::optional<OnboardingStep> previous(OnboardingStep step)
{
    // From welcome this asks for 0 and gets none.
    return fromRaw(raw(step) - 1);
}

QString titleKey(OnboardingStep step)
{
    switch (step) {
    case OnboardingStep::welcome: return QStringLiteral("onboarding.step.welcome");
    case OnboardingStep::permissions: return QStringLiteral("onboarding.step.permissions");
    case OnboardingStep::languageSelection: return QStringLiteral("onboarding.step.language");
    case OnboardingStep::hotkeyTest: return QStringLiteral("onboarding.step.hotkeyCheck");
    case OnboardingStep::dictationTest: return QStringLiteral("onboarding.step.testDictation");
    case OnboardingStep::ready: return QStringLiteral("onboarding.step.ready");
    }
    return {};
}

QString title(OnboardingStep step)
{
    return LocalizationManager::shared().t(titleKey(step));
}

} // namespace OnboardingSteps
