#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

// Whether recording is possible: the PulseAudio server (or PipeWire's
// PulseAudio service) answers and offers at least one source that is not the
// monitor of an output. Answered from the process-wide connection's source
// list, which the server's events keep current. On the main thread it never
// waits: until the first list has arrived after (re)connecting the answer is
// false. Other threads wait up to about one second for that first list.
namespace MicrophoneProbe {
bool hasUsableSource();

// The server's answer so far, never waiting: whether a usable source is
// offered, once the connection's first complete source list has arrived
// (false once the connection has failed: no server answers); nothing while
// that list is still on its way.
std::optional<bool> answer();

// How long a check waits for the server's first complete answer, on a
// loaded machine where the sound server is slow to start, before it takes
// the silence for a missing microphone.
inline constexpr std::chrono::milliseconds answerBound {5000};

// Resolves with the server's complete answer (asked of `answered`, the
// server's answer so far) as soon as there is one; past `bound` on
// Clock::shared() without one, with false: no microphone answers. Main
// thread; the main thread is not held while it waits.
QCoro::Task<bool> completeAnswer(
    std::function<std::optional<bool>()> answered = &answer, std::chrono::milliseconds bound = answerBound);
} // namespace MicrophoneProbe
