#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

// Time as the application sees it: a monotonic clock, a wall clock and one-shot
// timers on the main thread. The process-wide clock is a SystemClock; tests
// install a TestClock so that long waits pass without real time passing.
class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    virtual QDateTime wallNow() const = 0;

    // Runs fn once on the main thread after delay, unless context is gone by then
    // (a null context means no owner). Returns an id for cancelScheduled.
    virtual quint64 schedule(Duration delay, QObject* context, std::function<void()> fn) = 0;
    virtual void cancelScheduled(quint64 id) = 0;

    static Clock& shared();
    // Installs clock as the process-wide clock; nullptr restores the system clock.
    static void setShared(Clock* clock);
};

class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;

    TimePoint now() const override;
    QDateTime wallNow() const override;
    quint64 schedule(Duration delay, QObject* context, std::function<void()> fn) override;
    void cancelScheduled(quint64 id) override;

private:
    struct Timers;
    std::unique_ptr<Timers> d;
};

// A clock that moves only when told. advance() fires every timer that falls due,
// in time order (then in the order scheduled), and lets queued events run after
// each one, so that coroutines resumed by a timer make progress before the next.
class TestClock final : public Clock {
public:
    TestClock();

    TimePoint now() const override;
    QDateTime wallNow() const override;
    quint64 schedule(Duration delay, QObject* context, std::function<void()> fn) override;
    void cancelScheduled(quint64 id) override;

    void advance(Duration by);
    void setWallNow(const QDateTime& wall);
    // Timers not yet fired.
    int pendingCount() const;

private:
    struct Entry {
        TimePoint due;
        bool hasContext;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    mutable std::mutex m_mutex;
    TimePoint m_now;
    QDateTime m_wall;
    quint64 m_nextId = 1;
    std::map<quint64, Entry> m_entries;
};
