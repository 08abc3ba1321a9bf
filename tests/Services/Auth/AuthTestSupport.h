#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// Runs the event loop until task has finished (or a generous safety limit
// passes, which fails the test); returns its value or rethrows its error.
template <typename T>
T runToCompletion(QCoro::Task<T> task, std::chrono::milliseconds safetyLimit = std::chrono::seconds(20))
{
    struct Outcome {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
        try {
            o->value.emplace(co_await std::move(t));
        } catch (...) {
            o->error = std::current_exception();
        }
        o->done = true;
    };
    auto started = runner(std::move(task), outcome);
    QDeadlineTimer limit(safetyLimit);
    while (!outcome->done && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!outcome->done) {
        ADD_FAILURE() << "task did not finish";
        throw std::runtime_error("task did not finish");
    }
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
}

inline void runToCompletion(QCoro::Task<void> task, std::chrono::milliseconds safetyLimit = std::chrono::seconds(20))
{
    auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    runToCompletion<bool>(wrapped(std::move(task)), safetyLimit);
}

// Lets queued events run without any real waiting.
inline void spinEvents(int turns = 10)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
}

// Runs until condition holds (or the safety limit passes).
template <typename Condition>
bool spinUntil(Condition condition)
{
    QDeadlineTimer limit(20'000);
    while (!condition() && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}
