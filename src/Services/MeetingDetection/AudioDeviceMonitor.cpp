/*
 * Keeps three flags, audio input running, audio output running and camera in use, and calls one
 * hook when they change. Audio snapshots are pushed in by the audio source and compared with the
 * stored devices and flags; the camera is polled by a timer that schedules itself again at each
 * tick. Every start and stop raises m_generation, and audio callbacks, ticks and camera readings
 * carry the value they were made with, so work left from an earlier run changes nothing. Stopping
 * clears the flags without calling the hook.
 */
#include "Services/MeetingDetection/AudioDeviceMonitor.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Platform/Audio/AudioDeviceActivity.h"
#include "Platform/Camera/CameraProbe.h"
#include "Services/Logging/LoggingService.h"

#include <QPointer>

namespace {

const QString category = QStringLiteral("MeetingDetection");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void info(const QString& message)
{
    appLog(message, LoggingService::Level::info, category);
}

QString deviceText(const QString& device)
{
    return device.isEmpty() ? QStringLiteral("none") : device;
}

} // namespace

AudioDeviceMonitor::AudioDeviceMonitor()
    : AudioDeviceMonitor(makePulseDeviceActivity(), std::make_unique<V4L2CameraProbe>())
{
}

// Either part may be null. Without an audio source only the camera is followed; without a probe
// findCamera() gives an empty node and no polling starts.
AudioDeviceMonitor::AudioDeviceMonitor(std::unique_ptr<AudioDeviceActivity> audio, std::unique_ptr<CameraProbe> camera)
    : m_audio(std::move(audio))
    , m_camera(std::move(camera))
{
}

AudioDeviceMonitor::~AudioDeviceMonitor()
{
    // The QPointers held by pending work still point here until the QObject base is destroyed,
    // after the members, so it is the cleared m_isMonitoring that turns late work away.
    stopMonitoring();
    m_onStateChanged = nullptr;
}

void AudioDeviceMonitor::startMonitoring()
{
    if (m_isMonitoring)
        return;
    m_isMonitoring = true;
    // Makes the next snapshot a baseline to store, not a change to compare with the previous run's
    // devices.
    m_hasAudioReading = false;
    m_currentInputDevice.clear();
    m_currentOutputDevice.clear();
    // Must be raised before the camera half starts, since the first reading and the first tick
    // capture m_generation.
    const quint64 generation = ++m_generation;
    startCameraMonitoring();
    if (m_audio) {
        QPointer<AudioDeviceMonitor> self(this);
        m_audio->start([self, generation](const AudioDeviceActivitySnapshot& snapshot) {
            if (self && self->m_isMonitoring && self->m_generation == generation)
                self->applySnapshot(snapshot);
        });
    }
}

void AudioDeviceMonitor::stopMonitoring()
{
    if (!m_isMonitoring)
        return;
    // Cleared before the audio source is stopped, so a snapshot delivered during that call is
    // already dropped.
    m_isMonitoring = false;
    ++m_generation;
    if (m_audio)
        m_audio->stop();
    m_isInputRunning = false;
    m_isOutputRunning = false;
    stopCameraMonitoring();
    info(QStringLiteral("[MeetingDetector] AudioDeviceMonitor stopped"));
}

void AudioDeviceMonitor::notify()
{
    // A copy: the hook may replace itself or stop the monitor.
    if (auto hook = m_onStateChanged)
        hook();
}

void AudioDeviceMonitor::applySnapshot(const AudioDeviceActivitySnapshot& snapshot)
{
    // A direction without a device counts as not running, whatever the snapshot's own flag says.
    const bool inputRunning = !snapshot.inputDevice.isEmpty() && snapshot.inputRunning;
    const bool outputRunning = !snapshot.outputDevice.isEmpty() && snapshot.outputRunning;

    if (!m_hasAudioReading) {
        // The first reading completes the start: the owner could not read it then.
        m_hasAudioReading = true;
        m_currentInputDevice = snapshot.inputDevice;
        m_currentOutputDevice = snapshot.outputDevice;
        m_isInputRunning = inputRunning;
        m_isOutputRunning = outputRunning;
        info(QStringLiteral("[MeetingDetector] AudioDeviceMonitor started — input: ") + deviceText(m_currentInputDevice)
            + QStringLiteral(" running=") + flag(m_isInputRunning) + QStringLiteral(", output: ")
            + deviceText(m_currentOutputDevice) + QStringLiteral(" running=") + flag(m_isOutputRunning)
            + QStringLiteral(" camera=") + flag(m_isCameraInUse));
        // With both directions idle the getters already answered false, so the owner has nothing
        // new to learn.
        if (m_isInputRunning || m_isOutputRunning)
            notify();
        return;
    }

    struct Direction {
        const QString& device;
        bool running;
        QString* current;
        bool* flag;
        QString defaultMessage;
        QString runningMessage;
    };
    // Input is handled before output, each with its own hook call. If both go from stopped to
    // running in one snapshot, the first call sees input=true and output=false, and only the
    // second sees both true.
    const Direction directions[] = {
        {snapshot.inputDevice, inputRunning, &m_currentInputDevice, &m_isInputRunning,
            QStringLiteral("[MeetingDetector] Default input device changed to "),
            QStringLiteral("[MeetingDetector] Input device running: ")},
        {snapshot.outputDevice, outputRunning, &m_currentOutputDevice, &m_isOutputRunning,
            QStringLiteral("[MeetingDetector] Default output device changed to "),
            QStringLiteral("[MeetingDetector] Output device running: ")},
    };
    const quint64 generation = m_generation;
    for (const Direction& direction : directions) {
        // A hook that stops and starts again leaves m_isMonitoring true but the generation two
        // higher, so both are compared before the rest of this old snapshot is applied.
        if (!m_isMonitoring || m_generation != generation)
            return; // a hook stopped or restarted the monitor
        // A new device brings its running flag along, so a switch calls the hook once, even when
        // the running state stays the same.
        if (direction.device != *direction.current) {
            *direction.current = direction.device;
            *direction.flag = direction.running;
            info(direction.defaultMessage + deviceText(direction.device) + QStringLiteral(", running=")
                + flag(direction.running));
            notify();
        } else if (direction.running != *direction.flag) {
            *direction.flag = direction.running;
            info(direction.runningMessage + flag(direction.running));
            notify();
        }
    }
}

// Camera half.

QString AudioDeviceMonitor::findCamera() const
{
    if (!m_camera)
        return {};
    const QList<CameraDevice> devices = m_camera->devices();
    if (devices.isEmpty())
        return {};
    // The first name that matches in the probe's order wins, whatever its case: "Integrated
    // Camera" is compared as "integrated camera". With no match the first device is taken.
    for (const CameraDevice& device : devices) {
        const QString lower = device.name.toLower();
        if (lower.contains(QStringLiteral("facetime")) || lower.contains(QStringLiteral("camera"))) {
            info(QStringLiteral("[MeetingDetector] Found V4L2 camera: [") + device.node + QStringLiteral("] ")
                + device.name);
            return device.node;
        }
    }
    info(QStringLiteral("[MeetingDetector] Using first V4L2 device as camera: [") + devices.first().node
        + QStringLiteral("] ") + devices.first().name);
    return devices.first().node;
}

void AudioDeviceMonitor::startCameraMonitoring()
{
    // The node stays fixed until the next start. When it is empty no tick is scheduled, so a
    // camera plugged in later is looked for only at that start.
    m_cameraNode = findCamera();
    if (m_cameraNode.isEmpty()) {
        info(QStringLiteral("[MeetingDetector] No V4L2 camera device found"));
        return;
    }
    // The first reading: the owner takes the state when the start returns, so
    // a reading that is in by then calls no hook; one that comes later is
    // told like a change when the camera is on.
    m_isStartingCamera = true;
    readCamera(true);
    m_isStartingCamera = false;
    scheduleCameraTick();
}

void AudioDeviceMonitor::stopCameraMonitoring()
{
    if (m_cameraTimer)
        Clock::shared().cancelScheduled(m_cameraTimer);
    // Zero stands for no pending tick.
    m_cameraTimer = 0;
    m_isCameraInUse = false;
    m_cameraReading = TaskHandle(); // its answer is dropped by the generation
}

void AudioDeviceMonitor::scheduleCameraTick()
{
    const quint64 generation = m_generation;
    m_cameraTimer = Clock::shared().schedule(Clock::Duration(cameraPollIntervalMs), this, [this, generation] {
        if (m_generation != generation || !m_isMonitoring)
            return;
        m_cameraTimer = 0;
        // The next tick is set before the reading, so the interval does not stretch with the
        // probe. A reading begun at 2 s that takes 5 s makes the ticks at 4 s and 6 s skip, and
        // the one at 8 s reads again.
        scheduleCameraTick();
        // A reading that takes longer than the interval makes the tick skip.
        if (!m_cameraReading.isValid() || m_cameraReading.isFinished())
            readCamera(false);
    });
}

void AudioDeviceMonitor::readCamera(bool initial)
{
    QPointer<AudioDeviceMonitor> self(this);
    const quint64 generation = m_generation;
    // The node is captured by value, so a restart that picks another camera does not alter a
    // reading under way.
    m_cameraReading
        = TaskHandle::start([self, generation, initial, node = m_cameraNode](CancellationToken) -> QCoro::Task<void> {
              // The probe is asked before the first suspension, while self is here.
              const bool running = co_await self->m_camera->isInUse(node);
              // The monitor may have been destroyed, stopped or restarted while the probe worked,
              // so self is tested before its members are.
              if (self && self->m_isMonitoring && self->m_generation == generation)
                  self->applyCameraReading(running, initial);
          });
}

void AudioDeviceMonitor::applyCameraReading(bool running, bool initial)
{
    if (initial) {
        m_isCameraInUse = running;
        info(QStringLiteral("[MeetingDetector] Camera V4L2 device ") + m_cameraNode
            + QStringLiteral(" initial state: running=") + flag(running));
        if (running && !m_isStartingCamera)
            notify();
        return;
    }
    // Polls that repeat the known state end here; the hook hears only of changes.
    if (running == m_isCameraInUse)
        return;
    m_isCameraInUse = running;
    info(QStringLiteral("[MeetingDetector] Camera running changed: ") + flag(running));
    notify();
}
