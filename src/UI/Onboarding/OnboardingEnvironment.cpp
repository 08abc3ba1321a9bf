#include "UI/Onboarding/OnboardingEnvironment.h"

#include "Async/TaskHandle.h"
#include "Services/Auth/AuthService.h"
#include "Services/Telemetry/TelemetryService.h"

#include <QLocale>

OnboardingEnvironment OnboardingEnvironment::defaults()
{
    OnboardingEnvironment env;
    env.track = [](const QString& name, const QVariantMap& properties) {
        TelemetryService::shared().track(name, QStringLiteral("info"), std::nullopt, std::nullopt, properties, false);
    };
    env.flushTelemetry = [] {
        TaskHandle::start([](CancellationToken) -> QCoro::Task<void> { co_await TelemetryService::shared().flush(); });
    };
    env.currentUserId = []() -> std::optional<QString> {
        if (auto user = AuthService::shared().currentUser())
            return user->id;
        return std::nullopt;
    };
    env.preferredLanguages = [] { return QLocale::system().uiLanguages(); };
    // Launch at login is registered by the application's autostart layer when
    // it installs these two; without them the stored "launchAtLogin" setting
    // is what the application reconciles at its next start.
    return env;
}

OnboardingEnvironment& OnboardingEnvironment::current()
{
    static OnboardingEnvironment env = defaults();
    return env;
}

void OnboardingEnvironment::reset()
{
    current() = defaults();
}
