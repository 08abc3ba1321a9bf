#pragma once

#include "Async/TaskHandle.h"
#include "Services/MeetingDetection/AudioDeviceMonitorProtocol.h"

#include <QObject>
#include <QString>

#include <memory>

class AudioDeviceActivity;
struct AudioDeviceActivitySnapshot;
class CameraProbe;

// Follows the default input and output devices and the camera for meeting
// detection. The audio half takes the sound server's readings (the first one
// arrives after startMonitoring() returns, so the hook is called when it finds
// a device running); the camera half picks one camera at each start and polls
// it every 2 s on Clock::shared(). A camera reading runs off the main thread
// (the probe looks at every open descriptor of the system); one reading at a
// time, so a tick that finds the last one still running skips. The first
// reading sets the state without a hook when it is in before
// startMonitoring() returns; when it comes later, a camera in use calls the
// hook. Readings and ticks that arrive after stopMonitoring() are dropped.
// Main thread only.
class AudioDeviceMonitor final : public QObject, public AudioDeviceMonitorProtocol {
public:
    // Without arguments: PulseAudio and the V4L2 nodes of this machine.
    AudioDeviceMonitor();
    AudioDeviceMonitor(std::unique_ptr<AudioDeviceActivity> audio, std::unique_ptr<CameraProbe> camera);
    ~AudioDeviceMonitor() override;

    static constexpr int cameraPollIntervalMs = 2000;

    bool isInputRunning() const override { return m_isInputRunning; }
    bool isOutputRunning() const override { return m_isOutputRunning; }
    bool isCameraInUse() const override { return m_isCameraInUse; }
    std::function<void()> onStateChanged() const override { return m_onStateChanged; }
    void setOnStateChanged(std::function<void()> hook) override { m_onStateChanged = std::move(hook); }

    void startMonitoring() override;
    void stopMonitoring() override;

private:
    void applySnapshot(const AudioDeviceActivitySnapshot& snapshot);
    void notify();

    void startCameraMonitoring();
    void stopCameraMonitoring();
    QString findCamera() const;
    void scheduleCameraTick();
    void readCamera(bool initial);
    void applyCameraReading(bool running, bool initial);

    std::unique_ptr<AudioDeviceActivity> m_audio;
    std::unique_ptr<CameraProbe> m_camera;

    bool m_isInputRunning = false;
    bool m_isOutputRunning = false;
    bool m_isCameraInUse = false;
    std::function<void()> m_onStateChanged;
    QString m_currentInputDevice;
    QString m_currentOutputDevice;
    bool m_isMonitoring = false;
    bool m_hasAudioReading = false;
    quint64 m_generation = 0; // bumped at every start and stop; late work checks it
    QString m_cameraNode;
    quint64 m_cameraTimer = 0;
    TaskHandle m_cameraReading; // at most one reading at a time
    bool m_isStartingCamera = false;
};
