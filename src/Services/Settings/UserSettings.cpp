/*
 * Turns typed settings into reads and writes on a key-value store, choosing for each setting
 * between a key prefixed with the signed-in user's id and the bare key. Getters resolve the store
 * and the user on each call, check the stored type, and end in a default, so a value of the wrong
 * type usually counts as absent. Some settings try the scoped key and then the bare one, and their
 * setters write both. Others use just one of the two. The migrations carry older or bare values
 * into the present layout, and the language flag migration has to run before the language defaults
 * are filled in.
 */
#include "Services/Settings/UserSettings.h"

#include "Async/Clock.h"
#include "Core/SystemLanguages.h"
#include "Core/SystemLog.h"

#include <QDateTime>
#include <QMutex>

namespace {

// Guards g_defaultProvider, which one thread may replace while another is looking up the current
// user.
QMutex g_providerMutex;
std::shared_ptr<const CurrentUserProvider> g_defaultProvider;

// These are bare key names as they appear in the store. Changing the text of one orphans the
// values already saved under it.
const QString kPrimaryLanguage = QStringLiteral("primaryLanguage");
const QString kSecondaryLanguage = QStringLiteral("secondaryLanguage");
const QString kMeetingModePreference = QStringLiteral("meetingModePreference");
const QString kMeetingModeEnabled = QStringLiteral("meetingModeEnabled");
const QString kSmartModeEnabled = QStringLiteral("smartModeEnabled");
const QString kEnhancedTranscriptionEnabled = QStringLiteral("enhancedTranscriptionEnabled");
const QString kEnhancedConsentTimestamp = QStringLiteral("enhancedConsentTimestamp");
const QString kEnhancedConsentVersion = QStringLiteral("enhancedConsentVersion");
const QString kSyncConsentTimestamp = QStringLiteral("syncConsentTimestamp");
const QString kSyncConsentVersion = QStringLiteral("syncConsentVersion");
const QString kShowFloatingPill = QStringLiteral("showFloatingPill");
const QString kPlaySound = QStringLiteral("playSound");
const QString kShowMeetingBanner = QStringLiteral("showMeetingBanner");
const QString kCancelRecordingOnEscape = QStringLiteral("cancelRecordingOnEscape");
const QString kUseDemoMode = QStringLiteral("useDemoMode");
const QString kPillPositionX = QStringLiteral("pillPositionX");
const QString kPillPositionY = QStringLiteral("pillPositionY");
const QString kSelectedMicrophoneId = QStringLiteral("selectedMicrophoneId");
const QString kMeetingDetectionHistory = QStringLiteral("meetingDetectionHistory");
const QString kLaunchAtLogin = QStringLiteral("launchAtLogin");
const QString kHotkeyKeyCode = QStringLiteral("hotkeyKeyCode");
const QString kHotkeyModifiers = QStringLiteral("hotkeyModifiers");
const QString kToggleHotkeyKeyCode = QStringLiteral("toggleHotkeyKeyCode");
const QString kToggleHotkeyModifiers = QStringLiteral("toggleHotkeyModifiers");
const QString kDoubleTapInterval = QStringLiteral("doubleTapInterval");
const QString kHotkeyRecordingMode = QStringLiteral("hotkeyRecordingMode");
const QString kLanguageExplicitlySelected = QStringLiteral("languageExplicitlySelected");
// The consent version that counts as valid now. Changing it makes each consent stored under the
// old text invalid until it is recorded again.
const QString kConsentVersion = QStringLiteral("1.0");

// A stored flag: a Boolean, or a number (as flags written by other means may be).
std::optional<bool> asFlag(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::LongLong: return v.toLongLong() != 0;
    case QMetaType::Double: return v.toDouble() != 0.0;
    default: return std::nullopt;
    }
}

std::optional<QString> asText(const QVariant& v)
{
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

// Whole numbers are accepted beside doubles, so a position held as the integer 120 still reads as
// 120.0.
std::optional<double> asNumber(const QVariant& v)
{
    if (v.typeId() == QMetaType::LongLong)
        return double(v.toLongLong());
    if (v.typeId() == QMetaType::Double)
        return v.toDouble();
    return std::nullopt;
}

// An absent text becomes an invalid QVariant, which set() treats as a request to remove the key.
QVariant optionalText(const std::optional<QString>& value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

namespace MeetingModePreferences {

QList<MeetingModePreference> allCases()
{
    return {MeetingModePreference::off, MeetingModePreference::manual, MeetingModePreference::automatic};
}

QString rawValue(MeetingModePreference mode)
{
    switch (mode) {
    case MeetingModePreference::off: return QStringLiteral("off");
    case MeetingModePreference::manual: return QStringLiteral("manual");
    // The stored text is "auto", not the enumerator's name, and fromRawValue() matches it exactly:
    // "auto" gives automatic, while "automatic" or "Auto" gives nothing.
    case MeetingModePreference::automatic: return QStringLiteral("auto");
    }
    return {};
}

std::optional<MeetingModePreference> fromRawValue(const QString& raw)
{
    // Searching through rawValue() keeps the two directions consistent, but a new mode must also
    // be added to allCases() or its stored text will not be recognised.
    for (MeetingModePreference mode : allCases()) {
        if (rawValue(mode) == raw)
            return mode;
    }
    return std::nullopt;
}

QString localizedTitle(MeetingModePreference mode)
{
    switch (mode) {
    case MeetingModePreference::off: return QStringLiteral("Off");
    case MeetingModePreference::manual: return QStringLiteral("Manual");
    case MeetingModePreference::automatic: return QStringLiteral("Automatic");
    }
    return {};
}

QString localizedDescription(MeetingModePreference mode)
{
    switch (mode) {
    case MeetingModePreference::off:
        return QStringLiteral("Meeting recording is completely disabled. No detection, no system audio capture, no prompts.");
    case MeetingModePreference::manual:
        return QStringLiteral("The app detects meetings and asks before recording. You confirm when meeting mode activates.");
    case MeetingModePreference::automatic:
        return QStringLiteral("When a meeting is detected, recording automatically captures both your voice and meeting audio.");
    }
    return {};
}

} // namespace MeetingModePreferences

// The shared settings read and write whichever standard store is installed at
// the time, so they never outlive a store a test installed.
UserSettings& UserSettings::shared()
{
    // The two null pointers select the private pointer constructor, since a reference cannot bind
    // to nullptr. The instance is never deleted, so no destructor runs for it at exit.
    static UserSettings* instance = new UserSettings(nullptr, nullptr);
    return *instance;
}

// Both arguments are kept as plain pointers and not owned, so the store and the provider must
// outlive this object.
UserSettings::UserSettings(UserDefaults& defaults, const CurrentUserProvider* users)
    : UserSettings(&defaults, users)
{
}

UserSettings::UserSettings(UserDefaults* defaults, const CurrentUserProvider* users)
    : m_defaults(defaults)
    , m_users(users)
{
}

// The store is looked up on each call and not remembered. Holding the returned reference across a
// change of the standard store would defeat that.
UserDefaults& UserSettings::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::standard();
}

void UserSettings::setDefaultUserProvider(std::shared_ptr<const CurrentUserProvider> provider)
{
    QMutexLocker lock(&g_providerMutex);
    g_defaultProvider = std::move(provider);
}

// A provider given to the constructor decides alone: when it reports nobody, the default provider
// is not asked.
std::optional<QString> UserSettings::userId() const
{
    if (m_users)
        return m_users->currentUserId();
    std::shared_ptr<const CurrentUserProvider> provider;
    {
        // Only the pointer is copied under the lock. The copy keeps the provider alive during the
        // call below even if another thread replaces it, and a provider that itself calls
        // setDefaultUserProvider() does not deadlock on this non-recursive mutex.
        QMutexLocker lock(&g_providerMutex);
        provider = g_defaultProvider;
    }
    return provider ? provider->currentUserId() : std::nullopt;
}

// For the id "42" this gives "user_42_", so "playSound" becomes "user_42_playSound". With nobody
// signed in it is empty, and the other methods use that emptiness as their test for being signed
// out.
QString UserSettings::userPrefix() const
{
    const auto id = userId();
    return id ? QStringLiteral("user_") + *id + QLatin1Char('_') : QString();
}

QString UserSettings::scopedKey(const QString& key) const
{
    return userPrefix() + key;
}

// --- generic accessors ---

bool UserSettings::boolForKey(const QString& key, bool defaultValue) const
{
    return asFlag(defaults().value(scopedKey(key))).value_or(defaultValue);
}

// Reads the scoped key without falling back to the bare one. An empty stored text is returned as
// it is, unlike in usableText().
std::optional<QString> UserSettings::stringForKey(const QString& key, const std::optional<QString>& defaultValue) const
{
    const auto text = asText(defaults().value(scopedKey(key)));
    return text ? text : defaultValue;
}

QVariant UserSettings::object(const QString& key) const
{
    return defaults().value(scopedKey(key));
}

void UserSettings::set(const QVariant& value, const QString& key)
{
    defaults().setValue(scopedKey(key), value);
}

QString UserSettings::globalString(const QString& key, const QString& defaultValue) const
{
    return defaults().string(key).value_or(defaultValue);
}

qint64 UserSettings::globalInteger(const QString& key, qint64 defaultValue) const
{
    // The contains() test separates a stored 0 from a missing key. Without it a setting whose
    // default is not 0 could not tell the two apart.
    return defaults().contains(key) ? defaults().integer(key) : defaultValue;
}

double UserSettings::globalDouble(const QString& key, double defaultValue) const
{
    return defaults().contains(key) ? defaults().doubleValue(key) : defaultValue;
}

void UserSettings::setGlobal(const QVariant& value, const QString& key)
{
    defaults().setValue(key, value);
}

// --- read and write rules ---

std::optional<QString> UserSettings::usableText(const QString& key) const
{
    // When signed out the scoped key equals the bare key, so the first lookup would just repeat
    // the second.
    if (!userPrefix().isEmpty()) {
        const auto scoped = asText(defaults().value(scopedKey(key)));
        // An empty scoped text counts as missing. With "" under the scoped key and "de" under the
        // bare key the result is "de".
        if (scoped && !scoped->isEmpty())
            return scoped;
    }
    const auto bare = asText(defaults().value(key));
    if (bare && !bare->isEmpty())
        return bare;
    return std::nullopt;
}

// Takes a complete key, already scoped or bare, and keeps "not stored" apart from a stored false,
// so that callers can go on to the next key or apply their own default.
std::optional<bool> UserSettings::flagAt(const QString& fullKey) const
{
    if (!defaults().contains(fullKey))
        return std::nullopt;
    return defaults().boolValue(fullKey);
}

std::optional<bool> UserSettings::scopedThenGlobalFlag(const QString& key) const
{
    if (!userPrefix().isEmpty()) {
        // This tests the optional and not the flag inside it, so a user's stored false wins over a
        // bare true.
        if (auto scoped = flagAt(scopedKey(key)))
            return scoped;
    }
    return flagAt(key);
}

// The bare copy is what signed-out reads see, and what another user sees who has no value of their
// own. When signed out both writes go to the same key.
void UserSettings::writeScopedAndGlobal(const QString& key, const QVariant& value)
{
    defaults().setValue(scopedKey(key), value);
    defaults().setValue(key, value);
}

// --- per-user with fallback ---

QString UserSettings::primaryLanguage() const
{
    // value_or() evaluates its argument first, so the system language is looked up on each read,
    // even when a stored language is then returned.
    return usableText(kPrimaryLanguage).value_or(detectSystemLanguage());
}

void UserSettings::setPrimaryLanguage(const QString& code)
{
    writeScopedAndGlobal(kPrimaryLanguage, code);
}

QString UserSettings::secondaryLanguage() const
{
    return usableText(kSecondaryLanguage).value_or(QStringLiteral("none"));
}

// Tries the user's mode, then the bare one, then the older on/off flag. The last step stores its
// result, so this getter can write to the store.
MeetingModePreference UserSettings::meetingMode() const
{
    const auto valid = [this](const QString& fullKey) -> std::optional<MeetingModePreference> {
        const auto text = asText(defaults().value(fullKey));
        // An unrecognised text is treated like a missing one, so the search moves on to the next
        // key.
        return text ? MeetingModePreferences::fromRawValue(*text) : std::nullopt;
    };
    if (!userPrefix().isEmpty()) {
        if (auto scoped = valid(scopedKey(kMeetingModePreference)))
            return *scoped;
    }
    if (auto bare = valid(kMeetingModePreference))
        return *bare;
    return migrateMeetingModeFromLegacy();
}

void UserSettings::setMeetingMode(MeetingModePreference mode)
{
    writeScopedAndGlobal(kMeetingModePreference, MeetingModePreferences::rawValue(mode));
    // The older flag is kept in step with the mode. It holds only on or off, so manual and
    // automatic are both stored as true.
    writeScopedAndGlobal(kMeetingModeEnabled, mode != MeetingModePreference::off);
}

// Derives the mode from the older on/off flag, with the user's flag taking precedence over the
// bare one. For example, a stored false gives off, and both true and no flag at all give
// automatic. It can be const because it changes the store and no member.
MeetingModePreference UserSettings::migrateMeetingModeFromLegacy() const
{
    std::optional<bool> legacy;
    const bool signedIn = !userPrefix().isEmpty();
    if (signedIn && defaults().contains(scopedKey(kMeetingModeEnabled)))
        legacy = defaults().boolValue(scopedKey(kMeetingModeEnabled));
    else if (defaults().contains(kMeetingModeEnabled))
        legacy = defaults().boolValue(kMeetingModeEnabled);
    const MeetingModePreference mode
        = legacy.value_or(true) ? MeetingModePreference::automatic : MeetingModePreference::off;
    const QString raw = MeetingModePreferences::rawValue(mode);
    // Storing the result means the next meetingMode() finds a valid text and does not come here
    // again. No valid mode is overwritten, since meetingMode() calls this only after both keys
    // have failed.
    if (signedIn)
        defaults().setValue(scopedKey(kMeetingModePreference), raw);
    defaults().setValue(kMeetingModePreference, raw);
    return mode;
}

bool UserSettings::smartModeEnabled() const
{
    return scopedThenGlobalFlag(kSmartModeEnabled).value_or(true);
}

void UserSettings::setSmartModeEnabled(bool enabled)
{
    writeScopedAndGlobal(kSmartModeEnabled, enabled);
}

bool UserSettings::enhancedTranscriptionEnabled() const
{
    return scopedThenGlobalFlag(kEnhancedTranscriptionEnabled).value_or(false);
}

void UserSettings::setEnhancedTranscriptionEnabled(bool enabled)
{
    writeScopedAndGlobal(kEnhancedTranscriptionEnabled, enabled);
}

// --- per-user only ---

std::optional<QString> UserSettings::enhancedConsentTimestamp() const { return stringForKey(kEnhancedConsentTimestamp); }
// The consent fields are written under the scoped key alone, so one user's consent is not taken as
// another's. An absent value removes the key.
void UserSettings::setEnhancedConsentTimestamp(const std::optional<QString>& v) { set(optionalText(v), kEnhancedConsentTimestamp); }
std::optional<QString> UserSettings::enhancedConsentVersion() const { return stringForKey(kEnhancedConsentVersion); }
void UserSettings::setEnhancedConsentVersion(const std::optional<QString>& v) { set(optionalText(v), kEnhancedConsentVersion); }
std::optional<QString> UserSettings::syncConsentTimestamp() const { return stringForKey(kSyncConsentTimestamp); }
void UserSettings::setSyncConsentTimestamp(const std::optional<QString>& v) { set(optionalText(v), kSyncConsentTimestamp); }
std::optional<QString> UserSettings::syncConsentVersion() const { return stringForKey(kSyncConsentVersion); }
void UserSettings::setSyncConsentVersion(const std::optional<QString>& v) { set(optionalText(v), kSyncConsentVersion); }
bool UserSettings::showFloatingPill() const { return boolForKey(kShowFloatingPill, true); }
void UserSettings::setShowFloatingPill(bool v) { set(v, kShowFloatingPill); }
bool UserSettings::playSound() const { return boolForKey(kPlaySound, true); }
void UserSettings::setPlaySound(bool v) { set(v, kPlaySound); }
bool UserSettings::showMeetingBanner() const { return boolForKey(kShowMeetingBanner, true); }
void UserSettings::setShowMeetingBanner(bool v) { set(v, kShowMeetingBanner); }
bool UserSettings::cancelRecordingOnEscape() const { return boolForKey(kCancelRecordingOnEscape, false); }
bool UserSettings::useDemoMode() const { return boolForKey(kUseDemoMode, false); }
std::optional<double> UserSettings::pillPositionX() const { return asNumber(object(kPillPositionX)); }
// An absent coordinate removes the key, so the getter then returns nothing and not 0.
void UserSettings::setPillPositionX(const std::optional<double>& v) { set(v ? QVariant(*v) : QVariant(), kPillPositionX); }
std::optional<double> UserSettings::pillPositionY() const { return asNumber(object(kPillPositionY)); }
void UserSettings::setPillPositionY(const std::optional<double>& v) { set(v ? QVariant(*v) : QVariant(), kPillPositionY); }
void UserSettings::setSelectedMicrophoneId(const std::optional<QString>& id) { set(optionalText(id), kSelectedMicrophoneId); }

QMap<QString, bool> UserSettings::meetingDetectionHistory() const
{
    const QVariant v = object(kMeetingDetectionHistory);
    // Anything but a map, including a missing key, reads as an empty history.
    if (v.typeId() != QMetaType::QVariantMap)
        return {};
    QMap<QString, bool> out;
    const QVariantMap map = v.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // One value that is not a Boolean makes the whole history read as empty; the entries
        // collected so far are dropped.
        if (it.value().typeId() != QMetaType::Bool)
            return {};
        out.insert(it.key(), it.value().toBool());
    }
    return out;
}

void UserSettings::setMeetingDetectionHistory(const QMap<QString, bool>& history)
{
    QVariantMap map;
    for (auto it = history.begin(); it != history.end(); ++it)
        map.insert(it.key(), it.value());
    set(map, kMeetingDetectionHistory);
}

// --- machine-wide ---

bool UserSettings::launchAtLogin() const { return flagAt(kLaunchAtLogin).value_or(true); }
void UserSettings::setLaunchAtLogin(bool v) { setGlobal(v, kLaunchAtLogin); }
// This default applies only while the key is absent. A stored 0 is returned as 0, as it is for the
// other integer settings here.
qint64 UserSettings::hotkeyKeyCode() const { return globalInteger(kHotkeyKeyCode, 54); }
void UserSettings::setHotkeyKeyCode(qint64 v) { setGlobal(v, kHotkeyKeyCode); }
qint64 UserSettings::hotkeyModifiers() const { return globalInteger(kHotkeyModifiers, 0); }
void UserSettings::setHotkeyModifiers(qint64 v) { setGlobal(v, kHotkeyModifiers); }
qint64 UserSettings::toggleHotkeyKeyCode() const { return globalInteger(kToggleHotkeyKeyCode, 49); }
void UserSettings::setToggleHotkeyKeyCode(qint64 v) { setGlobal(v, kToggleHotkeyKeyCode); }
qint64 UserSettings::toggleHotkeyModifiers() const { return globalInteger(kToggleHotkeyModifiers, 524288); }
void UserSettings::setToggleHotkeyModifiers(qint64 v) { setGlobal(v, kToggleHotkeyModifiers); }
double UserSettings::doubleTapInterval() const { return globalDouble(kDoubleTapInterval, 0.3); }
QString UserSettings::hotkeyRecordingMode() const { return globalString(kHotkeyRecordingMode, QStringLiteral("hold")); }
void UserSettings::setHotkeyRecordingMode(const QString& v) { setGlobal(v, kHotkeyRecordingMode); }
bool UserSettings::languageExplicitlySelected() const { return flagAt(kLanguageExplicitlySelected).value_or(false); }
void UserSettings::setLanguageExplicitlySelected(bool v) { setGlobal(v, kLanguageExplicitlySelected); }

// --- derived ---

bool UserSettings::meetingDetectionEnabled() const
{
    // Goes through meetingMode(), so asking this question can also trigger the migration from the
    // older flag.
    return meetingMode() != MeetingModePreference::off;
}

bool UserSettings::hasValidEnhancedConsent() const
{
    // A missing version compares unequal to kConsentVersion, so it fails without a separate test.
    // The timestamp only has to be present; its content is not examined.
    return enhancedConsentVersion() == kConsentVersion && enhancedConsentTimestamp().has_value();
}

// Both parts are needed because the switch falls back to the bare key while consent does not. A
// user with no settings of their own may inherit a bare true, but still has no consent.
bool UserSettings::isEnhancedEffectivelyEnabled() const
{
    return enhancedTranscriptionEnabled() && hasValidEnhancedConsent();
}

bool UserSettings::hasValidSyncConsent() const
{
    return syncConsentVersion() == kConsentVersion && syncConsentTimestamp().has_value();
}

QString UserSettings::isoNow()
{
    // The time is converted to UTC before formatting because the trailing Z is literal text and
    // converts nothing by itself.
    return Clock::shared().wallNow().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

void UserSettings::recordEnhancedConsent()
{
    // Consent becomes valid only when both keys are present, so these two writes belong together.
    setEnhancedConsentTimestamp(isoNow());
    setEnhancedConsentVersion(kConsentVersion);
}

void UserSettings::recordSyncConsent()
{
    setSyncConsentTimestamp(isoNow());
    setSyncConsentVersion(kConsentVersion);
}

// Reads the whole map, replaces or adds one entry, and writes the map back. Decisions without a
// bundle id share the entry "unknown", so a later one replaces the earlier.
void UserSettings::rememberMeetingDecision(const std::optional<QString>& appBundleId, bool accepted)
{
    auto history = meetingDetectionHistory();
    history.insert(appBundleId.value_or(QStringLiteral("unknown")), accepted);
    setMeetingDetectionHistory(history);
}

std::optional<bool> UserSettings::meetingDecision(const std::optional<QString>& appBundleId) const
{
    const auto history = meetingDetectionHistory();
    const QString key = appBundleId.value_or(QStringLiteral("unknown"));
    // QMap::value() gives false for a missing key, which would look like a remembered refusal.
    // This test keeps the two apart.
    if (!history.contains(key))
        return std::nullopt;
    return history.value(key);
}

QString UserSettings::detectSystemLanguage()
{
    static const QStringList known{QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("de"),
                                   QStringLiteral("fr"), QStringLiteral("es"), QStringLiteral("it"),
                                   QStringLiteral("pt"), QStringLiteral("zh"), QStringLiteral("ja"),
                                   QStringLiteral("ko")};
    const QString code = firstPreferredLanguageCode();
    // Only an exact match counts: "de" is kept, while "nl" becomes "en".
    return known.contains(code) ? code : QStringLiteral("en");
}

// --- migrations ---

void UserSettings::migrateLanguageExplicitFlagIfNeeded(UserDefaults& defaults)
{
    const QString marker = QStringLiteral("migration.langExplicit.v1");
    if (defaults.boolValue(marker))
        return;
    const bool onboarding = defaults.boolValue(QStringLiteral("onboardingCompleted"));
    // Any stored text counts as an existing language. ensureLanguageDefaults() stores one, so if
    // it ran first a fresh install would be mistaken for an existing one.
    const bool hasLanguage = defaults.value(kPrimaryLanguage).typeId() == QMetaType::QString;
    if (!onboarding && !hasLanguage) {
        systemLog(QStringLiteral("[UserSettings] langExplicit migration: fresh install → gate remains active"));
        defaults.setValue(marker, true);
        return;
    }
    // Either a finished onboarding or a stored language is enough to treat the language as already
    // chosen.
    defaults.setValue(kLanguageExplicitlySelected, true);
    systemLog(QStringLiteral("[UserSettings] langExplicit migration: existing install (onboarding=")
              + (onboarding ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", primaryLanguage=")
              + (hasLanguage ? QStringLiteral("true") : QStringLiteral("false"))
              + QStringLiteral(") → languageExplicitlySelected=true"));
    // The marker is written after the flag. If the process stops in between, the next launch
    // repeats the step with the same result.
    defaults.setValue(marker, true);
}

void UserSettings::ensureLanguageDefaults(UserDefaults& defaults)
{
    // A value that is missing or not text is replaced. An empty text stays, and usableText() later
    // skips it.
    if (defaults.value(kPrimaryLanguage).typeId() != QMetaType::QString)
        defaults.setValue(kPrimaryLanguage, detectSystemLanguage());
    if (defaults.value(kSecondaryLanguage).typeId() != QMetaType::QString)
        defaults.setValue(kSecondaryLanguage, QStringLiteral("none"));
}

void UserSettings::migrateGlobalSettingsToUserScope()
{
    // Without a user the scoped and bare keys are the same, so there is nothing to copy.
    if (userPrefix().isEmpty())
        return;
    // Flags such as showFloatingPill are read from the scoped key alone, so without this copy a
    // bare choice would give way to the default after sign-in.
    static const QStringList keys{kShowFloatingPill,  kPlaySound,   kPrimaryLanguage,
                                  kSecondaryLanguage, QStringLiteral("useAUHALCapture"), kUseDemoMode,
                                  kMeetingModeEnabled, kSmartModeEnabled, kEnhancedTranscriptionEnabled};
    int copied = 0;
    for (const QString& key : keys) {
        if (!defaults().contains(key))
            continue;
        const QString scoped = scopedKey(key);
        // A value the user already has is never overwritten, which also makes it harmless to run
        // this again.
        if (defaults().contains(scoped))
            continue;
        defaults().setValue(scoped, defaults().value(key));
        ++copied;
    }
    if (copied > 0)
        printLine(QStringLiteral("📦 Migrated ") + QString::number(copied) + QStringLiteral(" settings to user scope"));
}

void UserSettings::migrateEnhancedConsentIfNeeded()
{
    // Turns off a switch that has no valid consent behind it. The setter writes both keys, so the
    // bare value cannot turn it on again through the fallback.
    if (enhancedTranscriptionEnabled() && !hasValidEnhancedConsent())
        setEnhancedTranscriptionEnabled(false);
}
