#pragma once
// Builders of the timed samples that capture and the mixer hand to the segment writer.
//
// Threads: pure functions, callable from any thread.

#include <memory>
#include <optional>
#include <vector>

#include "core/media/Samples.h"

namespace corvandel::SampleBuffers {

// A video sample holding `pixels` (shared, not copied); nothing when there is no picture.
std::optional<VideoSample> video(std::shared_ptr<const PixelBuffer> pixels, MediaTime at, MediaTime duration);

// With an offset of exactly zero, the very same sample (same shared data); otherwise a copy whose
// valid times are moved earlier by `offset` (durations unchanged, invalid times stay invalid).
VideoSample shifted(const VideoSample& sample, MediaTime offset);
AudioSample shifted(const AudioSample& sample, MediaTime offset);

// Interleaved 32-bit float PCM: interleaved.size() / channels frames starting at `at`. Nothing when
// there are no samples, the count is not a whole number of frames, or channels / rate are not
// positive.
std::optional<AudioSample> audio(const std::vector<float>& interleaved, int channels, double sampleRate, MediaTime at);

}  // namespace corvandel::SampleBuffers
