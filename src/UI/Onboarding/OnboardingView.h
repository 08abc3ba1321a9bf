#pragma once

#include "Services/Auth/AuthUser.h"
#include "UI/Onboarding/OnboardingStep.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class BrandButton;
class QScrollArea;
class OnboardingStepIndicator;

// The first-run flow: a step indicator, the current page in a scroll area and
// a navigation bar (Back, Continue, and Get Started on the last page). The
// current page is kept under "onboardingStep" so that an interrupted flow
// resumes; only the container's buttons change it, and each page is built
// anew when its step becomes current. While on screen it keeps the "auth"
// window on every workspace and brings it forward when the application
// becomes active. Get Started runs completeOnboarding(), whose last act is
// onComplete. Telemetry is sent on a later turn of the event loop, never
// inside the action that caused it. Main thread only.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int viewWidth = 560;
    static constexpr int viewHeight = 620;
    static inline const QString hostWindowIdentifier = QStringLiteral("auth");

    OnboardingView(std::function<void()> onComplete, std::optional<AuthUser> user, QWidget* parent = nullptr);
    ~OnboardingView() override;

    OnboardingStep currentStep() const;
    int currentStepIndex() const;
    bool permissionsGranted() const { return m_permissionsGranted; }
    // The page on screen follows the value: a flow resumed on the test
    // dictation is built before the first permission check answers.
    void setPermissionsGranted(bool granted);
    bool windowConfigured() const { return m_windowConfigured; }

    // The page of the current step, the navigation buttons (Back hidden on the
    // first page; Continue replaced by Get Started on the last).
    QWidget* currentPage() const { return m_page; }
    BrandButton* backButton() const { return m_back; }
    BrandButton* continueButton() const { return m_continue; }
    BrandButton* getStartedButton() const { return m_getStarted; }
    // The button that goes on from the current page (Get Started on the
    // last); each page starts with the focus on it.
    BrandButton* primaryButton() const;
    OnboardingStepIndicator* stepIndicator() const { return m_indicator; }

    void goNext();
    void goBack();
    // Marks onboarding done, saves the language, hotkey and launch-at-login
    // settings, starts the telemetry upload and calls onComplete.
    void completeOnboarding();

    // Sends one onboarding event on a later turn of the event loop.
    static void trackOnboarding(const QString& name, const QVariantMap& properties);

    // The capsule of one step: 32 wide for the current step, 20 otherwise.
    static int stepWidth(OnboardingStep step, OnboardingStep current);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setCurrentStep(OnboardingStep step);
    void rebuildPage();
    void updateNavigation();
    void retranslate();
    void appeared();
    void checkInitialPermissions();
    QWidget* hostWindow() const;
    void configureAuthWindowForOnboarding();
    void restoreAuthWindowAfterOnboarding();
    void bringAuthWindowToFront();
    qint64 millisecondsSince(std::chrono::steady_clock::time_point start) const;

    std::function<void()> m_onComplete;
    std::optional<AuthUser> m_user;
    bool m_permissionsGranted = false;
    bool m_windowConfigured = false;
    bool m_onScreen = false;
    std::chrono::steady_clock::time_point m_onboardingStartTime;
    std::chrono::steady_clock::time_point m_stepEnterTime;
    // Identifies the current showing, so that a late permission probe of an
    // earlier one is dropped.
    quint64 m_showing = 0;

    OnboardingStepIndicator* m_indicator;
    QScrollArea* m_scroll;
    QPointer<QWidget> m_page;
    BrandButton* m_back;
    BrandButton* m_continue;
    BrandButton* m_getStarted;
};

// The row of step capsules at the top of the flow.
class OnboardingStepIndicator : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingStepIndicator(QWidget* parent = nullptr);

    void setCurrent(OnboardingStep step);
    OnboardingStep current() const { return m_current; }
    // Width and colour of one capsule as drawn now.
    int capsuleWidth(OnboardingStep step) const { return OnboardingView::stepWidth(step, m_current); }
    QColor capsuleColor(OnboardingStep step) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OnboardingStep m_current = OnboardingStep::welcome;
};
