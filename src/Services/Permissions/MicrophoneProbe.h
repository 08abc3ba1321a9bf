#pragma once

// Whether recording is possible: the PulseAudio server (or PipeWire's
// PulseAudio service) answers and offers at least one source that is not the
// monitor of an output. Uses a short-lived connection of its own; blocks the
// calling thread for at most about one second when the server hangs.
namespace MicrophoneProbe {
bool hasUsableSource();
}
