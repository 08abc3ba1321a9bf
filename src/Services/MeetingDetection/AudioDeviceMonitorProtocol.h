#pragma once

#include <functional>

// What the meeting detector needs of the devices: whether the default input
// and output are running, whether a camera is in use, and one hook called on
// the main thread after each change of that picture.
class AudioDeviceMonitorProtocol {
public:
    virtual ~AudioDeviceMonitorProtocol() = default;

    virtual bool isInputRunning() const = 0;
    virtual bool isOutputRunning() const = 0;
    virtual bool isCameraInUse() const = 0;
    // Both audio directions are running.
    virtual bool isMeetingLikely() const { return isInputRunning() && isOutputRunning(); }

    virtual std::function<void()> onStateChanged() const = 0;
    virtual void setOnStateChanged(std::function<void()> hook) = 0;

    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
};
