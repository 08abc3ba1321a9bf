#pragma once

// The meeting prompt coordinator as the application delegate drives it: built
// over the recording store and the meeting detector, started and stopped with
// the meeting-mode setting.
class MeetingAlertCoordinatorProtocol {
public:
    virtual ~MeetingAlertCoordinatorProtocol() = default;
    // Installs the detector callbacks and the store observation and starts detection.
    virtual void start() = 0;
    // Ends detection, cancels observation and timers, hides the banner.
    virtual void stop() = 0;
};
