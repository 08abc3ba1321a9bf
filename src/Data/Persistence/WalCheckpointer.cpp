#include "Data/Persistence/WalCheckpointer.h"

#include "Async/Clock.h"

#include <sqlite3.h>

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace {

// Cuts given up in a row (another connection was reading or writing) before
// the checkpointer waits for the next commit to try again.
constexpr int maxBusyTruncations = 3;

} // namespace

WalCheckpointer::WalCheckpointer(sqlite3* writer, QString storePath, int pagesThreshold)
    : m_writer(writer)
    , m_storePath(std::move(storePath))
    , m_pagesThreshold(pagesThreshold)
{
    m_thread = std::thread([this] { runLoop(); });
    // Replaces the connection's own checkpoint after commits.
    sqlite3_wal_hook(m_writer, &WalCheckpointer::onCommit, this);
}

WalCheckpointer::~WalCheckpointer()
{
    // The writer checkpoints for itself again, as when it closes.
    sqlite3_wal_autocheckpoint(m_writer, defaultPagesThreshold);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        // A check still pending goes with this object, if the clock it waits
        // on is still the one in use (an earlier one may be gone by now); one
        // that fires anyway finds the state stopping or expired.
        if (m_state->idleCheckPending && m_state->idleCheckClock == &Clock::shared())
            m_state->idleCheckClock->cancelScheduled(m_state->idleCheckId);
        m_state->idleCheckPending = false;
    }
    m_state->wake.notify_all();
    m_thread.join();
    std::lock_guard lock(m_state->mutex);
    releaseWaitersIfCaughtUp(*m_state);
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char*, int pages)
{
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    State& state = *checkpointer->m_state;
    bool checkpoint = false;
    {
        std::lock_guard lock(state.mutex);
        state.lastCommit = Clock::shared().now();
        state.peakPages = std::max(state.peakPages, pages);
        ++state.commits;
        state.pagesAtLastCommit = pages;
        state.truncationsBusy = 0;
        if (pages >= checkpointer->m_pagesThreshold) {
            state.checkpointRequested = true;
            checkpoint = true;
        }
        if (state.peakPages >= checkpointer->m_pagesThreshold && !state.idleCheckPending && !state.stopping)
            scheduleIdleCheck(checkpointer->m_state, idleDelay);
    }
    if (checkpoint)
        state.wake.notify_one();
    return SQLITE_OK;
}

bool WalCheckpointer::catchingUp(const State& state)
{
    return !state.stopping && state.pagesAtLastCommit >= behindPages && state.commitsCheckpointed < state.commits
        && (state.checkpointRequested || state.checkpointRunning);
}

void WalCheckpointer::releaseWaitersIfCaughtUp(State& state)
{
    if (catchingUp(state))
        return;
    for (const auto& waiter : std::exchange(state.caughtUpWaiters, {})) {
        waiter->start();
        waiter->finish();
    }
}

bool WalCheckpointer::isCatchingUp() const
{
    std::lock_guard lock(m_state->mutex);
    return catchingUp(*m_state);
}

QFuture<void> WalCheckpointer::whenCaughtUp()
{
    auto waiter = std::make_shared<QPromise<void>>();
    QFuture<void> future = waiter->future();
    std::lock_guard lock(m_state->mutex);
    m_state->caughtUpWaiters.push_back(std::move(waiter));
    releaseWaitersIfCaughtUp(*m_state);
    return future;
}

void WalCheckpointer::scheduleIdleCheck(const std::shared_ptr<State>& state, std::chrono::milliseconds delay)
{
    Clock& clock = Clock::shared();
    state->idleCheckPending = true;
    state->idleCheckClock = &clock;
    state->idleCheckId = clock.schedule(std::clamp(delay, Clock::Duration::zero(), idleDelay), nullptr,
        [weak = std::weak_ptr<State>(state)] { checkIdle(weak); });
}

void WalCheckpointer::checkIdle(const std::weak_ptr<State>& weak)
{
    const std::shared_ptr<State> state = weak.lock();
    if (!state)
        return;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping)
            return;
        const auto idleFor = Clock::shared().now() - state->lastCommit;
        if (idleFor < idleDelay) {
            // Written to since: look again once the latest commit is as old.
            scheduleIdleCheck(state, std::chrono::ceil<std::chrono::milliseconds>(idleDelay - idleFor));
            return;
        }
        state->idleCheckPending = false;
        state->truncationRequested = true;
    }
    state->wake.notify_one();
}

void WalCheckpointer::runLoop()
{
    pthread_setname_np(pthread_self(), "store-checkpoint");
    State& state = *m_state;
    sqlite3* connection = nullptr;
    for (;;) {
        bool checkpoint = false;
        bool truncation = false;
        quint64 commits = 0;
        {
            std::unique_lock lock(state.mutex);
            state.wake.wait(
                lock, [&state] { return state.checkpointRequested || state.truncationRequested || state.stopping; });
            if (state.stopping)
                break;
            checkpoint = std::exchange(state.checkpointRequested, false);
            truncation = std::exchange(state.truncationRequested, false);
            state.checkpointRunning = checkpoint;
            commits = state.commits;
        }
        if (!connection) {
            const QByteArray path = m_storePath.toUtf8();
            // A first read makes the connection see the store's log: until
            // then a checkpoint finds nothing to copy.
            if (sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
                || sqlite3_exec(connection, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr)
                    != SQLITE_OK) {
                sqlite3_close(connection);
                connection = nullptr;
                std::lock_guard lock(state.mutex);
                state.checkpointRunning = false;
                releaseWaitersIfCaughtUp(state);
                continue;
            }
        }
        // Passive: the frames no reader still needs are copied; a busy store
        // leaves the rest to the next request.
        if (checkpoint
            && sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
            ++m_checkpointsRun;
        if (checkpoint) {
            std::lock_guard lock(state.mutex);
            state.checkpointRunning = false;
            state.commitsCheckpointed = std::max(state.commitsCheckpointed, commits);
            releaseWaitersIfCaughtUp(state);
        }
        if (!truncation)
            continue;
        const bool truncated = truncate(connection);
        std::lock_guard lock(state.mutex);
        if (truncated) {
            ++m_truncationsRun;
            state.peakPages = 0;
        } else if (++state.truncationsBusy < maxBusyTruncations && !state.idleCheckPending && !state.stopping) {
            scheduleIdleCheck(m_state, idleDelay);
        }
    }
    sqlite3_close(connection);
}

bool WalCheckpointer::truncate(sqlite3* connection)
{
    // What is left is copied first, without holding anyone up; the cut then
    // has nothing to copy and holds the write lock only while it truncates.
    // The connection has no busy handler: with another writer or a reader
    // still in the log, either step gives up at once.
    int logPages = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied) != SQLITE_OK
        || copied < logPages)
        return false;
    return sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}
