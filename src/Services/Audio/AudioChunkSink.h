#pragma once

// Where a capture hands its chunks: usually the producer end of a
// Channel<AudioChunk>, in tests a plain collector. Both functions are safe to
// call from the audio thread.

#include "Services/Audio/AudioServiceProtocol.h"

#include <functional>

struct AudioChunkSink {
    std::function<void(AudioChunk)> yield;
    std::function<void()> finish;

    static AudioChunkSink fromContinuation(Channel<AudioChunk>::Continuation continuation)
    {
        return {[continuation](AudioChunk chunk) mutable { continuation.yield(std::move(chunk)); },
                [continuation]() mutable { continuation.finish(); }};
    }
};
