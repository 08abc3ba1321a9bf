#pragma once

#include <functional>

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
};
