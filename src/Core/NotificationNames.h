#pragma once

#include <QString>
#include <QVariantMap>

// Names of the in-process notifications shared across the application. Each
// literal is "murmelo." followed by the member name.
namespace NotificationNames {

// userInfo "type": "microphone" or "accessibility".
inline const QString permissionRequired = QStringLiteral("murmelo.permissionRequired");
inline const QString authRequired = QStringLiteral("murmelo.authRequired");
// userInfo "url": the callback URL as received.
inline const QString authCallback = QStringLiteral("murmelo.authCallback");
inline const QString showAuthWindow = QStringLiteral("murmelo.showAuthWindow");
inline const QString showSettingsWindow = QStringLiteral("murmelo.showSettingsWindow");
inline const QString authUserDidChange = QStringLiteral("murmelo.authUserDidChange");
inline const QString meetingDetectionSettingChanged = QStringLiteral("murmelo.meetingDetectionSettingChanged");
// userInfo "isActive" (bool), "reason" (text), "runId" (text, only while a
// recording run has an identifier).
inline const QString systemAudioCaptureChanged = QStringLiteral("murmelo.systemAudioCaptureChanged");
inline const QString userDidRequestLogout = QStringLiteral("murmelo.userDidRequestLogout");
inline const QString meetingSwitchSuggested = QStringLiteral("murmelo.meetingSwitchSuggested");
inline const QString meetingSwitchAccepted = QStringLiteral("murmelo.meetingSwitchAccepted");
inline const QString meetingSwitchDeclined = QStringLiteral("murmelo.meetingSwitchDeclined");
// The meeting question asked through meetingSwitchSuggested is no longer
// true (its call ended, it expired, or its asker stopped): the pill takes it back.
inline const QString meetingSwitchWithdrawn = QStringLiteral("murmelo.meetingSwitchWithdrawn");
inline const QString sessionWarningDismissedByUser = QStringLiteral("murmelo.sessionWarningDismissedByUser");
inline const QString firstRecordingLanguageGateRequested =
    QStringLiteral("murmelo.firstRecordingLanguageGateRequested");

// The user info of systemAudioCaptureChanged; runId is left out when empty.
QVariantMap systemAudioCaptureChangedInfo(bool isActive, const QString& reason, const QString& runId = {});

} // namespace NotificationNames
