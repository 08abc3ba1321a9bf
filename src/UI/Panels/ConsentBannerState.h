#pragma once

#include <QObject>

#include <functional>

class UserSettings;

// Which consent bars the main window shows: synchronisation set up on this
// device without a valid sync consent, enhanced recognition on without its
// consent; each bar hides for 24 hours when closed. One process-wide
// instance; main thread only.
class ConsentBannerState : public QObject {
    Q_OBJECT
public:
    static inline const QString dismissKeyPrefix = QStringLiteral("consent_banner_dismissed_at_");
    static constexpr double cooldownSeconds = 86'400;

    // Whether the current account's sync key is on this device; answered
    // from the sync keychain's cache, never a blocking keychain call.
    using SyncKeyQuery = std::function<bool()>;

    static ConsentBannerState& shared();
    // settings: the user settings read (the shared ones when null).
    explicit ConsentBannerState(
        SyncKeyQuery syncKeyPresent = {}, UserSettings* settings = nullptr, QObject* parent = nullptr);

    void setSyncKeyQuery(SyncKeyQuery query) { m_syncKeyPresent = std::move(query); }
    // The running application's query: whether the installed sync engine's
    // keychain cache holds the current account's symmetric key (no engine:
    // no key).
    static SyncKeyQuery syncEngineKeyQuery();

    bool showSyncBanner() const { return m_showSync; }
    bool showEnhancedBanner() const { return m_showEnhanced; }
    bool isSyncPaused() const { return m_syncPaused; }
    bool isEnhancedPaused() const { return m_enhancedPaused; }

    void checkConsent();
    void dismissSync();
    void dismissEnhanced();

    // Whether the bar of feature ("sync", "enhanced") was closed less than
    // 24 hours ago.
    static bool dismissedRecently(const QString& feature);

signals:
    void changed();

private:
    void dismiss(const QString& feature, bool& flag);
    UserSettings& settings() const;

    SyncKeyQuery m_syncKeyPresent;
    UserSettings* m_settings;
    bool m_showSync = false;
    bool m_showEnhanced = false;
    bool m_syncPaused = false;
    bool m_enhancedPaused = false;
};
