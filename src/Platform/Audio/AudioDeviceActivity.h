#pragma once

#include <QString>

#include <functional>
#include <memory>

// Which devices are the default input and output now and whether each is
// running for another client: some other process's stream (not corked) is
// using it. This program's own playback and captures do not count.
struct AudioDeviceActivitySnapshot {
    QString inputDevice; // empty: no default input
    bool inputRunning = false;
    QString outputDevice; // empty: no default output
    bool outputRunning = false;

    bool operator==(const AudioDeviceActivitySnapshot&) const = default;
};

// Follows the default devices and their running state. After start() it
// delivers a snapshot on the main thread once the first reading is in, and
// again after every change the sound server reports; after stop() it delivers
// nothing more. May be started again.
class AudioDeviceActivity {
public:
    virtual ~AudioDeviceActivity() = default;
    virtual void start(std::function<void(const AudioDeviceActivitySnapshot&)> onSnapshot) = 0;
    virtual void stop() = 0;
};

// Over the process's PulseAudio connection.
std::unique_ptr<AudioDeviceActivity> makePulseDeviceActivity();
