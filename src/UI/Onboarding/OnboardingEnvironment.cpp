/*
 * Connects the onboarding flow to the application's services through a set of replaceable
 * functions. One shared instance is filled from defaults() on first use; the functions look up
 * their service when called, so building the set does not touch any of them.
 */
#include "UI/Onboarding/OnboardingEnvironment.h"

#include "Async/TaskHandle.h"
#include "Platform/Desktop/LoginItem.h"
#include "Services/Auth/AuthService.h"
#include "Services/Telemetry/TelemetryService.h"
#include "UI/StatusItem/StatusItem.h"

#include <QLocale>

OnboardingEnvironment OnboardingEnvironment::defaults()
{
    OnboardingEnvironment env;
    env.track = [](const QString& name, const QVariantMap& properties) {
        TelemetryService::shared().track(name, QStringLiteral("info"), std::nullopt, std::nullopt, properties, false);
    };
    env.flushTelemetry = [] {
        // Returns as soon as the task is started; the caller learns nothing of the outcome.
        TaskHandle::start([](CancellationToken) -> QCoro::Task<void> { co_await TelemetryService::shared().flush(); });
    };
    env.currentUserId = []() -> std::optional<QString> {
        if (auto user = AuthService::shared().currentUser())
            return user->id;
        return std::nullopt;
    };
    env.preferredLanguages = [] { return QLocale::system().uiLanguages(); };
    // The desktop's autostart entry, read and written afresh on each call.
    env.launchAtLoginEnabled = [] { return XdgAutostartLoginItem().status() == LoginItemStatus::enabled; };
    env.registerLaunchAtLogin = [] { return XdgAutostartLoginItem().registerItem(); };
    env.trayAvailable = [] { return StatusItem::isTrayAvailable(); };
    return env;
}

OnboardingEnvironment& OnboardingEnvironment::current()
{
    // Callers get a reference to this one object, so replacing a member takes effect everywhere at
    // once.
    static OnboardingEnvironment env = defaults();
    return env;
}

void OnboardingEnvironment::reset()
{
    // Assigns into the existing object, so references obtained earlier stay valid.
    current() = defaults();
}
