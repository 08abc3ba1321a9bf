/*
 * Gives the pill tests a store they can put into any state, and a way to run queued events. A
 * state handed to set() waits in pending until the reducer meets the next action and returns that
 * state whole. Other actions are logged in actions and change at most the hovering or hands-off
 * flag.
 */
#pragma once

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Features/Recording/RecordingStore.h"

#include <QCoreApplication>
#include <QStringList>

#include <memory>
#include <optional>

// A recording store whose state the test sets directly and which logs every
// other action by name.
struct PillTestStore {
    std::shared_ptr<RecordingStore> store;
    QStringList actions;
    std::optional<RecordingState> pending;

    // The reducer captures this, so the object must stay at its address for as long as the store
    // can run an action.
    PillTestStore()
    {
        store = RecordingStore::create(
            RecordingState {},
            [this](const RecordingState& state, const RecordingAction& action) {
                // The action that picks up a pending state is neither logged nor reduced, so the
                // reset sent by set() does not show up in actions.
                if (pending) {
                    RecordingState next = *pending;
                    pending.reset();
                    return next;
                }
                actions << action.caseName();
                RecordingState next = state;
                if (const auto* a = action.as<RecordingAction::SetHovering>())
                    next.isHovering = a->value;
                else if (const auto* a = action.as<RecordingAction::SetHandsOff>())
                    next.isHandsOff = a->value;
                return next;
            },
            [](RecordingAction, RecordingState) -> QCoro::Task<std::optional<Channel<RecordingAction>>> {
                co_return std::nullopt;
            });
    }
    void set(RecordingState state)
    {
        pending = std::move(state);
        store->send(RecordingAction::reset());
    }
};

inline RecordingState pillState(RecordingState::Status status, float level = 0, bool handsOff = false)
{
    RecordingState state;
    state.status = std::move(status);
    state.audioLevel = level;
    state.isHandsOff = handsOff;
    return state;
}

inline void spinEvents(int turns = 6)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
}
