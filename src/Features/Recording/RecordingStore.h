#pragma once

#include "Architecture/Store.h"
#include "Features/Recording/RecordingAction.h"
#include "Features/Recording/RecordingState.h"

// The one store of the application: recording state driven by recording actions.
using RecordingStore = Store<RecordingState, RecordingAction>;
