#pragma once

#include "Services/Settings/UserSettings.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

// The values the settings window binds its controls to, and what a change of
// each one writes. A control writes the bare (global) key at once; then, on a
// change of value only, the matching rule copies it through UserSettings:
//   S  pill, meeting banner, sound      -> the user's scoped key
//   L  launch at login                  -> the global key again
//   M  microphone                       -> the user's scoped key
//   P  dictation language               -> scoped and global key, the "explicitly
//                                          chosen" flag, one telemetry event
//   H/T hold and toggle hotkey          -> both values of that hotkey, then
//                                          "hotkeyDidChange"
// Writing a value equal to the current one does nothing at all (the store
// itself announces equal writes, so the comparison is made here).
//
// Values are seeded through UserSettings, which reads the signed-in user's
// scoped key first: the bare key alone may hold the choice of whoever was
// signed in before. The microphone is the exception: the recording start
// reads the bare key, so the window shows that one. A change of the store made
// elsewhere (the voice-commands page, the tray menu) is read again the same
// way and announced through changed(). Main thread only.
class SettingsStoredSettings : public QObject {
    Q_OBJECT
public:
    static inline const QString hotkeyDidChange = QStringLiteral("hotkeyDidChange");

    static constexpr qint64 defaultHoldKeyCode = 54;
    static constexpr qint64 defaultHoldModifiers = 0;
    static constexpr qint64 defaultToggleKeyCode = 49;
    static constexpr qint64 defaultToggleModifiers = 0x80000;

    // track(name, data): the telemetry event of a language change; the
    // default sends it to the telemetry service.
    using TrackFunction = std::function<void(const QString& name, const QVariantMap& data)>;

    explicit SettingsStoredSettings(UserSettings& settings, TrackFunction track = {}, QObject* parent = nullptr);

    bool launchAtLogin() const { return m_launchAtLogin; }
    QString primaryLanguage() const { return m_primaryLanguage; }
    QString selectedMicrophoneId() const { return m_selectedMicrophoneId; }
    qint64 holdKeyCode() const { return m_holdKeyCode; }
    qint64 holdModifiers() const { return m_holdModifiers; }
    qint64 toggleKeyCode() const { return m_toggleKeyCode; }
    qint64 toggleModifiers() const { return m_toggleModifiers; }
    bool showFloatingPill() const { return m_showFloatingPill; }
    bool showMeetingBanner() const { return m_showMeetingBanner; }
    bool playSound() const { return m_playSound; }
    bool smartModeEnabled() const { return m_smartModeEnabled; }
    bool enhancedTranscriptionEnabled() const { return m_enhancedTranscriptionEnabled; }
    MeetingModePreference meetingMode() const { return m_meetingMode; }

    void setLaunchAtLogin(bool value);
    void setPrimaryLanguage(const QString& code);
    void setSelectedMicrophoneId(const QString& id);
    void setHoldKeyCode(qint64 value);
    void setHoldModifiers(qint64 value);
    void setToggleKeyCode(qint64 value);
    void setToggleModifiers(qint64 value);
    // A whole combination at once: both keys written, then one copy and one
    // "hotkeyDidChange" (the listener restarts once, with the final keys);
    // nothing when both are unchanged.
    void setHoldHotkey(qint64 keyCode, qint64 modifiers);
    void setToggleHotkey(qint64 keyCode, qint64 modifiers);
    // "Reset" in a hotkey's popover: the default combination, written as a
    // whole, and "hotkeyDidChange" posted once in every case: also when the
    // hotkey was the default already and nothing is written.
    void resetHoldHotkey();
    void resetToggleHotkey();
    void setShowFloatingPill(bool value);
    void setShowMeetingBanner(bool value);
    void setPlaySound(bool value);
    // Written through UserSettings (scoped and global key); no rule of its own.
    void setSmartModeEnabled(bool value);
    // The consent flow's outcome: the global key, then UserSettings.
    void setEnhancedTranscriptionEnabled(bool value);
    // Stored through UserSettings; "murmelo.meetingDetectionSettingChanged"
    // follows (screen capture needs no permission on this desktop).
    void setMeetingMode(MeetingModePreference mode);

    UserSettings& userSettings() const { return m_settings; }

signals:
    void changed();

private:
    // Reads every value from the store; true when one of them differs.
    bool readStore();
    void storeChanged();
    void writeGlobal(const QString& key, const QVariant& value);
    void syncHoldHotkey();
    void syncToggleHotkey();

    UserSettings& m_settings;
    TrackFunction m_track;

    bool m_launchAtLogin = false;
    QString m_primaryLanguage;
    QString m_selectedMicrophoneId;
    qint64 m_holdKeyCode = 0;
    qint64 m_holdModifiers = 0;
    qint64 m_toggleKeyCode = 0;
    qint64 m_toggleModifiers = 0;
    bool m_showFloatingPill = false;
    bool m_showMeetingBanner = false;
    bool m_playSound = false;
    bool m_smartModeEnabled = false;
    bool m_enhancedTranscriptionEnabled = false;
    MeetingModePreference m_meetingMode = MeetingModePreference::off;
};
