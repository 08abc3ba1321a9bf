/*
 * Finishes the onboarding flow: sets the completed flag, turns the language and hotkey values in
 * effect into explicit settings, switches on launch at login and tells the owner. Values are read
 * from the store with typed fallbacks and then written through UserSettings. The completion
 * callback comes last.
 */
#include "UI/Onboarding/OnboardingView.h"

#include "Async/Clock.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Services/Settings/UserSettings.h"
#include "UI/Onboarding/OnboardingEnvironment.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QTimer>

namespace {

const QString kNil = QStringLiteral("nil");

// The stored value when it is an integer, else the fallback.
qint64 storedInteger(const UserDefaults& defaults, const QString& key, qint64 fallback)
{
    // Goes by the stored type and does not convert: a string "54" or a floating-point 54.0 gives
    // the fallback.
    const QVariant value = defaults.value(key);
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return value.toLongLong();
    default: return fallback;
    }
}

std::optional<QString> storedString(const UserDefaults& defaults, const QString& key)
{
    const QVariant value = defaults.value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

} // namespace

void OnboardingView::completeOnboarding()
{
    UserDefaults& defaults = UserDefaults::standard();
    // The settings over the store in use now (the shared settings keep the
    // store they were first made with).
    UserSettings settings(defaults);
    const OnboardingEnvironment& env = OnboardingEnvironment::current();

    defaults.setValue(QStringLiteral("onboardingCompleted"), true);

    trackOnboarding(QStringLiteral("onboarding.completed"),
        {{QStringLiteral("total_time_ms"), millisecondsSince(m_onboardingStartTime)},
            {QStringLiteral("permissions_granted"), m_permissionsGranted}});

    // The language the flow showed becomes an explicit setting.
    const QString systemLanguage = UserSettings::detectSystemLanguage();
    // Read before the key is overwritten below, so the event can tell what was there. With nothing
    // stored and a system language of "de", it reports "nil" before and "de" as effective.
    const std::optional<QString> before = storedString(defaults, QStringLiteral("primaryLanguage"));
    const QString effective = before.value_or(systemLanguage);
    defaults.setValue(QStringLiteral("primaryLanguage"), effective);
    settings.setPrimaryLanguage(effective);
    const QString after = settings.primaryLanguage();
    // The environment's functions may be unset, and calling an empty std::function throws.
    const QStringList preferred = env.preferredLanguages ? env.preferredLanguages() : QStringList();
    const std::optional<QString> userId = env.currentUserId ? env.currentUserId() : std::nullopt;
    // At most the first three preferred languages are sent, joined by commas.
    trackOnboarding(QStringLiteral("onboarding.language_saved"),
        {{QStringLiteral("system_language"), systemLanguage},
            {QStringLiteral("global_key_before"), before.value_or(kNil)},
            {QStringLiteral("effective_language"), effective},
            {QStringLiteral("user_scoped_after_save"), after},
            {QStringLiteral("locale_preferred"), preferred.mid(0, 3).join(QLatin1Char(','))},
            {QStringLiteral("user_id"), userId.value_or(kNil)}});

    // So are the hotkey's defaults.
    const qint64 keyCode = storedInteger(defaults, QStringLiteral("hotkeyKeyCode"), 54);
    // A missing value and one of another type both end up as the fallback, which is then saved
    // like a user's own choice.
    const qint64 modifiers = storedInteger(defaults, QStringLiteral("hotkeyModifiers"), 0);
    const QString mode = storedString(defaults, QStringLiteral("hotkeyRecordingMode")).value_or(QStringLiteral("hold"));
    settings.setHotkeyKeyCode(keyCode);
    settings.setHotkeyModifiers(modifiers);
    settings.setHotkeyRecordingMode(mode);

    settings.setLaunchAtLogin(true);
    defaults.setValue(QStringLiteral("launchAtLogin"), true);
    // Registers only when autostart is not already on.
    if (env.launchAtLoginEnabled && env.registerLaunchAtLogin && !env.launchAtLoginEnabled()) {
        // A failed registration is passed over: the application registers
        // again from the stored setting once it is set up.
        if (!env.registerLaunchAtLogin().has_value())
            systemLog(QStringLiteral("[Onboarding] ✅ Launch at Login registered"));
    }

    // Runs on a later turn of the event loop, after this method has returned. It captures nothing
    // and is tied to the application, so it still runs if the view is gone by then.
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        if (const auto& flush = OnboardingEnvironment::current().flushTelemetry)
            flush();
    });

    // No member is used after this call, so the callback may drop the view.
    if (m_onComplete)
        m_onComplete();
}
