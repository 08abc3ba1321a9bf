#pragma once

#include "Async/MainThread.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// An unbounded asynchronous stream of values. The Channel object is the
// consumer's side; producers hold Continuations. Values arrive in the order
// yielded. A consumer waiting in next() is resumed on a later turn of the main
// thread's event loop, never inside yield(). The stream ends when a producer
// calls finish() (buffered values are still delivered) or when the Channel is
// destroyed; either way the termination callback runs exactly once and later
// yields are dropped.
template <typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        bool finished = false;
        bool terminated = false; // no more values will be accepted
        std::coroutine_handle<> waiter;
        std::function<void()> onTermination;

        // Called with the mutex held; returns the callback to run after unlocking.
        std::function<void()> takeTermination()
        {
            std::function<void()> fn;
            fn.swap(onTermination);
            return fn;
        }
        // Called with the mutex held.
        void wakeWaiter()
        {
            if (!waiter)
                return;
            auto handle = waiter;
            waiter = nullptr;
            postToMainThread([handle]() { handle.resume(); });
        }
    };

public:
    class Continuation {
    public:
        Continuation() = default;

        // Appends value; dropped when the stream has ended. Any thread.
        void yield(T value) const
        {
            if (!d)
                return;
            std::lock_guard lock(d->mutex);
            if (d->terminated)
                return;
            d->buffer.push_back(std::move(value));
            d->wakeWaiter();
        }

        // Ends the stream; the consumer still receives what was yielded before.
        void finish() const
        {
            if (!d)
                return;
            std::function<void()> fn;
            {
                std::lock_guard lock(d->mutex);
                if (d->terminated)
                    return;
                d->terminated = true;
                d->finished = true;
                fn = d->takeTermination();
                d->wakeWaiter();
            }
            if (fn)
                fn();
        }

        // Sets the callback run once when the stream ends (finish, or the
        // consumer going away). Runs it at once when the stream has ended.
        void onTermination(std::function<void()> fn) const
        {
            if (!d)
                return;
            {
                std::lock_guard lock(d->mutex);
                if (!d->terminated) {
                    d->onTermination = std::move(fn);
                    return;
                }
            }
            if (fn)
                fn();
        }

        bool isTerminated() const
        {
            if (!d)
                return true;
            std::lock_guard lock(d->mutex);
            return d->terminated;
        }

    private:
        friend class Channel;
        explicit Continuation(std::shared_ptr<State> state)
            : d(std::move(state))
        {
        }
        std::shared_ptr<State> d;
    };

    Channel()
        : d(std::make_shared<State>())
    {
    }
    Channel(Channel&& other) noexcept = default;
    Channel& operator=(Channel&& other) noexcept
    {
        if (this != &other) {
            terminate();
            d = std::move(other.d);
        }
        return *this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { terminate(); }

    Continuation continuation() const { return Continuation(d); }

    // The next value, or nullopt once the stream has finished and is drained.
    QCoro::Task<std::optional<T>> next()
    {
        auto state = d;
        if (!state)
            co_return std::nullopt;
        co_await NextAwaiter { state.get() };
        // The lock must be released before co_return: finishing this task
        // resumes the consumer inline, and it may call next() again at once.
        std::optional<T> value;
        {
            std::lock_guard lock(state->mutex);
            if (!state->buffer.empty()) {
                value.emplace(std::move(state->buffer.front()));
                state->buffer.pop_front();
            }
        }
        co_return value;
    }

    // Ends the stream from the consumer's side.
    void terminate()
    {
        if (!d)
            return;
        std::function<void()> fn;
        {
            std::lock_guard lock(d->mutex);
            if (!d->terminated) {
                d->terminated = true;
                fn = d->takeTermination();
            }
            d->buffer.clear();
            d->finished = true;
            d->wakeWaiter();
        }
        if (fn)
            fn();
    }

private:
    // Holds a plain pointer: the awaiting frame keeps the state alive, and
    // g++ 12 mishandles awaiter temporaries with non-trivial members.
    struct NextAwaiter {
        State* state;
        bool await_ready() const
        {
            std::lock_guard lock(state->mutex);
            return !state->buffer.empty() || state->finished;
        }
        bool await_suspend(std::coroutine_handle<> handle) const
        {
            std::lock_guard lock(state->mutex);
            if (!state->buffer.empty() || state->finished)
                return false;
            state->waiter = handle;
            return true;
        }
        void await_resume() const noexcept { }
    };

    std::shared_ptr<State> d;
};
