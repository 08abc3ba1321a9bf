#pragma once

#include "Async/AsyncEvent.h"
#include "Async/CancellationToken.h"
#include "Async/Sleep.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// Runs two operations at once. The first to finish wins; the other is
// cancelled through its token and awaited, so that when race() returns nothing
// of the loser is still running. Cancelling outer cancels both. An exception of
// the winner is rethrown; the loser's is dropped.
template <typename A, typename B>
QCoro::Task<std::variant<A, B>> race(std::function<QCoro::Task<A>(CancellationToken)> first,
                                     std::function<QCoro::Task<B>(CancellationToken)> second,
                                     CancellationToken outer = {})
{
    struct Shared {
        CancellationToken firstToken;
        CancellationToken secondToken;
        std::optional<std::variant<A, B>> winner;
        std::exception_ptr winnerError;
        bool decided = false;
        int ended = 0;
        AsyncEvent bothEnded;
    };
    auto shared = std::make_shared<Shared>();
    const int outerHook = outer.onCancel([shared]() {
        shared->firstToken.cancel();
        shared->secondToken.cancel();
    });

    // Each side keeps its factory alive in this frame while its task runs.
    auto runSide = [](std::shared_ptr<Shared> s, auto factory, CancellationToken own, CancellationToken other,
                      auto wrap) -> QCoro::Task<void> {
        try {
            auto value = co_await factory(own);
            if (!s->decided) {
                s->decided = true;
                s->winner.emplace(wrap(std::move(value)));
                other.cancel();
            }
        } catch (...) {
            if (!s->decided) {
                s->decided = true;
                s->winnerError = std::current_exception();
                other.cancel();
            }
        }
        if (++s->ended == 2)
            s->bothEnded.set();
    };
    runSide(shared, std::move(first), shared->firstToken, shared->secondToken,
            [](A&& v) { return std::variant<A, B>(std::in_place_index<0>, std::move(v)); });
    runSide(shared, std::move(second), shared->secondToken, shared->firstToken,
            [](B&& v) { return std::variant<A, B>(std::in_place_index<1>, std::move(v)); });

    co_await shared->bothEnded;
    outer.removeOnCancel(outerHook);
    if (shared->winnerError)
        std::rethrow_exception(shared->winnerError);
    co_return std::move(*shared->winner);
}

// Runs operation with a time limit on Clock::shared(). nullopt when the limit
// passed first (the operation has then been cancelled and has ended).
template <typename T>
QCoro::Task<std::optional<T>> withTimeout(std::chrono::milliseconds limit,
                                          std::function<QCoro::Task<T>(CancellationToken)> operation,
                                          CancellationToken outer = {})
{
    struct TimedOut { };
    std::function<QCoro::Task<TimedOut>(CancellationToken)> timer = [limit](CancellationToken token) -> QCoro::Task<TimedOut> {
        co_await sleepFor(limit, token);
        co_return TimedOut {};
    };
    auto result = co_await race<T, TimedOut>(std::move(operation), std::move(timer), outer);
    if (result.index() == 0)
        co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}
