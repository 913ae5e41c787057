#pragma once
// Host-clock times for a stream of captured sound buffers.
//
// Each buffer comes with a noisy estimate of when its first frame was captured (arrival time minus
// the server's reported latency). Using the estimates as they are would jitter by a few
// milliseconds from buffer to buffer, and the mixer would fill each tiny gap with silence or
// overwrite each tiny overlap. Counting frames from the first buffer instead drifts away from the
// picture whenever the server drops data or the sound card's clock runs at a slightly different
// rate. So buffers are laid end to end while the smoothed estimate agrees; a small persistent
// disagreement (clock drift) moves the timeline by that amount, and a large one (lost data, a
// suspended device) or an announced discontinuity starts it again at the estimate.
//
// Threads: not thread-safe; one stream's thread owns it.

#include <cstdint>

namespace corvandel {

class SampleStamper {
public:
    struct Tolerances {
        // A smoothed error beyond this shifts the timeline by the smoothed error.
        std::int64_t driftNanoseconds = 5'000'000;
        // A single error beyond this re-anchors at once.
        std::int64_t jumpNanoseconds = 40'000'000;
        // Weight of a new error in the smoothed error (an exponential moving average).
        double smoothing = 1.0 / 64;
    };

    explicit SampleStamper(int sampleRate) : SampleStamper(sampleRate, Tolerances{}) {}
    SampleStamper(int sampleRate, Tolerances tolerances);

    // The time (host clock, nanoseconds) of the first frame of a buffer of `frameCount` frames
    // whose first frame was estimated to be captured at `estimatedNanoseconds`. Times of
    // successive buffers strictly increase.
    std::int64_t stamp(std::int64_t estimatedNanoseconds, std::int64_t frameCount);

    // The next buffer does not follow the previous one (the server reported a hole, the device
    // was suspended): start again at its estimate.
    void markDiscontinuity() { anchored_ = false; }

    // How often the timeline was started again or moved (for benchmarks and logs).
    int reanchorCount() const { return reanchorCount_; }
    int driftCorrectionCount() const { return driftCorrectionCount_; }

private:
    std::int64_t timeAfter(std::int64_t frames) const;
    void anchorAt(std::int64_t nanoseconds);

    int sampleRate_;
    Tolerances tolerances_;
    bool anchored_ = false;
    bool stampedBefore_ = false;
    std::int64_t anchorNanoseconds_ = 0;
    std::int64_t framesSinceAnchor_ = 0;
    std::int64_t lastStampNanoseconds_ = 0;
    double smoothedErrorNanoseconds_ = 0;
    int reanchorCount_ = 0;
    int driftCorrectionCount_ = 0;
};

}  // namespace corvandel
