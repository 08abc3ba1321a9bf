#pragma once

#include <QString>

#include <array>
#include <optional>

// The six pages of the first-run flow, in order; the raw values (1 to 6) are
// what "onboardingStep" stores.
enum class OnboardingStep { welcome = 1, permissions, languageSelection, hotkeyTest, dictationTest, ready };

namespace OnboardingSteps {

inline constexpr std::array<OnboardingStep, 6> all {OnboardingStep::welcome, OnboardingStep::permissions,
    OnboardingStep::languageSelection, OnboardingStep::hotkeyTest, OnboardingStep::dictationTest,
    OnboardingStep::ready};

inline constexpr OnboardingStep first = OnboardingStep::welcome;

// The step with this raw value; none outside 1 to 6.
std::optional<OnboardingStep> fromRaw(qint64 raw);
inline int raw(OnboardingStep step) { return int(step); }
std::optional<OnboardingStep> next(OnboardingStep step);
std::optional<OnboardingStep> previous(OnboardingStep step);
// The step's title in the current interface language.
QString title(OnboardingStep step);
QString titleKey(OnboardingStep step);
inline bool canContinueByDefault(OnboardingStep) { return true; }

} // namespace OnboardingSteps
