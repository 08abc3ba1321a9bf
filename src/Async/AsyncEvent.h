#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <mutex>
#include <vector>

// A flag that coroutines can wait for. set() wakes every waiter on a later turn
// of the main thread's event loop; waiting on a set event does not suspend.
// Copies share one flag. Safe to set from any thread.
class AsyncEvent {
public:
    AsyncEvent();

    void set() const;
    bool isSet() const;

    // Holds a plain pointer (g++ 12 mishandles awaiter temporaries with
    // non-trivial members); the awaited event must outlive the wait, which it
    // does when the coroutine awaits an event it holds.
    struct Awaiter {
        struct AsyncEventState* state;
        bool await_ready() const noexcept;
        bool await_suspend(std::coroutine_handle<> handle) const;
        void await_resume() const noexcept { }
    };
    Awaiter wait() const { return Awaiter { d.get() }; }
    Awaiter operator co_await() const { return wait(); }

private:
    std::shared_ptr<struct AsyncEventState> d;
};

struct AsyncEventState {
    std::mutex mutex;
    bool set = false;
    std::vector<std::coroutine_handle<>> waiters;
};
