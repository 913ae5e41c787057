/*
 * Feeds a SampleStamper sequences of estimated start times for 20 ms buffers and checks the time
 * it gives each one. A table of short sequences covers the choice between following on from the
 * previous buffer and starting again at the estimate. Two one-minute runs then cover noise around
 * an exact clock and a clock that drifts. Each sequence gets its own stamper, because a result
 * depends on the buffers stamped before it.
 */
#include "platform/pulse/SampleStamper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace corvandel {
namespace {

// Times are in nanoseconds, so 960 samples at 48 kHz advance a stamp by 20 * ms.
constexpr std::int64_t ms = 1'000'000;
constexpr int rate = 48'000;
constexpr std::int64_t buffer = 960;  // 20 ms at 48 kHz
constexpr std::int64_t t0 = 1'000 * ms;

struct Step {
    std::int64_t estimate;
    bool discontinuityBefore;
    std::int64_t expected;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Counts restarts after the first buffer, whose own placement is not one.
    int reanchors;
};

TEST(SampleStamper, PlacesBuffers)
{
    const Case cases[] = {
        {"the first buffer starts at its estimate", {{t0, false, t0}}, 0},
        {"small jitter keeps buffers end to end",
         {{t0, false, t0}, {t0 + 22 * ms, false, t0 + 20 * ms}, {t0 + 38 * ms, false, t0 + 40 * ms},
          {t0 + 63 * ms, false, t0 + 60 * ms}},
         0},
        {"lost data starts again at the estimate",
         {{t0, false, t0}, {t0 + 20 * ms, false, t0 + 20 * ms}, {t0 + 140 * ms, false, t0 + 140 * ms},
          {t0 + 161 * ms, false, t0 + 160 * ms}},
         1},
        {"an announced discontinuity starts again even when close",
         {{t0, false, t0}, {t0 + 25 * ms, true, t0 + 25 * ms}, {t0 + 45 * ms, false, t0 + 45 * ms}},
         1},
        {"an estimate before the previous buffer never goes back in time",
         {{t0, false, t0}, {t0 + 20 * ms, false, t0 + 20 * ms}, {t0 - 50 * ms, false, t0 + 20 * ms + 1}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleStamper stamper(rate);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // The mark applies to the buffer stamped next, which then lands on its estimate of 25
            // ms and not on the previous end at 20 ms.
            if (c.steps[i].discontinuityBefore)
                stamper.markDiscontinuity();
            EXPECT_EQ(stamper.stamp(c.steps[i].estimate, buffer), c.steps[i].expected) << "step " << i;
        }
        EXPECT_EQ(stamper.reanchorCount(), c.reanchors);
    }
}

// Deterministic noise in [-amplitude, amplitude].
std::int64_t jitter(int i, std::int64_t amplitude)
{
    // The same i gives the same offset on every run: jitter(1, 3 * ms) is about 1.2 ms.
    return std::int64_t(std::llround(std::sin(i * 12.9898) * double(amplitude)));
}

TEST(SampleStamper, JitterOfAFewMillisecondsNeverBreaksContinuity)
{
    SampleStamper stamper(rate);
    for (int i = 0; i < 3000; ++i) {  // a minute
        const std::int64_t exact = t0 + i * 20 * ms;
        ASSERT_EQ(stamper.stamp(exact + (i ? jitter(i, 3 * ms) : 0), buffer), exact) << "buffer " << i;
    }
    EXPECT_EQ(stamper.reanchorCount(), 0);
    EXPECT_EQ(stamper.driftCorrectionCount(), 0);
}

TEST(SampleStamper, FollowsADriftingSoundCardInSmallSteps)
{
    // The card's 48 kHz is 0.1 % fast against the host clock: after a minute 60 ms apart.
    SampleStamper stamper(rate);
    std::int64_t previousEnd = 0;
    std::int64_t largestStep = 0;
    for (int i = 0; i < 3000; ++i) {
        // Estimates arrive about 19.98 ms apart while each buffer is 20 ms long, so purely
        // end-to-end stamps would run ever further ahead.
        const std::int64_t estimate = t0 + std::int64_t(double(i) * 20 * ms / 1.001) + jitter(i, 1 * ms);
        const std::int64_t time = stamper.stamp(estimate, buffer);
        ASSERT_LT(std::llabs(time - estimate), 8 * ms) << "buffer " << i;
        // Buffer 0 has no predecessor; measured against a previousEnd of 0 it would report a step
        // of a full second.
        if (i)
            largestStep = std::max<std::int64_t>(largestStep, std::llabs(time - previousEnd));
        previousEnd = time + 20 * ms;
    }
    EXPECT_EQ(stamper.reanchorCount(), 0);
    // Taking up 60 ms in steps of at most 6 ms needs about ten corrections.
    EXPECT_GE(stamper.driftCorrectionCount(), 10);
    EXPECT_LE(largestStep, 6 * ms);  // never a jump the mixer would hear as a dropout
}

}  // namespace
}  // namespace corvandel
