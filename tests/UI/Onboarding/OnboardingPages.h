#pragma once

// The first-run pages shown one at a time as the user sees them, for the
// tests that look at every page: the program's fonts, no animations, a known
// user and hotkeys that the test says are free or taken.
#include "OnboardingTestSupport.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Auth/AuthUser.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/PermissionsStepView.h"

#include <memory>

class OnboardingPagesTest : public OnboardingTest {
protected:
    void SetUp() override
    {
        OnboardingTest::SetUp();
        FontRegistry::registerInterFonts();
        DSAnimatedValue::setAnimationsEnabled(false);
        HotkeyTestStepView::environment().hotkeys = &hotkeys;
        user.id = QStringLiteral("u1");
        user.fullName = QStringLiteral("Ada Lovelace");
    }
    void TearDown() override
    {
        view.reset();
        HotkeyTestStepView::resetEnvironment();
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        OnboardingTest::TearDown();
    }

    // The page of `step` in a window of its own, with both permissions granted
    // or both missing and each hotkey free or held by another program; shown
    // once the page has settled on them (the permissions checked, the record
    // button following them).
    void showPage(OnboardingStep step, bool granted, bool holdTaken, bool toggleTaken)
    {
        view.reset();
        hotkeys.setHotkeysTaken(toggleTaken, holdTaken);
        microphone = granted;
        trusted = granted;
        defaults.setValue(QStringLiteral("onboardingStep"), qint64(OnboardingSteps::raw(step)));
        view = std::make_unique<OnboardingView>(nullptr, user);
        view->show();
        if (auto* permissions = qobject_cast<PermissionsStepView*>(view->currentPage())) {
            ASSERT_TRUE(waitUntil(
                [&] { return permissions->allGranted() == granted && !permissions->isCheckingPermissions(); }));
        }
        if (auto* dictation = qobject_cast<DictationTestStepView*>(view->currentPage())) {
            ASSERT_TRUE(waitUntil([&] { return dictation->recordButton()->isEnabled() == granted; }));
        }
        spin();
    }

    MockHotkeyService hotkeys;
    AuthUser user;
    std::unique_ptr<OnboardingView> view;
};
