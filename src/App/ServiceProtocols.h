#pragma once

// The hotkey and permission service interfaces that the application
// delegate's recording wiring calls. Their own headers are used once they are
// part of the tree; until then these local declarations, with the same
// members, stand in for them.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

#if __has_include("Services/Hotkeys/HotkeyServiceProtocol.h")
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#else
class HotkeyServiceProtocol {
public:
    virtual ~HotkeyServiceProtocol() = default;
    virtual bool isRunning() const = 0;
    virtual std::function<void()> onHotkeyDown() const = 0;
    virtual void setOnHotkeyDown(std::function<void()> callback) = 0;
    virtual std::function<void()> onHotkeyUp() const = 0;
    virtual void setOnHotkeyUp(std::function<void()> callback) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};
#endif

#if __has_include("Services/Permissions/PermissionServiceProtocol.h")
#include "Services/Permissions/PermissionServiceProtocol.h"
#else
enum class PermissionStatus { granted, denied, notDetermined };

struct PermissionCheckResult {
    bool microphone = false;
    bool accessibility = false;
};

class PermissionServiceProtocol {
public:
    virtual ~PermissionServiceProtocol() = default;
    virtual PermissionStatus checkMicrophonePermission() = 0;
    virtual QCoro::Task<bool> requestMicrophonePermission() = 0;
    virtual bool checkAccessibilityPermission() = 0;
    virtual QCoro::Task<bool> requestAccessibilityPermission() = 0;
    virtual void openAccessibilityPreferences() = 0;
    virtual void openMicrophonePreferences() = 0;
    virtual QCoro::Task<PermissionCheckResult> checkAllPermissions() = 0;
};
#endif

// The parts of the concrete hotkey service that go beyond its interface: the
// hands-off callback and flags, its text of the hold hotkey and its own log.
// The delegate uses them only when the running hotkey service offers them.
class HandsOffHotkeyControl {
public:
    virtual ~HandsOffHotkeyControl() = default;
    virtual void setOnHandsOffModeChanged(std::function<void(bool)> callback) = 0;
    virtual bool isHandsOffMode() const = 0;
    // Write the flags directly; no callback fires.
    virtual void setToggleRecording(bool value) = 0;
    virtual void setHandsOffMode(bool value) = 0;
    // The human-readable hold hotkey.
    virtual QString displayString() const = 0;
    // Writes a line through the hotkey service's own log.
    virtual void log(const QString& message) = 0;
};
