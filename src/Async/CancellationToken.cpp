/*
 * Keeps one shared flag and an id-ordered callback map under a mutex; registering and cancelling
 * both take it, so a callback is either stored for cancel() or run at once.
 */
#include "Async/CancellationToken.h"

#include <atomic>
#include <map>
#include <mutex>

struct CancellationToken::State {
    std::atomic<bool> cancelled { false };
    std::mutex mutex;
    std::map<int, std::function<void()>> callbacks;
    // Starts at 1 so that 0, returned when fn ran at once, never matches a stored callback.
    int nextId = 1;
};

CancellationToken::CancellationToken()
    : d(std::make_shared<State>())
{
}

void CancellationToken::cancel() const
{
    std::map<int, std::function<void()>> callbacks;
    {
        std::lock_guard lock(d->mutex);
        if (d->cancelled.exchange(true))
            return;
        // Taken out so that they run unlocked: a callback may use onCancel() or removeOnCancel()
        // on this token without deadlock.
        callbacks.swap(d->callbacks);
    }
    for (auto& [id, fn] : callbacks)
        fn();
}

bool CancellationToken::isCancelled() const
{
    return d->cancelled.load();
}

int CancellationToken::onCancel(std::function<void()> fn) const
{
    {
        std::lock_guard lock(d->mutex);
        if (!d->cancelled.load()) {
            const int id = d->nextId++;
            d->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void CancellationToken::removeOnCancel(int id) const
{
    std::lock_guard lock(d->mutex);
    d->callbacks.erase(id);
}
