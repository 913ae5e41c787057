#pragma once
// Reading recordings back with ffprobe and ffmpeg (argument vectors, never a shell), and keeping
// the segments of a take.
//
// Threads: Take::handler() may be called from any thread; the rest from the test's thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TemporaryFolder.h"
#include "core/media/SegmentWriter.h"

namespace corvandel::testing {

// Every segment of a take, in arrival order.
class Take {
public:
    SegmentWriter::SegmentHandler handler();
    // Writes init + media segments to `path` and returns it.
    std::string save(const std::string& path) const;
    std::vector<double> mediaDurations() const;
    int initializationCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<Segment> segments_;  // guarded by mutex_
};

// "codec_name,codec_type" per stream.
std::vector<std::string> streams(const std::string& path);
// Presentation times of the video packets, in seconds, in decode order.
std::vector<double> videoPacketTimes(const std::string& path);
// Presentation times of the video key frames, in seconds, in decode order.
std::vector<double> videoKeyFrameTimes(const std::string& path);
// The longest pause between two of `times`, in any order.
double largestGap(const std::vector<double>& times);
// The recording's duration as ffprobe reads it, in seconds.
double mediaDuration(const std::string& path);

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
};
// The pixel at (x, y) of the first frame at or after `seconds` from the start of the recording.
Rgb pixelAt(const std::string& path, double seconds, int x, int y);
// The pixel at (x, y) of the last frame.
Rgb lastFramePixel(const std::string& path, int x, int y);

// The first sound track as mono 48 kHz floats.
std::vector<float> decodedSound(const std::string& path);
// Strength of `frequency` in `samples` (Goertzel), normalised so that a full-scale sine gives ~0.5.
double toneStrength(const std::vector<float>& samples, double frequency, double sampleRate = 48'000);
// The median of toneStrength over consecutive windows of `windowSamples` (0.1 s at 48 kHz): a tone
// that a loaded machine's sound clock moved by a few samples here and there still counts whole,
// where one sum over seconds would let its parts cancel out.
double medianToneStrength(const std::vector<float>& samples, double frequency, std::size_t windowSamples = 4'800);

}  // namespace corvandel::testing
