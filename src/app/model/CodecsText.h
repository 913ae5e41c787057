#pragma once
// The codecs text of a recording's create request ("avc1.640028,mp4a.40.2"): the video stream's
// real profile and level, read from the encoder's parameter sets.
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/FrameSize.h"

namespace corvandel {

class ScreenRecorder;

namespace codecs {

// "hvc1.1.6.L150.B0" or "avc1.640028", with ",mp4a.40.2" when the take has sound: the text used
// when the encoder's parameter sets cannot be read.
std::string fixedText(VideoCodec codec, bool sound);

// The video part from parameter sets in Annex B form (start codes) or as an avcC/hvcC record;
// nothing when no sequence parameter set of the codec is found.
std::optional<std::string> videoText(VideoCodec codec, const std::vector<std::uint8_t>& parameterSets);

// videoText() (else the fixed video text), with ",mp4a.40.2" when the take has sound.
std::string fromParameterSets(VideoCodec codec, const std::vector<std::uint8_t>& parameterSets, bool sound);

}  // namespace codecs

// The parameter sets of the recorder's video encoder.
std::vector<std::uint8_t> videoParameterSetsOf(ScreenRecorder& recorder);

}  // namespace corvandel
