#pragma once
// `--bench`: records the first display into one file and prints one summary line.

#include <optional>
#include <string>

#include "core/FrameSize.h"

namespace corvandel::Bench {

// Why these arguments cannot start a run (non-finite or negative seconds, a key-frame interval
// outside 0…86,400 s, a bit rate that is not a positive number of bits, a frame rate outside
// 1…1000); nothing when they can.
std::optional<std::string> invalidArguments(double seconds, double gop, double mbps, long long fps);

// Starts the run on the running event loop and returns; the run ends the event loop itself with
// status 0 after its summary line, or with a non-zero status after a "bench failed: " line.
// Both lines go to standard output.
void run(const std::string& out, double seconds, VideoCodec codec, double gop, double mbps, long long fps);

}  // namespace corvandel::Bench
