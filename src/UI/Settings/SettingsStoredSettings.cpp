/*
 * Keeps an in-memory copy of the user's settings and passes edits on to the store and to
 * listeners. A setter updates the copy, writes the store through writeGlobal and UserSettings
 * (meeting mode through UserSettings alone), and emits changed() last, so a slot that reads the
 * getters sees the new value. Edits made elsewhere arrive through UserDefaults::changed and cause
 * a full re-read, announced if a value differs from the copy. Since the copy is updated before the
 * store, the echo of the object's own writes normally finds nothing new. Hotkey and meeting mode
 * edits also post a notification, once the values are stored.
 */
#include "UI/Settings/SettingsStoredSettings.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Services/Telemetry/TelemetryService.h"
#include "UI/Settings/MicrophoneChoice.h"

#include <tuple>

namespace {

// Bare key names for writeGlobal. The microphone's is also read back directly in readStore.
// Meeting mode has no name here, because its setter goes through UserSettings alone.
const QString kLaunchAtLogin = QStringLiteral("launchAtLogin");
const QString kPrimaryLanguage = QStringLiteral("primaryLanguage");
const QString kSelectedMicrophoneId = QStringLiteral("selectedMicrophoneId");
const QString kHotkeyKeyCode = QStringLiteral("hotkeyKeyCode");
const QString kHotkeyModifiers = QStringLiteral("hotkeyModifiers");
const QString kToggleHotkeyKeyCode = QStringLiteral("toggleHotkeyKeyCode");
const QString kToggleHotkeyModifiers = QStringLiteral("toggleHotkeyModifiers");
const QString kShowFloatingPill = QStringLiteral("showFloatingPill");
const QString kShowMeetingBanner = QStringLiteral("showMeetingBanner");
const QString kPlaySound = QStringLiteral("playSound");
const QString kSmartModeEnabled = QStringLiteral("smartModeEnabled");
const QString kEnhancedTranscriptionEnabled = QStringLiteral("enhancedTranscriptionEnabled");

} // namespace

SettingsStoredSettings::SettingsStoredSettings(UserSettings& settings, TrackFunction track, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_track(std::move(track))
{
    // setPrimaryLanguage calls m_track without a test, and calling an empty std::function throws,
    // so an empty argument is replaced here.
    if (!m_track) {
        m_track = [](const QString& name, const QVariantMap& data) {
            TelemetryService::shared().track(name, QStringLiteral("info"), std::nullopt, std::nullopt, data, false);
        };
    }
    // The result can be ignored: nothing can be connected to changed() before the constructor has
    // returned.
    readStore();
    // Queued: a change of several keys (the window's own writes among them)
    // is read once it is complete.
    connect(&m_settings.defaults(), &UserDefaults::changed, this, &SettingsStoredSettings::storeChanged,
        Qt::QueuedConnection);
}

bool SettingsStoredSettings::readStore()
{
    // Per-user values come from UserSettings, which reads the signed-in
    // user's scoped key first.
    const auto values = [this] {
        // std::tuple copies the members, so the first call is a true snapshot; std::tie would hold
        // references, and the comparison at the end would find no difference. A new setting must
        // be added both here and to the reads below, or its change from outside goes unannounced.
        return std::tuple(m_launchAtLogin, m_primaryLanguage, m_selectedMicrophoneId, m_holdKeyCode, m_holdModifiers,
            m_toggleKeyCode, m_toggleModifiers, m_showFloatingPill, m_showMeetingBanner, m_playSound,
            m_smartModeEnabled, m_enhancedTranscriptionEnabled, m_meetingMode);
    };
    const auto before = values();
    m_launchAtLogin = m_settings.launchAtLogin();
    m_primaryLanguage = m_settings.primaryLanguage();
    // The microphone is the one the recording start uses: the bare key.
    m_selectedMicrophoneId
        = m_settings.defaults().string(kSelectedMicrophoneId).value_or(MicrophoneChoice::systemDefaultId);
    // value_or covers a missing key only; a key stored with an empty string also counts as the
    // system default.
    if (m_selectedMicrophoneId.isEmpty())
        m_selectedMicrophoneId = MicrophoneChoice::systemDefaultId;
    m_holdKeyCode = m_settings.hotkeyKeyCode();
    m_holdModifiers = m_settings.hotkeyModifiers();
    m_toggleKeyCode = m_settings.toggleHotkeyKeyCode();
    m_toggleModifiers = m_settings.toggleHotkeyModifiers();
    m_showFloatingPill = m_settings.showFloatingPill();
    m_showMeetingBanner = m_settings.showMeetingBanner();
    m_playSound = m_settings.playSound();
    m_smartModeEnabled = m_settings.smartModeEnabled();
    m_enhancedTranscriptionEnabled = m_settings.enhancedTranscriptionEnabled();
    m_meetingMode = m_settings.meetingMode();
    return values() != before;
}

void SettingsStoredSettings::storeChanged()
{
    // When another writer changes two keys in a row, two queued calls arrive. The first reads both
    // new values and emits; the second finds no difference and stays silent.
    if (readStore())
        emit changed();
}

void SettingsStoredSettings::writeGlobal(const QString& key, const QVariant& value)
{
    m_settings.defaults().setValue(key, value);
}

void SettingsStoredSettings::setLaunchAtLogin(bool value)
{
    // The comparison also ends loops: a control that answers changed() by setting the same value
    // again stops here.
    if (value == m_launchAtLogin)
        return;
    m_launchAtLogin = value;
    writeGlobal(kLaunchAtLogin, value);
    m_settings.setLaunchAtLogin(value);
    emit changed();
}

void SettingsStoredSettings::setPrimaryLanguage(const QString& code)
{
    // An empty code is dropped as well, so a picker without a value cannot clear the language.
    if (code == m_primaryLanguage || code.isEmpty())
        return;
    m_primaryLanguage = code;
    writeGlobal(kPrimaryLanguage, code);
    m_settings.setPrimaryLanguage(code);
    // Reached on a real change only: choosing the current language again neither sets this flag
    // nor sends the event below.
    m_settings.setLanguageExplicitlySelected(true);
    m_track(QStringLiteral("settings.language_changed"),
        {{QStringLiteral("source"), QStringLiteral("settings_modal")}, {QStringLiteral("new_language"), code}});
    emit changed();
}

void SettingsStoredSettings::setSelectedMicrophoneId(const QString& id)
{
    if (id == m_selectedMicrophoneId)
        return;
    m_selectedMicrophoneId = id;
    writeGlobal(kSelectedMicrophoneId, id);
    m_settings.setSelectedMicrophoneId(id);
    emit changed();
}

void SettingsStoredSettings::setHoldKeyCode(qint64 value)
{
    if (value == m_holdKeyCode)
        return;
    m_holdKeyCode = value;
    writeGlobal(kHotkeyKeyCode, value);
    // Changing the key and the modifiers through the two single setters posts the notification
    // twice, with a mixed combination in between. setHoldHotkey avoids that.
    syncHoldHotkey();
}

void SettingsStoredSettings::setHoldModifiers(qint64 value)
{
    if (value == m_holdModifiers)
        return;
    m_holdModifiers = value;
    writeGlobal(kHotkeyModifiers, value);
    syncHoldHotkey();
}

void SettingsStoredSettings::setToggleKeyCode(qint64 value)
{
    if (value == m_toggleKeyCode)
        return;
    m_toggleKeyCode = value;
    writeGlobal(kToggleHotkeyKeyCode, value);
    syncToggleHotkey();
}

void SettingsStoredSettings::setToggleModifiers(qint64 value)
{
    if (value == m_toggleModifiers)
        return;
    m_toggleModifiers = value;
    writeGlobal(kToggleHotkeyModifiers, value);
    syncToggleHotkey();
}

void SettingsStoredSettings::setHoldHotkey(qint64 keyCode, qint64 modifiers)
{
    // Both halves must match to skip the write: going from 54 with 0 to 54 with 0x80000 still
    // writes the two keys and notifies.
    if (keyCode == m_holdKeyCode && modifiers == m_holdModifiers)
        return;
    // The members come first, because syncHoldHotkey copies from them and takes no parameters.
    m_holdKeyCode = keyCode;
    m_holdModifiers = modifiers;
    writeGlobal(kHotkeyKeyCode, keyCode);
    writeGlobal(kHotkeyModifiers, modifiers);
    syncHoldHotkey();
}

void SettingsStoredSettings::setToggleHotkey(qint64 keyCode, qint64 modifiers)
{
    if (keyCode == m_toggleKeyCode && modifiers == m_toggleModifiers)
        return;
    m_toggleKeyCode = keyCode;
    m_toggleModifiers = modifiers;
    writeGlobal(kToggleHotkeyKeyCode, keyCode);
    writeGlobal(kToggleHotkeyModifiers, modifiers);
    syncToggleHotkey();
}

void SettingsStoredSettings::resetHoldHotkey()
{
    // setHoldHotkey returns without posting when the combination is unchanged, so that case posts
    // by itself here; changed() is not emitted then.
    if (m_holdKeyCode != defaultHoldKeyCode || m_holdModifiers != defaultHoldModifiers)
        setHoldHotkey(defaultHoldKeyCode, defaultHoldModifiers);
    else
        NotificationCenter::shared().post(hotkeyDidChange);
}

void SettingsStoredSettings::resetToggleHotkey()
{
    if (m_toggleKeyCode != defaultToggleKeyCode || m_toggleModifiers != defaultToggleModifiers)
        setToggleHotkey(defaultToggleKeyCode, defaultToggleModifiers);
    else
        NotificationCenter::shared().post(hotkeyDidChange);
}

void SettingsStoredSettings::syncHoldHotkey()
{
    // Both halves are stored before the notification goes out, so a listener that reads them back
    // gets a matching pair.
    m_settings.setHotkeyKeyCode(m_holdKeyCode);
    m_settings.setHotkeyModifiers(m_holdModifiers);
    NotificationCenter::shared().post(hotkeyDidChange);
    emit changed();
}

void SettingsStoredSettings::syncToggleHotkey()
{
    m_settings.setToggleHotkeyKeyCode(m_toggleKeyCode);
    m_settings.setToggleHotkeyModifiers(m_toggleModifiers);
    NotificationCenter::shared().post(hotkeyDidChange);
    emit changed();
}

void SettingsStoredSettings::setShowFloatingPill(bool value)
{
    if (value == m_showFloatingPill)
        return;
    m_showFloatingPill = value;
    writeGlobal(kShowFloatingPill, value);
    m_settings.setShowFloatingPill(value);
    emit changed();
}

void SettingsStoredSettings::setShowMeetingBanner(bool value)
{
    if (value == m_showMeetingBanner)
        return;
    m_showMeetingBanner = value;
    writeGlobal(kShowMeetingBanner, value);
    m_settings.setShowMeetingBanner(value);
    emit changed();
}

void SettingsStoredSettings::setPlaySound(bool value)
{
    if (value == m_playSound)
        return;
    m_playSound = value;
    writeGlobal(kPlaySound, value);
    m_settings.setPlaySound(value);
    emit changed();
}

void SettingsStoredSettings::setSmartModeEnabled(bool value)
{
    if (value == m_smartModeEnabled)
        return;
    m_smartModeEnabled = value;
    writeGlobal(kSmartModeEnabled, value);
    m_settings.setSmartModeEnabled(value);
    emit changed();
}

void SettingsStoredSettings::setEnhancedTranscriptionEnabled(bool value)
{
    // There is no comparison with the current value here: confirming the same value again writes
    // it and emits changed() again.
    m_enhancedTranscriptionEnabled = value;
    writeGlobal(kEnhancedTranscriptionEnabled, value);
    m_settings.setEnhancedTranscriptionEnabled(value);
    emit changed();
}

void SettingsStoredSettings::setMeetingMode(MeetingModePreference mode)
{
    if (mode == m_meetingMode)
        return;
    m_meetingMode = mode;
    // Stored before the notification, so a listener that asks for the mode gets the new one.
    m_settings.setMeetingMode(mode);
    NotificationCenter::shared().post(NotificationNames::meetingDetectionSettingChanged);
    emit changed();
}
