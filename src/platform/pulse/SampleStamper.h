#pragma once
// Host-clock times for a stream of captured sound buffers.
//
// Each buffer comes with a noisy estimate of when its first frame was captured (arrival minus the
// latencies the server reports). Using the estimates as they are would jitter by milliseconds
// from buffer to buffer, and the mixer would fill each tiny gap with silence or overwrite each
// tiny overlap. Counting frames from the first buffer instead drifts away from the picture
// whenever the server drops data or the sound card's clock runs at a slightly different rate.
//
// So buffers are laid end to end, and the timeline is compared with the estimates. Delays (a
// busy machine, a server that pushes late) only ever make an estimate later than the truth, so
// the earliest estimate of the last half second or so is the trustworthy one: when even that
// one is off by more than a few milliseconds (clock drift) the timeline moves by it; when it is
// later by more than a jump (data was lost) the timeline starts again there. An estimate far
// earlier than the timeline cannot come from a delay and starts the timeline again at once.
//
// Threads: not thread-safe; one stream's thread owns it.

#include <cstdint>

namespace corvandel {

class SampleStamper {
public:
    struct Tolerances {
        // The earliest recent error beyond this moves the timeline by that error.
        std::int64_t driftNanoseconds = 5'000'000;
        // Beyond this the timeline starts again instead of being moved (lost data, a gap).
        std::int64_t jumpNanoseconds = 40'000'000;
        // How much sound the earliest error is taken over (between one and two halves of it).
        std::int64_t windowNanoseconds = 600'000'000;
    };

    explicit SampleStamper(int sampleRate)
        : SampleStamper(sampleRate, Tolerances{})
    { }
    SampleStamper(int sampleRate, Tolerances tolerances);

    // The time (host clock, nanoseconds) of the first frame of a buffer of `frameCount` frames
    // whose first frame was estimated to be captured at `estimatedNanoseconds`. Times of
    // successive buffers strictly increase.
    std::int64_t stamp(std::int64_t estimatedNanoseconds, std::int64_t frameCount);

    // The next buffer does not follow the previous one (the server reported a hole, the device
    // was suspended): start again at its estimate.
    void markDiscontinuity() { anchored_ = false; }

    // How often the timeline started again, and how often it was moved a little (for benchmarks
    // and logs).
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
    // The smallest error of the current half window and of the one before it.
    std::int64_t currentMinimumError_ = 0;
    std::int64_t previousMinimumError_ = 0;
    std::int64_t currentFrames_ = 0;
    bool havePrevious_ = false;
    int reanchorCount_ = 0;
    int driftCorrectionCount_ = 0;
};

}  // namespace corvandel
