/*
 * Works out whether sync and enhanced transcription are held up for lack of consent, and whether
 * to show a banner about it. checkConsent() recomputes the flags, while a dismissal stores its
 * time and hides that banner for the cooldown. The paused flags stay set when a banner is
 * dismissed.
 */
#include "UI/Panels/ConsentBannerState.h"

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncManager.h"

namespace {

// Wall-clock time, because the stored value is compared again after a restart.
double nowSeconds()
{
    return double(Clock::shared().wallNow().toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

ConsentBannerState& ConsentBannerState::shared()
{
    static auto* instance = new ConsentBannerState();
    return *instance;
}

ConsentBannerState::ConsentBannerState(SyncKeyQuery syncKeyPresent, UserSettings* settings, QObject* parent)
    : QObject(parent)
    , m_syncKeyPresent(std::move(syncKeyPresent))
    , m_settings(settings)
{
}

ConsentBannerState::SyncKeyQuery ConsentBannerState::syncEngineKeyQuery()
{
    return [] {
        // The engine's keychain answers from the cache it loaded at
        // activation; nothing here waits for the keychain service.
        const auto* engine = dynamic_cast<SyncManager*>(SyncManagerProtocol::shared());
        // False also when there is no sync manager or it is of another type.
        return engine && engine->syncKeychain().symmetricKey().has_value();
    };
}

UserSettings& ConsentBannerState::settings() const
{
    return m_settings ? *m_settings : UserSettings::shared();
}

bool ConsentBannerState::dismissedRecently(const QString& feature)
{
    const double dismissedAt = UserDefaults::standard().doubleValue(dismissKeyPrefix + feature);
    // Written as a negation so that NaN is turned away along with zero and negative values.
    if (!(dismissedAt > 0))
        return false;
    return nowSeconds() - dismissedAt < cooldownSeconds;
}

void ConsentBannerState::checkConsent()
{
    // An empty query counts as no key.
    const bool keyPresent = m_syncKeyPresent && m_syncKeyPresent();
    m_syncPaused = keyPresent && !settings().hasValidSyncConsent();
    m_showSync = m_syncPaused && !dismissedRecently(QStringLiteral("sync"));
    m_enhancedPaused = settings().enhancedTranscriptionEnabled() && !settings().hasValidEnhancedConsent();
    m_showEnhanced = m_enhancedPaused && !dismissedRecently(QStringLiteral("enhanced"));
    emit changed();
}

void ConsentBannerState::dismiss(const QString& feature, bool& flag)
{
    // Stored before the signal, so a listener that calls checkConsent() finds the new time and the
    // banner stays hidden.
    UserDefaults::standard().setValue(dismissKeyPrefix + feature, nowSeconds());
    flag = false;
    emit changed();
}

void ConsentBannerState::dismissSync()
{
    dismiss(QStringLiteral("sync"), m_showSync);
}

void ConsentBannerState::dismissEnhanced()
{
    dismiss(QStringLiteral("enhanced"), m_showEnhanced);
}
