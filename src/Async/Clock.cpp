/*
 * Supplies the process-wide clock and two ways of running delayed callbacks. The system clock
 * backs each callback with a single-shot QTimer created on the main thread; an id moves from
 * waitingToStart to timers and leaves when it fires or is cancelled, with one mutex guarding both.
 * The test clock keeps callbacks in a map and runs them only inside advance(), on the calling
 * thread, moving monotonic and wall time together.
 */
#include "Async/Clock.h"

#include "Async/MainThread.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <set>

namespace {

// Not owned: an installed clock must stay alive for as long as callers can reach it through
// shared().
std::atomic<Clock*> installedClock { nullptr };

} // namespace

Clock& Clock::shared()
{
    static SystemClock systemClock;
    Clock* installed = installedClock.load();
    return installed ? *installed : systemClock;
}

void Clock::setShared(Clock* clock)
{
    installedClock.store(clock);
}

// ---- SystemClock

struct SystemClock::Timers {
    std::mutex mutex;
    quint64 nextId = 1;
    std::map<quint64, QTimer*> timers;
    std::set<quint64> waitingToStart; // scheduled from another thread, not started yet
};

SystemClock::SystemClock()
    : d(std::make_unique<Timers>())
{
}

SystemClock::~SystemClock() = default;

Clock::TimePoint SystemClock::now() const
{
    return std::chrono::steady_clock::now();
}

QDateTime SystemClock::wallNow() const
{
    return QDateTime::currentDateTimeUtc();
}

quint64 SystemClock::schedule(Duration delay, QObject* context, std::function<void()> fn)
{
    quint64 id;
    {
        std::lock_guard lock(d->mutex);
        id = d->nextId++;
    }
    // A QPointer reads null both for no owner and for a destroyed one; this flag tells them apart
    // when the timer fires.
    const bool hasContext = context != nullptr;
    QPointer<QObject> guard(context);
    Timers* timers = d.get();
    auto start = [timers, id, delay, hasContext, guard, fn = std::move(fn)]() mutable {
        std::lock_guard lock(timers->mutex);
        if (!timers->waitingToStart.erase(id))
            return; // cancelled before it started
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timers, id, timer, hasContext, guard, fn = std::move(fn)]() {
            {
                std::lock_guard lock(timers->mutex);
                // Whichever erases the entry, this handler or cancelScheduled(), disposes of the
                // timer, so a cancelled callback does not run and the timer is released once.
                if (!timers->timers.erase(id))
                    return; // cancelled from another thread meanwhile
            }
            timer->deleteLater();
            if (!hasContext || guard)
                fn();
        });
        timers->timers.emplace(id, timer);
        timer->start(std::max<qint64>(0, delay.count()));
    };
    {
        std::lock_guard lock(d->mutex);
        // Must come before start(), which gives up when the id is not in this set.
        d->waitingToStart.insert(id);
    }
    if (isMainThread())
        start();
    else
        postToMainThread(std::move(start));
    return id;
}

void SystemClock::cancelScheduled(quint64 id)
{
    std::lock_guard lock(d->mutex);
    if (d->waitingToStart.erase(id))
        return;
    auto it = d->timers.find(id);
    if (it == d->timers.end())
        return; // fired already
    QTimer* timer = it->second;
    d->timers.erase(it);
    // The timer lives on the main thread; stop it there.
    auto stop = [timer]() {
        timer->stop();
        timer->deleteLater();
    };
    if (isMainThread())
        stop();
    else
        QMetaObject::invokeMethod(timer, std::move(stop), Qt::QueuedConnection);
}

// ---- TestClock

TestClock::TestClock()
    : m_now(std::chrono::steady_clock::time_point {} + std::chrono::hours(1))
    , m_wall(QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC))
{
}

Clock::TimePoint TestClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

QDateTime TestClock::wallNow() const
{
    std::lock_guard lock(m_mutex);
    return m_wall;
}

quint64 TestClock::schedule(Duration delay, QObject* context, std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    const quint64 id = m_nextId++;
    // The due time is fixed here: with m_now at 100 ms, a delay of 30 ms is due at 130 ms, and a
    // negative delay is due at 100 ms.
    m_entries.emplace(id, Entry { m_now + std::max(delay, Duration::zero()), context != nullptr, context, std::move(fn) });
    return id;
}

void TestClock::cancelScheduled(quint64 id)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(id);
}

// Time steps from one due timer to the next instead of jumping to the target. With timers at 10
// and 30 ms, advance(20) from 0 runs the first while now() reads 10, then stops at 20 with the
// second pending. A timer that the first one schedules 5 ms ahead is due at 15 and runs in the
// same call.
void TestClock::advance(Duration by)
{
    TimePoint target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now + by;
    }
    // Lets work that is already queued schedule its timers before the first one is picked.
    QCoreApplication::processEvents();
    for (;;) {
        Entry entry;
        {
            std::lock_guard lock(m_mutex);
            auto next = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                // The strict comparison keeps the lower id among equal due times, since the map
                // iterates by id.
                if (it->second.due <= target && (next == m_entries.end() || it->second.due < next->second.due))
                    next = it;
            }
            if (next == m_entries.end())
                break;
            entry = std::move(next->second);
            m_entries.erase(next);
            const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(entry.due - m_now);
            m_wall = m_wall.addMSecs(step.count());
            m_now = entry.due;
        }
        // Runs with the mutex released, so the callback may read the clock, schedule or cancel.
        if (!entry.hasContext || entry.context)
            entry.fn();
        QCoreApplication::processEvents();
    }
    {
        std::lock_guard lock(m_mutex);
        const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(target - m_now);
        m_wall = m_wall.addMSecs(step.count());
        m_now = target;
    }
    QCoreApplication::processEvents();
}

void TestClock::setWallNow(const QDateTime& wall)
{
    std::lock_guard lock(m_mutex);
    m_wall = wall.toUTC();
}

int TestClock::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}
