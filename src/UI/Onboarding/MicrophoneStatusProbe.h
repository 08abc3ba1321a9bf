#pragma once

#include "Services/Permissions/PermissionServiceProtocol.h"

#include <QObject>

#include <functional>

// Reads the microphone permission off the GUI thread: asking the sound server
// can take about a second. One probe runs at a time per owner; done runs on the
// main thread, only while context still exists.
class MicrophoneStatusProbe : public QObject {
    Q_OBJECT
public:
    explicit MicrophoneStatusProbe(QObject* parent = nullptr);

    // Starts a probe unless one is running; false when one was running.
    bool start(std::function<void(PermissionStatus)> done);
    bool isRunning() const { return m_running; }

private:
    bool m_running = false;
};
