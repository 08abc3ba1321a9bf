#pragma once

// Whether recording is possible: the PulseAudio server (or PipeWire's
// PulseAudio service) answers and offers at least one source that is not the
// monitor of an output. Answered from the process-wide connection's source
// list, which the server's events keep current. On the main thread it never
// waits: until the first list has arrived after (re)connecting the answer is
// false. Other threads wait up to about one second for that first list.
namespace MicrophoneProbe {
bool hasUsableSource();
}
