#pragma once

#include <functional>
#include <memory>

// A copyable handle on one cancellation flag. Every copy sees the same flag;
// cancel() is idempotent and runs the registered callbacks once, on the
// calling thread.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const;

    // Registers fn to run on cancellation; runs it at once when already cancelled
    // (and then returns 0). Returns an id for removeOnCancel.
    int onCancel(std::function<void()> fn) const;
    void removeOnCancel(int id) const;

private:
    struct State;
    std::shared_ptr<State> d;
};
