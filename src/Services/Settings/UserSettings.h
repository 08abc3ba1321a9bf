#pragma once

#include "Core/CurrentUserProvider.h"
#include "Core/UserDefaults.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

// How meetings are handled. Stored as its raw text.
enum class MeetingModePreference { off, manual, automatic };

namespace MeetingModePreferences {
QList<MeetingModePreference> allCases();
QString rawValue(MeetingModePreference mode);
std::optional<MeetingModePreference> fromRawValue(const QString& raw);
QString localizedTitle(MeetingModePreference mode);
QString localizedDescription(MeetingModePreference mode);
} // namespace MeetingModePreferences

// Typed settings over the user defaults. Per-user settings are stored under
// "user_<id>_<key>" while someone is signed in (the bare key otherwise); a few
// fall back to the bare key; machine-wide settings use bare keys only.
// Nothing is cached: every read sees the current store and the current user.
class UserSettings {
public:
    static UserSettings& shared();

    explicit UserSettings(UserDefaults& defaults, const CurrentUserProvider* users = nullptr);

    // Who is signed in, for every UserSettings that was given no provider.
    // The authentication service installs its provider here; nullptr = nobody.
    static void setDefaultUserProvider(std::shared_ptr<const CurrentUserProvider> provider);

    UserDefaults& defaults() const;

    QString userPrefix() const;
    QString scopedKey(const QString& key) const;

    // Generic accessors (keys are bare keys).
    bool boolForKey(const QString& key, bool defaultValue) const;         // scoped only
    std::optional<QString> stringForKey(const QString& key, const std::optional<QString>& defaultValue = std::nullopt) const; // scoped only
    QVariant object(const QString& key) const;                            // scoped only
    void set(const QVariant& value, const QString& key);                  // scoped only; invalid removes
    QString globalString(const QString& key, const QString& defaultValue) const;
    qint64 globalInteger(const QString& key, qint64 defaultValue) const;
    double globalDouble(const QString& key, double defaultValue) const;
    void setGlobal(const QVariant& value, const QString& key);            // invalid removes

    // Per-user, falling back to the bare key.
    QString primaryLanguage() const;
    void setPrimaryLanguage(const QString& code);
    QString secondaryLanguage() const;
    MeetingModePreference meetingMode() const;
    void setMeetingMode(MeetingModePreference mode);
    bool smartModeEnabled() const;
    void setSmartModeEnabled(bool enabled);
    bool enhancedTranscriptionEnabled() const;
    void setEnhancedTranscriptionEnabled(bool enabled);

    // Per-user only.
    std::optional<QString> enhancedConsentTimestamp() const;
    void setEnhancedConsentTimestamp(const std::optional<QString>& value);
    std::optional<QString> enhancedConsentVersion() const;
    void setEnhancedConsentVersion(const std::optional<QString>& value);
    std::optional<QString> syncConsentTimestamp() const;
    void setSyncConsentTimestamp(const std::optional<QString>& value);
    std::optional<QString> syncConsentVersion() const;
    void setSyncConsentVersion(const std::optional<QString>& value);
    bool showFloatingPill() const;
    void setShowFloatingPill(bool value);
    bool playSound() const;
    void setPlaySound(bool value);
    bool showMeetingBanner() const;
    void setShowMeetingBanner(bool value);
    bool cancelRecordingOnEscape() const;
    bool useDemoMode() const;
    std::optional<double> pillPositionX() const;
    void setPillPositionX(const std::optional<double>& value);
    std::optional<double> pillPositionY() const;
    void setPillPositionY(const std::optional<double>& value);
    void setSelectedMicrophoneId(const std::optional<QString>& id);
    QMap<QString, bool> meetingDetectionHistory() const;
    void setMeetingDetectionHistory(const QMap<QString, bool>& history);

    // Machine-wide (bare keys).
    bool launchAtLogin() const;
    void setLaunchAtLogin(bool value);
    qint64 hotkeyKeyCode() const;
    void setHotkeyKeyCode(qint64 value);
    qint64 hotkeyModifiers() const;
    void setHotkeyModifiers(qint64 value);
    qint64 toggleHotkeyKeyCode() const;
    void setToggleHotkeyKeyCode(qint64 value);
    qint64 toggleHotkeyModifiers() const;
    void setToggleHotkeyModifiers(qint64 value);
    double doubleTapInterval() const;
    QString hotkeyRecordingMode() const;
    void setHotkeyRecordingMode(const QString& value);
    bool languageExplicitlySelected() const;
    void setLanguageExplicitlySelected(bool value);

    // Derived.
    bool meetingDetectionEnabled() const;
    bool hasValidEnhancedConsent() const;
    bool isEnhancedEffectivelyEnabled() const;
    bool hasValidSyncConsent() const;
    void recordEnhancedConsent();
    void recordSyncConsent();
    void rememberMeetingDecision(const std::optional<QString>& appBundleId, bool accepted);
    std::optional<bool> meetingDecision(const std::optional<QString>& appBundleId) const;

    // The dictation language guessed from the system: the first preferred
    // language's code when it is one of ten, else "en".
    static QString detectSystemLanguage();

    // Migrations. The two launch steps work on bare keys of the standard
    // user defaults unless another store is given.
    static void migrateLanguageExplicitFlagIfNeeded(UserDefaults& defaults = UserDefaults::standard());
    static void ensureLanguageDefaults(UserDefaults& defaults = UserDefaults::standard());
    void migrateGlobalSettingsToUserScope();
    void migrateEnhancedConsentIfNeeded();

private:
    std::optional<QString> userId() const;
    std::optional<QString> usableText(const QString& key) const;
    std::optional<bool> scopedThenGlobalFlag(const QString& key) const;
    std::optional<bool> flagAt(const QString& fullKey) const;
    void writeScopedAndGlobal(const QString& key, const QVariant& value);
    MeetingModePreference migrateMeetingModeFromLegacy() const;
    static QString isoNow();

    // defaults null: the standard store, whichever is installed at the time.
    UserSettings(UserDefaults* defaults, const CurrentUserProvider* users);

    UserDefaults* m_defaults;
    const CurrentUserProvider* m_users;
};
