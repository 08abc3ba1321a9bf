#pragma once

#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

// What the onboarding flow asks of the rest of the application, in one place
// so that tests can stand in for it. The defaults reach the shared services.
struct OnboardingEnvironment {
    // Sends one telemetry event (level "info", no run or session, no breadcrumbs).
    std::function<void(const QString& name, const QVariantMap& properties)> track;
    // Starts the upload of queued telemetry (up to 3 requests); not awaited.
    std::function<void()> flushTelemetry;
    // The signed-in user's identifier, from the authentication service.
    std::function<std::optional<QString>()> currentUserId;
    // The system's preferred interface languages, most preferred first.
    std::function<QStringList()> preferredLanguages;
    // Launch at login through the desktop's autostart: whether it is on, and
    // turning it on (nullopt on success, else what went wrong).
    std::function<bool()> launchAtLoginEnabled;
    std::function<std::optional<QString>()> registerLaunchAtLogin;
    // Whether the desktop has a system tray to show the status item in.
    std::function<bool()> trayAvailable;

    static OnboardingEnvironment defaults();
    // The environment in use; tests replace it and call reset() after.
    static OnboardingEnvironment& current();
    static void reset();
};
