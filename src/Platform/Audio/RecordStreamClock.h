#pragma once

// Keeps what a record stream hands over on the steady clock. Frame n of the
// stream stands for the moment origin + n / rate; at every delivery the clock
// compares the moment the server says the delivery's oldest frame was captured
// with the place the next frame will take, and tells how much silence to hand
// over first (the stream fell behind: the server stalled, the source lost
// audio, its device runs slow) or how many of the delivery's first frames to
// leave out (the stream ran ahead: its device runs fast).
//
// A measurement wavers by a few milliseconds from delivery to delivery (the
// server's latency figures are refreshed only now and then, and a delivery
// may wait for its thread), almost always towards "behind"; and deliveries
// that waited on their way come one right after the other, each looking far
// behind until the last of them has come. So nothing is corrected until the
// measurements of at least `agreeingDeliveries` deliveries, spread over at
// least `agreeingSpan` of the steady clock while no more than twice as much
// audio came in that time (no burst of deliveries that waited, or of a
// source catching up), all lie more than `tolerance` off on the same side;
// and then only by the smallest of them. A stall is mended
// within about that span once audio flows again (what came after the gap is
// held back meanwhile, so that the silence comes before it), the slow drift of
// two devices' clocks when it reaches the tolerance, and ordinary jitter never
// adds silence or drops audio.
//
// Not thread-safe: the record stream uses it under its loop's lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class RecordStreamClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // How far a stream may be off its clock before it is corrected.
    static constexpr std::chrono::milliseconds tolerance {20};
    // How many deliveries in a row, over how long a time, must agree
    // before a correction.
    static constexpr int agreeingDeliveries = 3;
    static constexpr std::chrono::milliseconds agreeingSpan {60};
    // A first frame later than this after the moment it is aligned to is
    // taken for a moment that belongs to another stream: the clock then
    // begins at that frame, with no silence before it.
    static constexpr std::chrono::minutes longestAlignedStart {10};
    // The most audio held back at a time; past it, deliveries go on as they
    // came.
    static constexpr std::chrono::milliseconds longestHold {250};

    explicit RecordStreamClock(uint32_t rate = 48000)
        : m_rate(rate)
    {
    }

    void setRate(uint32_t rate) { m_rate = rate; }
    uint32_t rate() const { return m_rate; }

    // The first frame handed over from now on stands for `moment`: frames
    // captured before it are left out, and silence stands for the time from
    // it to the first frame captured after it.
    void alignTo(TimePoint moment);
    // The clock begins anew at the oldest frame of the next delivery.
    void restart();

    struct Correction {
        std::size_t silence = 0; // frames of silence to hand over before the delivery
        std::size_t skip = 0; // the delivery's first frames to leave out
        // The delivery was measured off the clock by more than the
        // tolerance: the latency the server last told may be out of date.
        bool offClock = false;
        // Keep the delivery back (the silence of a hole in it too) rather
        // than hand it on: it lies behind the clock, but not yet for long
        // enough to tell a gap from a delivery that waited on its way. At
        // the first delivery not held, what was held goes on, after that
        // delivery's silence and before the delivery itself. Held audio is
        // counted with handedOver() like the rest.
        bool hold = false;
    };
    // A delivery, at `now`, of `frames` frames whose oldest was captured
    // `age` before: what to do before handing it over. Whatever is handed
    // over afterwards (the silence too) is counted with handedOver().
    Correction measure(TimePoint now, std::chrono::steady_clock::duration age, std::size_t frames);
    void handedOver(std::size_t frames) { m_handedOver += int64_t(frames); }

    // Frames handed over since the clock began.
    int64_t handedOverFrames() const { return m_handedOver; }
    // The moment frame 0 stands for; none before the clock began.
    std::optional<TimePoint> origin() const { return m_origin; }

private:
    int64_t framesIn(std::chrono::steady_clock::duration span) const;
    // measure() but for holding; `behindUndecided` tells whether the
    // delivery lies behind with no correction decided.
    Correction correct(
        TimePoint now, std::chrono::steady_clock::duration age, std::size_t frames, bool& behindUndecided);
    void forgetMeasurements() { m_measured = 0; }
    // Keeps the measurement and as few of the earlier ones as span
    // agreeingSpan; false while they do not yet.
    bool keep(TimePoint now, int64_t offset);
    // Whether the kept measurements may be acted on.
    bool measurementsAgree() const;

    uint32_t m_rate;
    std::optional<TimePoint> m_origin;
    // Set by alignTo() until a delivery holds a frame captured at or after the moment.
    bool m_startPending = false;
    int64_t m_handedOver = 0;
    int64_t m_skipOwed = 0; // frames of a surplus still to be left out
    int64_t m_heldFrames = 0; // frames the stream holds back
    // The last measurements since the last correction, oldest first: when,
    // and how many frames behind the clock (negative: ahead of it).
    struct Measurement {
        TimePoint at;
        int64_t offset = 0;
        int64_t handedOver = 0; // frames handed over before it
    };
    std::array<Measurement, 64> m_measurements {};
    int m_measured = 0;
};
