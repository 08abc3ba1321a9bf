#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The unified microphone permission state.
enum class PermissionStatus { granted, denied, notDetermined };

inline QString permissionStatusName(PermissionStatus status)
{
    switch (status) {
    case PermissionStatus::granted:
        return QStringLiteral("granted");
    case PermissionStatus::denied:
        return QStringLiteral("denied");
    case PermissionStatus::notDetermined:
        return QStringLiteral("notDetermined");
    }
    return {};
}

struct PermissionCheckResult
{
    bool microphone = false;
    bool accessibility = false;
};

// The permission service as the service container and the recording start
// hold it. No operation throws: every outcome is a Boolean or a status.
class PermissionServiceProtocol
{
public:
    virtual ~PermissionServiceProtocol() = default;

    virtual PermissionStatus checkMicrophonePermission() = 0;
    // Resolves once the microphone's state is known: right after a start the
    // sound server may not have answered yet, and checkMicrophonePermission()
    // would call a microphone that is there missing.
    virtual QCoro::Task<void> microphoneAnswered() { co_return; }
    virtual QCoro::Task<bool> requestMicrophonePermission() = 0;
    virtual bool checkAccessibilityPermission() = 0;
    virtual QCoro::Task<bool> requestAccessibilityPermission() = 0;
    virtual void openAccessibilityPreferences() = 0;
    virtual void openMicrophonePreferences() = 0;
    virtual QCoro::Task<PermissionCheckResult> checkAllPermissions() = 0;
};
