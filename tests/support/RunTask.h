#pragma once

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

// Runs a task to its end on the current thread's event loop and keeps what it
// threw (QCoro::waitFor does not return when the task throws).
template <class T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;

    // The error as E, when the task threw one.
    template <class E> std::optional<E> errorAs() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

template <class T> TaskOutcome<T> runTask(QCoro::Task<T> task)
{
    TaskOutcome<T> outcome;
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            T value = co_await std::move(task);
            outcome.value = std::move(value);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        done = true;
    };
    auto running = body();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return outcome;
}
