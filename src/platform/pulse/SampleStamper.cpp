#include "platform/pulse/SampleStamper.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvandel {

SampleStamper::SampleStamper(int sampleRate, Tolerances tolerances)
    : sampleRate_(sampleRate), tolerances_(tolerances)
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
    if (stampedBefore_)
        ++reanchorCount_;
    anchored_ = true;
    anchorNanoseconds_ = nanoseconds;
    framesSinceAnchor_ = 0;
    smoothedErrorNanoseconds_ = 0;
}

std::int64_t SampleStamper::stamp(std::int64_t estimatedNanoseconds, std::int64_t frameCount)
{
    if (!anchored_) {
        anchorAt(estimatedNanoseconds);
    } else {
        const std::int64_t expected = timeAfter(framesSinceAnchor_);
        const std::int64_t error = estimatedNanoseconds - expected;
        if (std::llabs(error) > tolerances_.jumpNanoseconds) {
            anchorAt(estimatedNanoseconds);
        } else {
            smoothedErrorNanoseconds_ += tolerances_.smoothing * (double(error) - smoothedErrorNanoseconds_);
            if (std::fabs(smoothedErrorNanoseconds_) > double(tolerances_.driftNanoseconds)) {
                const auto correction = std::int64_t(std::llround(smoothedErrorNanoseconds_));
                anchorAt(expected + correction);
                --reanchorCount_;  // a drift step, not a new start
                ++driftCorrectionCount_;
            }
        }
    }

    std::int64_t time = timeAfter(framesSinceAnchor_);
    if (stampedBefore_ && time <= lastStampNanoseconds_) {
        // An estimate earlier than the previous buffer's start: overlap is fine for the mixer, a
        // time going backwards is not.
        time = lastStampNanoseconds_ + 1;
        anchorAt(time);
        --reanchorCount_;  // part of this buffer's placement, not another start
    }
    framesSinceAnchor_ += std::max<std::int64_t>(frameCount, 0);
    lastStampNanoseconds_ = time;
    stampedBefore_ = true;
    return time;
}

}  // namespace corvandel
