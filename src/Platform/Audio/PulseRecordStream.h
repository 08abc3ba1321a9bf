#pragma once

// A PulseAudio record stream of float32 samples on one source, with a small
// fragment size so that short captures deliver data. The read handler runs on
// the sound server's thread with the loop's lock held: it must only convert and
// hand off. Opening, corking and closing are made from the main thread and
// never wait for the server.

#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/RecordStreamClock.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct pa_operation;
struct pa_stream;

class PulseRecordStream {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Interleaved float samples: `frames` frames of `channels` channels. What
    // is handed over keeps the steady clock: a hole the server reports comes
    // as that many frames of silence (after the error handler), and so does
    // the time a stream fell behind by (a stall of the server, a device that
    // runs slow); a device that runs fast has its surplus left out. See
    // RecordStreamClock for when a stream counts as off its clock.
    using ReadHandler = std::function<void(const float* samples, std::size_t frames, int channels)>;
    // A hole in the stream or a failed read.
    using ErrorHandler = std::function<void()>;

    explicit PulseRecordStream(std::shared_ptr<PulseAudioContext> context);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Creates the stream and asks the server to connect it to `sourceName`
    // (empty: the default source) at `rate` Hz with `channels` channels.
    // Returns 0, or the libpulse error number when the stream cannot be made
    // (*created* then tells whether the stream object itself was made).
    int open(const QString& sourceName, uint32_t rate, int channels, ReadHandler onRead, ErrorHandler onError,
             bool startCorked = false, bool* created = nullptr);

    // Resolves true once the stream records, false when it failed.
    QCoro::Task<bool> waitReady();
    // Called on the main thread when the server refuses the stream
    // (`wasReady` false) or fails or ends it later (for instance the source
    // went away). Never called after close().
    void setFailureHandler(std::function<void(bool wasReady)> handler) { m_onFailure = std::move(handler); }

    // The moment (steady clock) the first frame handed over from now on
    // stands for. The first frames delivered after it were captured a little
    // later (the stream's start-up, a source that delivers only once sound
    // flows, a stream uncorked after it): they are preceded by silence of
    // the missing length, so that a sound captured t seconds after `moment`
    // lies t seconds into what the handler receives. Call it before open(),
    // or before uncorking a corked stream. Without it, the stream's clock
    // begins at its first delivery.
    void alignStartTo(TimePoint moment);

    // Corking pauses the stream; flushing drops what the server buffered. A
    // stream uncorked without a new alignStartTo() goes on from where it
    // stopped, with no silence for the time it was corked.
    void cork(bool corked);
    void flush();
    // Ends the stream on the server whatever its state, without waiting for
    // the server; after it returns no handler runs again, and the object may
    // be destroyed at once.
    void close();

    bool isOpen() const { return m_stream != nullptr; }
    uint32_t sourceOutputIndex() const;
    int lastError() const { return m_error.load(); }

private:
    static void stateCallback(pa_stream* s, void* userdata);
    static void readCallback(pa_stream* s, std::size_t nbytes, void* userdata);
    // Hands `frames` frames (of silence) to the read handler, or with `hold`
    // keeps them back for releaseHeld(). Server's thread.
    void handOver(const float* samples, std::size_t frames, bool hold);
    void deliverSilence(std::size_t frames, bool hold);
    void releaseHeld();
    // Asks the server for fresh timing figures, unless a request is under
    // way. Server's thread.
    void refreshTiming();

    std::shared_ptr<PulseAudioContext> m_context;
    pa_stream* m_stream = nullptr;
    int m_channels = 1;
    ReadHandler m_onRead;
    ErrorHandler m_onError;
    std::function<void(bool)> m_onFailure;
    std::shared_ptr<PulseAudioContext::Reply<bool>> m_ready;
    std::atomic<int> m_error{0};
    // The steady clock of what is handed over; under the loop's lock.
    RecordStreamClock m_clock;
    pa_operation* m_timingUpdate = nullptr; // under the loop's lock
    std::vector<float> m_silence; // server's thread only
    std::vector<float> m_held; // under the loop's lock
    // Lets queued failure notices see whether this stream still exists.
    std::shared_ptr<PulseRecordStream*> m_alive;
};
