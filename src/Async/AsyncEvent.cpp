/*
 * Parks waiting coroutines in a list under a mutex until set() hands each one to the main thread
 * for resuming.
 */
#include "Async/AsyncEvent.h"

#include "Async/MainThread.h"

AsyncEvent::AsyncEvent()
    : d(std::make_shared<AsyncEventState>())
{
}

void AsyncEvent::set() const
{
    std::vector<std::coroutine_handle<>> waiters;
    {
        std::lock_guard lock(d->mutex);
        if (d->set)
            return;
        d->set = true;
        // Swapped out so that the posting happens without the lock held.
        waiters.swap(d->waiters);
    }
    for (auto handle : waiters)
        postToMainThread([handle]() { handle.resume(); });
}

bool AsyncEvent::isSet() const
{
    std::lock_guard lock(d->mutex);
    return d->set;
}

bool AsyncEvent::Awaiter::await_ready() const noexcept
{
    std::lock_guard lock(state->mutex);
    return state->set;
}

bool AsyncEvent::Awaiter::await_suspend(std::coroutine_handle<> handle) const
{
    std::lock_guard lock(state->mutex);
    // set() may have run since await_ready; a handle added now would never be resumed.
    if (state->set)
        return false;
    state->waiters.push_back(handle);
    return true;
}
