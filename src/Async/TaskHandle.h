#pragma once

#include "Async/AsyncEvent.h"
#include "Async/CancellationToken.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

// A started coroutine that can be cancelled and awaited. The body receives the
// task's cancellation token and checks it after its suspensions. Copies share
// the task; replacing or destroying a handle never cancels the task. A default
// handle has no task: it is finished and cancelling it does nothing.
class TaskHandle {
public:
    using Body = std::function<QCoro::Task<void>(CancellationToken)>;

    TaskHandle() = default;

    // Starts body at once (it runs until its first suspension before start returns).
    static TaskHandle start(Body body);

    void cancel() const;
    bool isCancelled() const;
    bool isFinished() const;
    bool isValid() const { return bool(d); }

    // Completes when the body has returned (or thrown). Any number of awaiters.
    QCoro::Task<void> finished() const;

    CancellationToken token() const;

private:
    struct State {
        CancellationToken token;
        AsyncEvent done;
    };
    static QCoro::Task<void> run(std::shared_ptr<State> state, Body body);
    std::shared_ptr<State> d;
};
