// A record stream's clock over an hour of simulated deliveries: a device
// whose clock runs at its own rate delivers 50 ms fragments; each delivery
// comes a little late (and now and then much later), and the latency the
// server told is a little off. Every fragment handed over must lie where its
// first frame was captured, within the tolerance, however the device drifts
// or stalls, while the jitter alone never adds silence or drops audio.
#include "Platform/Audio/RecordStreamClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = RecordStreamClock::TimePoint;
using Span = std::chrono::steady_clock::duration;

constexpr int rate = 48000;
constexpr int fragment = rate / 20; // 50 ms

Span seconds(double s)
{
    return std::chrono::duration_cast<Span>(std::chrono::duration<double>(s));
}

double msOf(Span span)
{
    return std::chrono::duration<double, std::milli>(span).count();
}

struct Scenario {
    std::string name;
    double ppm = 0; // how much faster than its rate the device's clock runs
    Span length = 1h;
    // The device's frames captured from `stallAt` on for `stallFor` never
    // arrive (a stalled server, an overrun); or, when `catchesUp`, they come
    // right after the stall, thirty times faster than real time (a source
    // that renders what it owes).
    std::optional<Span> stallAt;
    Span stallFor {};
    bool catchesUp = false;
    // Deliveries due from `holdAt` on for `holdFor` wait on their way and
    // then come one right after the other.
    std::optional<Span> holdAt;
    Span holdFor {};
    // What must hold.
    int fewestCorrections = 0;
    int mostCorrections = 0;
    double worstMs = 0; // how far any fragment may lie from its time
};

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

struct Outcome {
    int deliveries = 0;
    int corrections = 0;
    int deliveriesOff = 0;
    double worstMs = 0; // over the deliveries within the bound
    double driftWithoutClockMs = 0; // where the last fragment would lie uncorrected
    double mostHeldMs = 0;
};

Outcome run(const Scenario& scenario)
{
    RecordStreamClock clock(rate);
    const TimePoint press = TimePoint {} + 1000h;
    clock.alignTo(press);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> lateness(0.0, 0.008); // on its way to the reader
    std::uniform_real_distribution<double> stale(-0.002, 0.002); // in the told latency
    const double deviceRate = rate * (1.0 + scenario.ppm * 1e-6);
    const TimePoint firstCaptured = press + 30ms; // the stream's start-up
    const auto capturedAt = [&](int64_t frame) { return firstCaptured + seconds(double(frame) / deviceRate); };

    Outcome outcome;
    int64_t handedOver = 0; // by the stream, in order
    std::vector<std::pair<TimePoint, int64_t>> held; // first frame's capture, frames
    TimePoint lastDelivery = press;
    for (int64_t first = 0;; first += fragment) {
        const TimePoint captured = capturedAt(first);
        if (captured - press > scenario.length)
            break;
        const bool stalled = scenario.stallAt && captured - press >= *scenario.stallAt
            && captured - press < *scenario.stallAt + scenario.stallFor;
        if (stalled && !scenario.catchesUp)
            continue;
        ++outcome.deliveries;
        // Delivered once its last frame is in, the source's 5 ms and the way later.
        TimePoint now = capturedAt(first + fragment) + 5ms + seconds(lateness(random));
        if (stalled)
            now = press + *scenario.stallAt + scenario.stallFor + (captured - press - *scenario.stallAt) / 30;
        if (outcome.deliveries % 211 == 0)
            now += 40ms; // now and then the reader's thread runs late
        if (scenario.holdAt && now - press >= *scenario.holdAt && now - press < *scenario.holdAt + scenario.holdFor)
            now = press + *scenario.holdAt + scenario.holdFor;
        now = std::max(now, lastDelivery + 100us);
        lastDelivery = now;
        // As the stream tells it: the fragment's length at the nominal rate
        // and the source's latency as last reported.
        const Span age = seconds(double(fragment) / rate) + 5ms + seconds(stale(random));

        const RecordStreamClock::Correction correction = clock.measure(now, age, fragment);
        // The first delivery's silence is the stream's start, not a correction.
        if (outcome.deliveries > 1 && (correction.silence > 0 || correction.skip > 0))
            ++outcome.corrections;
        // As the record stream hands it on: the silence, then what was held,
        // then the delivery, unless it is held too.
        const auto place = [&](TimePoint firstCaptured, int64_t frames) {
            const double offMs = double(handedOver) * 1000.0 / rate - msOf(firstCaptured - press);
            if (std::abs(offMs) > scenario.worstMs)
                ++outcome.deliveriesOff;
            else
                outcome.worstMs = std::max(outcome.worstMs, std::abs(offMs));
            handedOver += frames;
        };
        handedOver += int64_t(correction.silence);
        clock.handedOver(correction.silence);
        if (!correction.hold) {
            for (const auto& [firstCaptured, frames] : held)
                place(firstCaptured, frames);
            held.clear();
        }
        const int64_t skip = int64_t(correction.skip);
        if (skip < fragment) {
            if (correction.hold)
                held.emplace_back(capturedAt(first + skip), fragment - skip);
            else
                place(capturedAt(first + skip), fragment - skip);
            clock.handedOver(std::size_t(fragment - skip));
            outcome.mostHeldMs = std::max(outcome.mostHeldMs, double(held.size() * fragment) * 1000.0 / rate);
        }
        outcome.driftWithoutClockMs = double(first) * 1000.0 / rate - msOf(capturedAt(first) - press);
    }
    return outcome;
}

class RecordStreamClockTest : public ::testing::TestWithParam<Scenario> { };

TEST_P(RecordStreamClockTest, EveryFragmentLiesAtItsTimeAndJitterAloneCorrectsNothing)
{
    const Scenario& scenario = GetParam();
    const Outcome outcome = run(scenario);
    EXPECT_GT(outcome.deliveries, 1000);
    EXPECT_GE(outcome.corrections, scenario.fewestCorrections);
    EXPECT_LE(outcome.corrections, scenario.mostCorrections);
    EXPECT_EQ(outcome.deliveriesOff, 0);
    EXPECT_LE(outcome.worstMs, scenario.worstMs);
    EXPECT_LE(outcome.mostHeldMs, 250.0);
    RecordProperty("corrections", outcome.corrections);
    RecordProperty("worstMs", std::to_string(outcome.worstMs));
    RecordProperty("driftWithoutClockMs", std::to_string(outcome.driftWithoutClockMs));
    RecordProperty("mostHeldMs", std::to_string(outcome.mostHeldMs));
}

Scenario scenario(std::string name, double ppm)
{
    Scenario s;
    s.name = std::move(name);
    s.ppm = ppm;
    return s;
}

INSTANTIATE_TEST_SUITE_P(AnHourOfDeliveries, RecordStreamClockTest,
    ::testing::Values(
        [] {
            // Its own jitter and the reader's hiccups: nothing is added or left out.
            Scenario s = scenario("ASteadyDevice", 0);
            s.worstMs = 12;
            return s;
        }(),
        [] {
            // 360 ms over the hour: corrected by a little now and then.
            Scenario s = scenario("ADeviceRunning100ppmFast", 100);
            s.fewestCorrections = 10;
            s.mostCorrections = 40;
            s.worstMs = 30;
            return s;
        }(),
        [] {
            Scenario s = scenario("ADeviceRunning100ppmSlow", -100);
            s.fewestCorrections = 10;
            s.mostCorrections = 40;
            s.worstMs = 30;
            return s;
        }(),
        [] {
            // Three seconds lost 20 minutes in: silence in their place once
            // the deliveries after them agree, those held back until then.
            Scenario s = scenario("AThreeSecondStall", 0);
            s.length = 30min;
            s.stallAt = 20min;
            s.stallFor = 3s;
            s.fewestCorrections = 1;
            s.mostCorrections = 1;
            s.worstMs = 12;
            return s;
        }(),
        [] {
            // 300 ms of deliveries held up on their way, then all at once:
            // each looks far behind until the last has come; nothing is added.
            Scenario s = scenario("DeliveriesHeldUpOnTheirWay", 0);
            s.length = 20min;
            s.holdAt = 10min;
            s.holdFor = 300ms;
            s.worstMs = 12;
            return s;
        }(),
        [] {
            // A source that renders the three seconds it owes at once after
            // a stall: each delivery of that burst looks far ahead, and
            // nothing is left out.
            Scenario s = scenario("ASourceCatchingUpAfterAStall", 0);
            s.length = 30min;
            s.stallAt = 20min;
            s.stallFor = 3s;
            s.catchesUp = true;
            s.worstMs = 12;
            return s;
        }(),
        [] {
            // A slow device that also stalls.
            Scenario s = scenario("ASlowDeviceThatStalls", -100);
            s.stallAt = 30min;
            s.stallFor = 1s;
            s.fewestCorrections = 10;
            s.mostCorrections = 40;
            s.worstMs = 30;
            return s;
        }()),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The start: silence for the time from the moment to the first frame, and
// frames captured before the moment left out.
TEST(RecordStreamClockStartTest, TheFirstFrameHandedOverStandsForTheMomentAlignedTo)
{
    const TimePoint moment = TimePoint {} + 1000h;
    RecordStreamClock late(rate);
    late.alignTo(moment);
    // Captured 130 ms after the moment: 130 ms of silence first.
    RecordStreamClock::Correction c = late.measure(moment + 180ms, 50ms, fragment);
    EXPECT_EQ(c.silence, std::size_t(rate * 130 / 1000));
    EXPECT_EQ(c.skip, 0u);

    RecordStreamClock early(rate);
    early.alignTo(moment);
    // Its oldest frame 40 ms before the moment: those 40 ms are left out.
    c = early.measure(moment + 10ms, 50ms, fragment);
    EXPECT_EQ(c.silence, 0u);
    EXPECT_EQ(c.skip, std::size_t(rate * 40 / 1000));
    early.handedOver(fragment - c.skip);
    // The next one comes on time: nothing to correct.
    c = early.measure(moment + 60ms, 50ms, fragment);
    EXPECT_EQ(c.silence + c.skip, 0u);

    // A whole delivery before the moment is left out, and the next measured again.
    RecordStreamClock before(rate);
    before.alignTo(moment);
    c = before.measure(moment - 100ms, 50ms, fragment);
    EXPECT_EQ(c.skip, std::size_t(rate * 150 / 1000));
    c = before.measure(moment + 80ms, 50ms, fragment);
    EXPECT_EQ(c.skip, 0u);
    EXPECT_EQ(c.silence, std::size_t(rate * 30 / 1000));

    // Without a moment the clock begins at the first delivery.
    RecordStreamClock unaligned(rate);
    c = unaligned.measure(moment, 50ms, fragment);
    EXPECT_EQ(c.silence + c.skip, 0u);
    EXPECT_EQ(unaligned.origin(), moment - 50ms);
}

} // namespace
