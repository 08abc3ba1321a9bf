#pragma once

#include "Async/MainThread.h"

#include <coroutine>

// co_await NextTurn {} suspends until a later turn of the main thread's event
// loop. It holds no members: awaiter temporaries with non-trivial members are
// unsafe with the compilers we build with.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        postToMainThread([handle]() { handle.resume(); });
    }
    void await_resume() const noexcept { }
};
