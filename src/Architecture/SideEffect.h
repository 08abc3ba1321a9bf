#pragma once

#include "Async/Channel.h"

#include <QCoro/QCoroTask>

#include <optional>

// The shape of a side-effect handler: it sees an action together with the
// state the reducer produced for it and may answer with a stream of further
// actions (none when the action needs no follow-up). The store takes a plain
// function of this shape; this concept only names the role.
template <typename H, typename State, typename Action>
concept SideEffectHandler = requires(H& handler, const Action& action, const State& state) {
    { handler.handle(action, state) } -> std::same_as<QCoro::Task<std::optional<Channel<Action>>>>;
};
