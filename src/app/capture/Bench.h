#pragma once
// `--bench`: records the first display into one file and prints one summary line.

#include <string>

#include "core/FrameSize.h"

namespace corvandel::Bench {

// Starts the run on the running event loop and returns; the run ends the process itself.
void run(const std::string& out, double seconds, VideoCodec codec, double gop, double mbps, long long fps);

}  // namespace corvandel::Bench
