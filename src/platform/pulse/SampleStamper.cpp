/*
 * Lays buffers end to end on a timeline made of an anchor time plus the frames counted since, so
 * rounding does not build up between anchors. stamp() checks that timeline against each estimate,
 * and every correction goes through anchorAt(), which also drops the error minima because they
 * were measured against the old anchor.
 */
#include "platform/pulse/SampleStamper.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace corvandel {

SampleStamper::SampleStamper(int sampleRate, Tolerances tolerances)
    : sampleRate_(sampleRate)
    , tolerances_(tolerances)
{
    if (sampleRate <= 0)
        throw std::invalid_argument("sample rate must be positive");
}

std::int64_t SampleStamper::timeAfter(std::int64_t frames) const
{
    // 128 bits: a day of frames times 10^9 does not fit in 64.
    const __int128 nanoseconds = (__int128(frames) * 1'000'000'000 + sampleRate_ / 2) / sampleRate_;
    return anchorNanoseconds_ + std::int64_t(nanoseconds);
}

void SampleStamper::anchorAt(std::int64_t nanoseconds)
{
    anchored_ = true;
    anchorNanoseconds_ = nanoseconds;
    framesSinceAnchor_ = 0;
    currentFrames_ = 0;
    havePrevious_ = false;
}

std::int64_t SampleStamper::stamp(std::int64_t estimatedNanoseconds, std::int64_t frameCount)
{
    frameCount = std::max<std::int64_t>(frameCount, 0);
    if (!anchored_) {
        if (stampedBefore_)
            ++reanchorCount_;
        anchorAt(estimatedNanoseconds);
    } else {
        const std::int64_t expected = timeAfter(framesSinceAnchor_);
        const std::int64_t error = estimatedNanoseconds - expected;
        if (error < -tolerances_.jumpNanoseconds) {
            ++reanchorCount_;
            anchorAt(estimatedNanoseconds);
        } else {
            // A count of zero marks a fresh half window, so the error replaces the old minimum
            // instead of competing with it.
            currentMinimumError_ = currentFrames_ ? std::min(currentMinimumError_, error) : error;
            currentFrames_ += frameCount;
            if (havePrevious_) {
                const std::int64_t earliest = std::min(currentMinimumError_, previousMinimumError_);
                if (earliest > tolerances_.jumpNanoseconds) {
                    ++reanchorCount_;
                    anchorAt(expected + earliest);
                } else if (std::llabs(earliest) > tolerances_.driftNanoseconds) {
                    ++driftCorrectionCount_;
                    // The shift applies from this buffer on: with the default tolerances, an
                    // earliest error of 8 ms starts it 8 ms after the expected time.
                    anchorAt(expected + earliest);
                }
            }
            // With the default window at 48000 Hz this is 300,000,000 * 48000 / 10^9 = 14400
            // frames; drift is judged only once one such half is complete.
            const std::int64_t halfWindowFrames = tolerances_.windowNanoseconds / 2 * sampleRate_ / 1'000'000'000;
            if (currentFrames_ >= halfWindowFrames) {
                previousMinimumError_ = currentMinimumError_;
                havePrevious_ = true;
                currentFrames_ = 0;
            }
        }
    }

    std::int64_t time = timeAfter(framesSinceAnchor_);
    if (stampedBefore_ && time <= lastStampNanoseconds_) {
        // An estimate before the previous buffer's start: overlap is fine for the mixer, a time
        // going backwards is not.
        time = lastStampNanoseconds_ + 1;
        // Anchoring here makes later buffers follow the adjusted time, not the rejected one.
        anchorAt(time);
    }
    framesSinceAnchor_ += frameCount;
    lastStampNanoseconds_ = time;
    stampedBefore_ = true;
    return time;
}

}  // namespace corvandel
