/*
 * Feeds SampleStamper made-up sequences of buffers and checks the start time it gives each one. A
 * buffer goes in through stamp() as an estimated time in nanoseconds and a frame count, and
 * normally starts where the one before it ended, however much its own estimate wobbles. Two
 * counters record the departures from that: re-anchors, which jump to the estimates, and drift
 * corrections, which shift the timeline slightly. The stamper carries its timeline from call to
 * call, so each sequence needs a new one and its buffers must go in order.
 */
#include "platform/pulse/SampleStamper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvandel {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr int rate = 48'000;
constexpr std::int64_t t0 = 1'000 * ms;

struct Step {
    std::int64_t estimate;
    std::int64_t frames;
    bool discontinuityBefore;
    std::int64_t expected;
};

TEST(SampleStamper, PlacesBuffers)
{
    constexpr std::int64_t f20 = 960;    // 20 ms
    constexpr std::int64_t f100 = 4800;  // 100 ms
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int reanchors;
    };
    // In the fourth case the timeline has reached t0 + 200 ms when an estimate says t0 + 150 ms:
    // 50 ms early restarts it at once, whereas 60 ms late in the third case does not. In the last
    // case the restart cannot go back to t0 - 50 ms, so the buffer starts 1 ns after the previous
    // one's start, which keeps start times rising.
    const Case cases[] = {
        {"the first buffer starts at its estimate", {{t0, f20, false, t0}}, 0},
        {"small jitter keeps buffers end to end",
            {{t0, f20, false, t0}, {t0 + 22 * ms, f20, false, t0 + 20 * ms}, {t0 + 38 * ms, f20, false, t0 + 40 * ms},
                {t0 + 63 * ms, f20, false, t0 + 60 * ms}},
            0},
        {"one late buffer is a delay, not a gap",
            {{t0, f20, false, t0}, {t0 + 20 * ms, f20, false, t0 + 20 * ms}, {t0 + 100 * ms, f20, false, t0 + 40 * ms},
                {t0 + 60 * ms, f20, false, t0 + 60 * ms}},
            0},
        {"an estimate far earlier than the timeline starts it again at once",
            {{t0, f100, false, t0}, {t0 + 100 * ms, f100, false, t0 + 100 * ms},
                {t0 + 150 * ms, f100, false, t0 + 150 * ms}, {t0 + 250 * ms, f100, false, t0 + 250 * ms}},
            1},
        {"an announced discontinuity starts again even when close",
            {{t0, f20, false, t0}, {t0 + 25 * ms, f20, true, t0 + 25 * ms}, {t0 + 45 * ms, f20, false, t0 + 45 * ms}},
            1},
        {"an estimate before the previous buffer never goes back in time",
            {{t0, f20, false, t0}, {t0 + 20 * ms, f20, false, t0 + 20 * ms},
                {t0 - 50 * ms, f20, false, t0 + 20 * ms + 1}},
            1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleStamper stamper(rate);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].discontinuityBefore)
                stamper.markDiscontinuity();
            EXPECT_EQ(stamper.stamp(c.steps[i].estimate, c.steps[i].frames), c.steps[i].expected) << "step " << i;
        }
        EXPECT_EQ(stamper.reanchorCount(), c.reanchors);
        EXPECT_EQ(stamper.driftCorrectionCount(), 0);
    }
}

// Deterministic noise in [-1, 1].
double noise(int i)
{
    return std::sin(i * 12.9898) * 0.999;
}

TEST(SampleStamper, NoiseAndDelaysNeverBreakContinuity)
{
    struct Case {
        const char* name;
        std::function<std::int64_t(int)> error;  // of buffer i's estimate
    };
    const Case cases[] = {
        {"jitter of 3 ms either way", [](int i) { return std::int64_t(noise(i) * 3 * ms); }},
        {"delays of up to 35 ms", [](int i) { return std::int64_t(std::fabs(noise(i)) * 35 * ms); }},
        {"now and then a delay of 200 ms", [](int i) { return i % 97 == 50 ? 200 * ms : 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleStamper stamper(rate);
        for (int i = 0; i < 3000; ++i) {  // a minute of 20 ms buffers
            const std::int64_t exact = t0 + i * 20 * ms;
            // 960 frames at 48,000 a second last exactly 20 ms, so no tolerance is needed. The
            // first buffer gets no error because the timeline is anchored on its estimate.
            ASSERT_EQ(stamper.stamp(exact + (i ? c.error(i) : 0), 960), exact) << "buffer " << i;
        }
        EXPECT_EQ(stamper.reanchorCount(), 0);
        EXPECT_EQ(stamper.driftCorrectionCount(), 0);
    }
}

TEST(SampleStamper, LostSoundLeavesAGapWithinAWindow)
{
    SampleStamper stamper(rate);
    std::int64_t previousEnd = t0;
    int gaps = 0;
    for (int i = 0; i < 200; ++i) {
        // After a second, 100 ms of sound never arrives: later estimates are 100 ms further on.
        const std::int64_t estimate =
            t0 + i * 20 * ms + (i >= 50 ? 100 * ms : 0) + std::int64_t(std::fabs(noise(i)) * ms);
        const std::int64_t time = stamper.stamp(estimate, 960);
        if (time != previousEnd && i > 0) {
            ++gaps;
            // The tolerance covers the noise of up to 1 ms in the estimates.
            EXPECT_NEAR(double(time - previousEnd), double(100 * ms), double(2 * ms));
        }
        if (i >= 50 + 30) {  // within 0.6 s the timeline has caught up
            EXPECT_NEAR(double(time), double(estimate), double(2 * ms)) << "buffer " << i;
        }
        previousEnd = time + 20 * ms;
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(stamper.reanchorCount(), 1);
}

// A card 0.1 % off moves the estimates 60 ms away from end-to-end buffers in a minute. Drift
// corrections must absorb that without a re-anchor.
TEST(SampleStamper, FollowsADriftingSoundCardInSmallSteps)
{
    struct Case {
        const char* name;
        double cardRateRatio;  // the card's rate over its nominal rate
    };
    const Case cases[] = {{"0.1 % fast", 1.001}, {"0.1 % slow", 0.999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleStamper stamper(rate);
        std::int64_t previousEnd = 0;
        std::int64_t largestStep = 0;
        for (int i = 0; i < 3000; ++i) {  // after a minute the card is 60 ms apart
            const std::int64_t estimate =
                t0 + std::int64_t(double(i) * 20 * ms / c.cardRateRatio) + std::int64_t(noise(i) * ms);
            const std::int64_t time = stamper.stamp(estimate, 960);
            ASSERT_LT(std::llabs(time - estimate), 9 * ms) << "buffer " << i;
            // previousEnd is still 0 at the first buffer, which would count as a step of a whole
            // second.
            if (i)
                largestStep = std::max<std::int64_t>(largestStep, std::llabs(time - previousEnd));
            previousEnd = time + 20 * ms;
        }
        EXPECT_EQ(stamper.reanchorCount(), 0);
        // This agrees with the other limits: 60 ms of drift less the 9 ms that may remain is 51
        // ms, which takes 8 steps of at most 7 ms.
        EXPECT_GE(stamper.driftCorrectionCount(), 8);
        EXPECT_LE(largestStep, 7 * ms);  // never a jump the mixer would hear as a dropout
    }
}

}  // namespace
}  // namespace corvandel
