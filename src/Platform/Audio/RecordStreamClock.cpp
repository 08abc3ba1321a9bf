#include "Platform/Audio/RecordStreamClock.h"

#include <algorithm>

void RecordStreamClock::alignTo(TimePoint moment)
{
    m_origin = moment;
    m_startPending = true;
    m_handedOver = 0;
    m_skipOwed = 0;
    m_heldFrames = 0;
    forgetMeasurements();
}

void RecordStreamClock::restart()
{
    m_origin.reset();
    m_startPending = false;
    m_handedOver = 0;
    m_skipOwed = 0;
    m_heldFrames = 0;
    forgetMeasurements();
}

int64_t RecordStreamClock::framesIn(std::chrono::steady_clock::duration span) const
{
    // Whole frames, rounded towards zero, without overflow for any span the
    // steady clock can hold.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return us / 1'000'000 * int64_t(m_rate) + us % 1'000'000 * int64_t(m_rate) / 1'000'000;
}

bool RecordStreamClock::keep(TimePoint now, int64_t offset)
{
    if (m_measured == int(m_measurements.size())) {
        std::move(m_measurements.begin() + 1, m_measurements.end(), m_measurements.begin());
        --m_measured;
    }
    m_measurements[std::size_t(m_measured++)] = Measurement {now, offset, m_handedOver};
    // The oldest goes once the ones after it span enough on their own.
    int first = 0;
    while (m_measured - first > agreeingDeliveries && now - m_measurements[std::size_t(first + 1)].at >= agreeingSpan)
        ++first;
    if (first > 0) {
        std::move(m_measurements.begin() + first, m_measurements.begin() + m_measured, m_measurements.begin());
        m_measured -= first;
    }
    return measurementsAgree();
}

bool RecordStreamClock::measurementsAgree() const
{
    if (m_measured < agreeingDeliveries)
        return false;
    const Measurement& first = m_measurements[0];
    const Measurement& last = m_measurements[std::size_t(m_measured - 1)];
    const auto span = last.at - first.at;
    return span >= agreeingSpan && last.handedOver - first.handedOver <= 2 * framesIn(span);
}

RecordStreamClock::Correction RecordStreamClock::measure(
    TimePoint now, std::chrono::steady_clock::duration age, std::size_t frames)
{
    bool behind = false;
    Correction correction = correct(now, age, frames, behind);
    // Behind the clock, but not yet for long enough to tell a gap from a
    // delivery that waited on its way: held back, so that the silence a
    // later measurement may add comes before it, not inside what follows it.
    correction.hold = behind && m_heldFrames + int64_t(frames) <= framesIn(longestHold);
    m_heldFrames = correction.hold ? m_heldFrames + int64_t(frames) : 0;
    return correction;
}

RecordStreamClock::Correction RecordStreamClock::correct(
    TimePoint now, std::chrono::steady_clock::duration age, std::size_t frames, bool& behindUndecided)
{
    Correction correction;
    const TimePoint oldestCaptured = now - age;
    if (!m_origin) {
        m_origin = oldestCaptured;
        m_handedOver = 0;
        return correction;
    }
    const int64_t place = framesIn(oldestCaptured - *m_origin);
    if (m_startPending) {
        if (place >= 0) {
            m_startPending = false;
            if (oldestCaptured - *m_origin < longestAlignedStart)
                correction.silence = std::size_t(place);
            else
                m_origin = oldestCaptured;
        } else {
            // Captured before the moment: left out; once a frame of this
            // delivery lies at or after it, the rest begins there.
            correction.skip = std::size_t(-place);
            if (correction.skip < frames)
                m_startPending = false;
        }
        return correction;
    }

    if (m_skipOwed > 0) {
        // The rest of a surplus found earlier, before anything is measured again.
        correction.skip = std::size_t(std::min<int64_t>(m_skipOwed, int64_t(frames)));
        m_skipOwed -= int64_t(correction.skip);
        return correction;
    }
    const int64_t offset = place - m_handedOver;
    const int64_t limit = framesIn(tolerance);
    correction.offClock = offset > limit || offset < -limit;
    behindUndecided = offset > limit;
    if (!keep(now, offset))
        return correction;
    int64_t least = m_measurements[0].offset;
    int64_t most = least;
    for (int i = 1; i < m_measured; ++i) {
        least = std::min(least, m_measurements[std::size_t(i)].offset);
        most = std::max(most, m_measurements[std::size_t(i)].offset);
    }
    behindUndecided = offset > limit && least <= limit;
    if (least > framesIn(longestAlignedStart) || -most > framesIn(longestAlignedStart)) {
        // Off by more than any stall: the clock is taken up where the stream is.
        m_origin = oldestCaptured;
        m_handedOver = 0;
        forgetMeasurements();
    } else if (least > limit) {
        // Behind: what the stream did not deliver is silence.
        correction.silence = std::size_t(least);
        forgetMeasurements();
    } else if (most < -limit) {
        // Ahead: the device runs fast. Its surplus is left out, from this
        // delivery and, what it does not hold, from the next ones.
        correction.skip = std::min(std::size_t(-most), frames);
        m_skipOwed = -most - int64_t(correction.skip);
        forgetMeasurements();
    }
    return correction;
}
