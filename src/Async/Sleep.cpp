/*
 * Waits on one event that either the clock's timer or the token's cancellation sets, then
 * withdraws both, whichever came first.
 */
#include "Async/Sleep.h"

#include "Async/AsyncEvent.h"

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, CancellationToken token)
{
    if (token.isCancelled())
        co_return;
    AsyncEvent woken;
    Clock& clock = Clock::shared();
    const quint64 timer = clock.schedule(duration, nullptr, [woken]() { woken.set(); });
    const int cancelHook = token.onCancel([woken]() { woken.set(); });
    co_await woken;
    token.removeOnCancel(cancelHook);
    clock.cancelScheduled(timer);
}
