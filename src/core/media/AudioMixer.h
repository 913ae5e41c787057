#pragma once
// Mixes the computer's sound and the microphone, which arrive as separate streams with their own
// formats, rates and timestamps, into one stream of 48 kHz float stereo chunks of exactly 1024
// frames with continuous timestamps, ready for the segment writer.
//
// Every buffer is placed on one timeline by its presentation time (frame 0 = the first accepted
// buffer). Gaps are filled with silence, a later buffer overwrites what it overlaps, sources are
// summed and clamped to -1…1. A chunk is emitted once every active source has delivered up to its
// end, but output never trails the furthest source by more than 24,000 frames (0.5 s): a source
// that lags more is silence for that span and its late samples are skipped.
//
// A buffer stamped more than maxGapFrames (10 s) beyond everything the mixer holds is taken as a
// broken clock rather than a real pause: the timeline restarts at that buffer (lanes cleared,
// emitted chunks keep their times) instead of allocating and emitting the whole gap as silence.
//
// Threads: append() is called from one thread at a time (the capture queue), so chunks leave in order;
// it calls `output` on the calling thread, without holding the mixer's lock. level() may be called
// from any thread. The lock guards converters, lanes, origin, emitted and levels.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/media/MediaTime.h"
#include "core/media/Samples.h"

namespace corvandel {

class AudioMixer {
public:
    enum class Source { system = 0, microphone = 1 };
    static constexpr std::array<Source, 2> allSources = {Source::system, Source::microphone};
    static std::optional<Source> sourceFromRaw(int raw);

    static constexpr double sampleRate = 48'000;
    static constexpr int chunkFrames = 1024;
    static constexpr std::int64_t maxLagFrames = 24'000;   // 0.5 s
    static constexpr std::int64_t keptFrames = 48'000;     // mixed sound a lane keeps before trimming
    static constexpr std::int64_t maxGapFrames = 480'000;  // 10 s

    // Receives each mixed chunk: 1024 interleaved stereo f32 frames at 48 kHz.
    using Output = std::function<void(const AudioSample&)>;

    AudioMixer(std::set<Source> sources, Output output);
    ~AudioMixer();

    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // Offers one captured buffer (f32 or s16 interleaved, any rate and channel count). Buffers of
    // inactive sources, empty buffers and buffers without a valid time are ignored.
    void append(const AudioSample& sample, Source source);

    // Peak (0…1) of the source's latest written buffer; 0 before it has one.
    float level(Source source) const;

private:
    struct Converter;
    struct Lane {
        std::int64_t base = 0;  // timeline frame of left[0]
        std::vector<float> left;
        std::vector<float> right;
        std::int64_t end() const { return base + std::int64_t(left.size()); }
    };
    struct Converted {
        std::vector<float> left;
        std::vector<float> right;  // empty for a single channel
        std::int64_t frames() const { return std::int64_t(left.size()); }
    };

    bool convert(const AudioSample& sample, Source source, Converted& out);    // lock held
    void write(const Converted& samples, std::int64_t offset, Source source);  // lock held
    void mix(std::unique_lock<std::mutex>& lock);                              // lock held
    void trim();                                                               // lock held

    const std::set<Source> active_;
    const Output output_;

    mutable std::mutex mutex_;
    std::map<Source, std::unique_ptr<Converter>> converters_;
    std::map<Source, Lane> lanes_;
    std::optional<MediaTime> origin_;
    std::int64_t emitted_ = 0;
    std::map<Source, float> levels_;
};

}  // namespace corvandel
