#pragma once

#include "Services/Auth/AuthUser.h"
#include "UI/Onboarding/OnboardingStep.h"

#include <optional>

class OnboardingView;
class QWidget;

namespace OnboardingPages {
// A new page for step; the container is what the permission pages read and
// write whether both permissions are granted.
QWidget* build(OnboardingStep step, OnboardingView& container, const std::optional<AuthUser>& user);
} // namespace OnboardingPages
