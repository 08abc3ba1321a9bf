#pragma once

#include "Features/Recording/RecordingAction.h"
#include "Features/Recording/RecordingState.h"

// How every recording action changes the recording state. Pure apart from a
// few diagnostic lines (which carry lengths, never dictated text); starts no
// work. Runs on the main thread inside the store's send().
struct RecordingReducer {
    static RecordingState reduce(const RecordingState& state, const RecordingAction& action);
};
