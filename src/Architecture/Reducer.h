#pragma once

#include <concepts>

// The shape of a reducer: a pure, synchronous step from a state and an action
// to the next state. The store takes a plain function of this shape; this
// concept only names the role.
template <typename R, typename State, typename Action>
concept Reducer = std::equality_comparable<State> && requires(const R& reducer, const State& state, const Action& action) {
    { reducer.reduce(state, action) } -> std::convertible_to<State>;
};
