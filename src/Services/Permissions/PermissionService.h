#pragma once

#include "Services/Permissions/PermissionServiceProtocol.h"

#include <QObject>

#include <functional>

// The privacy permissions on a Linux desktop. Linux has no permission gates
// for these, so each one means what the features need:
// - microphone: granted when PulseAudio answers and offers a source;
// - accessibility: trusted when an X11 display with XInput2 and XTest is
//   there (global hotkeys and text insertion), never on Wayland;
// - screen capture: always granted.
// A request asks again instead of prompting; when the user must act, the
// desktop's settings open where known, else a short explanation is shown. No
// external command is ever started. Main thread only.
class PermissionService : public QObject, public PermissionServiceProtocol
{
    Q_OBJECT
public:
    enum class PrivacyPane { microphone, accessibility, screenCapture };

    // Where the states come from and how panes are shown; tests replace it.
    struct Platform
    {
        std::function<bool()> isTestMode;          // answer granted to everything
        std::function<bool()> microphoneAvailable; // may block briefly; run off the main thread for requests
        // Resolves once the sound server has given its complete answer (or
        // failed to within a bound); microphoneAvailable then tells it.
        std::function<QCoro::Task<void>()> microphoneAnswered;
        std::function<bool()> accessibilityTrusted;
        std::function<bool(PrivacyPane)> openSettingsPane; // false when the desktop offers none
        std::function<void(PrivacyPane, QString)> showExplanation;
    };
    static Platform& platform();
    static Platform defaultPlatform();

    // How the application shows an explanation to the user (a dialog); the
    // default platform calls it after logging the text. Without one the
    // explanation is only logged.
    using ExplanationPresenter = std::function<void(PrivacyPane, const QString&)>;
    static void setExplanationPresenter(ExplanationPresenter presenter);

    // The record permission and capture authorisation that the unified
    // status is folded from.
    enum class RecordPermission { undetermined, denied, granted, unknown };
    enum class CaptureAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };
    static PermissionStatus unifiedStatus(RecordPermission record, CaptureAuthorization capture);

    explicit PermissionService(QObject* parent = nullptr);

    static PermissionStatus currentMicrophonePermissionStatus();
    static bool hasScreenCapturePermission();
    // The explanation in the current interface language.
    static QString explanationText(PrivacyPane pane);
    // What is shown instead of a settings page the desktop cannot open: the
    // explanation of what is missing, or, for a microphone that is there,
    // where the desktop's sound settings are.
    static QString settingsFallbackText(PrivacyPane pane);

    PermissionStatus checkMicrophonePermission() override;
    QCoro::Task<void> microphoneAnswered() override;
    QCoro::Task<bool> requestMicrophonePermission() override;
    bool checkAccessibilityPermission() override;
    QCoro::Task<bool> requestAccessibilityPermission() override;
    void openAccessibilityPreferences() override;
    void openMicrophonePreferences() override;
    QCoro::Task<PermissionCheckResult> checkAllPermissions() override;

    QCoro::Task<bool> ensureMicrophonePermissionWithPrompt();
    QCoro::Task<bool> resetMicrophonePermissionAndRequest();
    bool requestScreenCapturePermission();
    void openScreenCapturePreferences();

    // Process-wide: the accessibility explanation was shown and the process
    // has not been found trusted since.
    static bool hasShownAccessibilityPromptThisSession();

    // Whether the user was told, by the explanation or the permission alert,
    // that no microphone answers, and none has answered since. Kept across
    // starts: a start that finds the same fault does not tell it again.
    static bool hasToldMicrophoneUnreachable();
    static void setToldMicrophoneUnreachable(bool told);

private:
    QCoro::Task<bool> requestMicrophoneRecordPermissionViaSystemPrompt();
    void openPane(PrivacyPane pane);
};
