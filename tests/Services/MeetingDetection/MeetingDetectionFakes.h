/*
 * These fakes let a test play the sound devices, the camera, the application list and a whole
 * monitor. Each one holds a shared_ptr to a Shared struct that the test keeps too, so the test can
 * still steer and inspect a fake after handing its ownership to the code under test. The fields
 * have no locking, so both sides should use them from one thread.
 */
#pragma once

// Stand-ins for the devices, the camera and the desktop's application list.

#include "Async/AsyncEvent.h"
#include "Platform/Audio/AudioDeviceActivity.h"
#include "Platform/Camera/CameraProbe.h"
#include "Platform/Workspace/RunningApplications.h"
#include "Services/MeetingDetection/AudioDeviceMonitorProtocol.h"

#include <QMap>

#include <memory>
#include <vector>

// Delivers the snapshots a test pushes, only while started.
class FakeDeviceActivity final : public AudioDeviceActivity {
public:
    struct Shared {
        // Empty before start() and after stop(), so check it before calling. A copy taken earlier
        // still works after a stop, which lets a test send a stale reading.
        std::function<void(const AudioDeviceActivitySnapshot&)> deliver;
        int starts = 0;
        int stops = 0;
    };
    explicit FakeDeviceActivity(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    void start(std::function<void(const AudioDeviceActivitySnapshot&)> onSnapshot) override
    {
        ++m_shared->starts;
        m_shared->deliver = std::move(onSnapshot);
    }
    void stop() override
    {
        ++m_shared->stops;
        m_shared->deliver = nullptr;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// Answers at once from `inUse`; while `held`, a reading waits until the test
// calls release(), like a slow walk over /proc, and then answers what `inUse`
// says at that moment.
class FakeCameraProbe final : public CameraProbe {
public:
    struct Shared {
        QList<CameraDevice> devices;
        QMap<QString, bool> inUse;
        int listings = 0;
        // Counted before any wait and answers after it, so the difference is the number of
        // readings still out.
        int readings = 0; // started
        int answers = 0; // given back
        bool held = false;
        std::vector<AsyncEvent> waiting;

        void release()
        {
            // The list is moved out first because a woken reading may lead to a new one, which
            // would add to the list during the loop. Such a reading waits for the next release(),
            // as held stays set.
            auto events = std::move(waiting);
            waiting.clear();
            for (const AsyncEvent& event : events)
                event.set();
        }
    };
    explicit FakeCameraProbe(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    QList<CameraDevice> devices() const override
    {
        ++m_shared->listings;
        return m_shared->devices;
    }
    QCoro::Task<bool> isInUse(QString node) const override
    {
        // The coroutine keeps its own reference, because the probe may be destroyed while a
        // reading waits and m_shared would go with it.
        auto shared = m_shared;
        ++shared->readings;
        if (shared->held) {
            AsyncEvent released;
            // The list gets a copy while the coroutine awaits the local event, so this relies on
            // copies of an AsyncEvent sharing one state.
            shared->waiting.push_back(released);
            co_await released;
        }
        ++shared->answers;
        // A node that was never entered in the map reads as not in use.
        co_return shared->inUse.value(node);
    }

private:
    std::shared_ptr<Shared> m_shared;
};

class FakeRunningApplications final : public RunningApplications {
public:
    struct Shared {
        std::vector<RunningApplication> apps;
        std::function<void()> onLaunched;
    };
    explicit FakeRunningApplications(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    std::vector<RunningApplication> list() const override { return m_shared->apps; }
    void setOnApplicationLaunched(std::function<void()> callback) override
    {
        // Kept for the test to call; nothing here calls it on its own.
        m_shared->onLaunched = std::move(callback);
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// A monitor whose flags the test sets; change() calls the hook like a real one.
class FakeMonitor final : public AudioDeviceMonitorProtocol {
public:
    struct Shared {
        bool input = false;
        bool output = false;
        bool camera = false;
        bool monitoring = false;
        std::function<void()> hook;
    };
    explicit FakeMonitor(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    // With input set but monitoring off this is still false, so a test can set flags ahead of the
    // start.
    bool isInputRunning() const override { return m_shared->monitoring && m_shared->input; }
    bool isOutputRunning() const override { return m_shared->monitoring && m_shared->output; }
    bool isCameraInUse() const override { return m_shared->monitoring && m_shared->camera; }
    std::function<void()> onStateChanged() const override { return m_shared->hook; }
    void setOnStateChanged(std::function<void()> hook) override { m_shared->hook = std::move(hook); }
    // Starting and stopping only flip the flag and do not call the hook.
    void startMonitoring() override { m_shared->monitoring = true; }
    void stopMonitoring() override { m_shared->monitoring = false; }

private:
    std::shared_ptr<Shared> m_shared;
};

inline RunningApplication runningApp(QStringList ids, bool active = false, bool visible = false)
{
    RunningApplication app;
    app.applicationIds = std::move(ids);
    // Each record gets the same process id, so tell applications apart by their ids.
    app.processId = 100;
    app.isActive = active;
    app.hasVisibleWindow = visible;
    return app;
}
