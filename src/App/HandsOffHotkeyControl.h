#pragma once

#include <QString>

#include <functional>
#include <memory>

class HotkeyService;
class HotkeyServiceProtocol;

// The parts of the concrete hotkey service that go beyond its interface: the
// hands-off callback and flag, the reset of its toggle and hands-off state,
// its text of the hold hotkey. The delegate uses them only when the session's
// hotkey service offers them.
class HandsOffHotkeyControl {
public:
    virtual ~HandsOffHotkeyControl() = default;
    virtual void setOnHandsOffModeChanged(std::function<void(bool)> callback) = 0;
    virtual bool isHandsOffMode() const = 0;
    // Clears the toggle flag and, when set, the hands-off flag (writing
    // "🔄 Hands-off mode deactivated" through the service's own log). No
    // callback fires.
    virtual void resetToggleState() = 0;
    // The human-readable hold hotkey.
    virtual QString displayString() const = 0;

    // The control of service when it is the concrete hotkey service, else none.
    static std::unique_ptr<HandsOffHotkeyControl> forService(const std::shared_ptr<HotkeyServiceProtocol>& service);
};
