#include "Async/TaskHandle.h"

#include <QtGlobal>

#include <exception>

TaskHandle TaskHandle::start(Body body)
{
    TaskHandle handle;
    handle.d = std::make_shared<State>();
    // run() keeps the body alive in its own frame for as long as the body's
    // coroutine may refer to the callable's captures.
    run(handle.d, std::move(body));
    return handle;
}

QCoro::Task<void> TaskHandle::run(std::shared_ptr<State> state, Body body)
{
    try {
        co_await body(state->token);
    } catch (const std::exception& error) {
        qWarning("[TaskHandle] task ended with an exception: %s", error.what());
    } catch (...) {
        qWarning("[TaskHandle] task ended with an unknown exception");
    }
    state->done.set();
}

void TaskHandle::cancel() const
{
    if (d)
        d->token.cancel();
}

bool TaskHandle::isCancelled() const
{
    return d && d->token.isCancelled();
}

bool TaskHandle::isFinished() const
{
    return !d || d->done.isSet();
}

QCoro::Task<void> TaskHandle::finished() const
{
    if (!d)
        co_return;
    auto state = d;
    co_await state->done;
}

CancellationToken TaskHandle::token() const
{
    return d ? d->token : CancellationToken();
}
