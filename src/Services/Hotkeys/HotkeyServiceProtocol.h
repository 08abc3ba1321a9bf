#pragma once

#include <QtGlobal>

#include <functional>

class QObject;

// The application's view of a global hotkey listener: whether it runs, the two
// callbacks for the hotkey going down and up, and start/stop.
class HotkeyServiceProtocol
{
public:
    virtual ~HotkeyServiceProtocol() = default;

    virtual bool isRunning() const = 0;

    virtual std::function<void()> onHotkeyDown() const = 0;
    virtual void setOnHotkeyDown(std::function<void()> callback) = 0;

    virtual std::function<void()> onHotkeyUp() const = 0;
    virtual void setOnHotkeyUp(std::function<void()> callback) = 0;

    virtual void start() = 0;
    virtual void stop() = 0;

    // Whether another program holds the key of a hotkey, so that it cannot
    // fire (shown to the user where the hotkeys are set).
    virtual bool isHotkeyTaken() const { return isToggleTaken() || isHoldTaken(); }
    // The same for each hotkey.
    virtual bool isToggleTaken() const { return false; }
    virtual bool isHoldTaken() const { return false; }
    // Calls slot with isHotkeyTaken() whenever the state of either hotkey
    // changes, while context lives.
    virtual void connectHotkeyTakenChanged(QObject* context, std::function<void(bool)> slot)
    {
        Q_UNUSED(context);
        Q_UNUSED(slot);
    }
};
