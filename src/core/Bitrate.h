#pragma once
// The automatic video bit-rate rule and the size-estimate text.

#include "core/FrameSize.h"

#include <cstdint>
#include <string>

namespace corvandel::Bitrate {

// Bits per second for a picture of `pixels` pixels.
std::int64_t automatic(std::int64_t pixels, int fps, Detail detail, VideoCodec codec);

// "About 11 MB per minute · 0.69 GB per hour (up to 1.9 GB/h)"
std::string estimate(std::int64_t videoBitrate, std::int64_t audioBitrate);

}  // namespace corvandel::Bitrate
