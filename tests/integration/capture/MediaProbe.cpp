/*
 * Runs ffprobe and ffmpeg as child processes and turns what they print into numbers, pixels and
 * sound samples that tests can compare. Text answers are split into lines and parsed, while
 * decoded frames and sound arrive as raw bytes on standard output. A tool that exits with an error
 * becomes an exception carrying its message. The segments of a take are collected under a mutex as
 * they arrive and must be saved to a file before the probes can read them. The tone functions work
 * on samples already in memory and start no process.
 */
#include "MediaProbe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Process.h"

namespace corvandel::testing {
namespace {

// Blank lines are dropped, as std::stod would throw on them in the callers that parse numbers.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            result.push_back(line);
    return result;
}

ProcessResult checked(const std::vector<std::string>& arguments)
{
    ProcessResult result = runProcess(arguments);
    if (result.exitStatus != 0)
        throw std::runtime_error(arguments[0] + " failed: " + result.standardError);
    return result;
}

// Raw rgb24 is rows of three bytes per pixel without padding: (2, 1) in a frame 4 wide starts at
// (1 × 4 + 2) × 3 = 18. The size check also catches empty output, when no frame was decoded. An x
// beyond the width isn't noticed and reads from a following row.
Rgb rgbAt(const std::string& raw, int x, int y, int width)
{
    const std::size_t index = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    if (index + 2 >= raw.size())
        throw std::runtime_error("decoded frame is smaller than expected");
    return {static_cast<unsigned char>(raw[index]), static_cast<unsigned char>(raw[index + 1]),
        static_cast<unsigned char>(raw[index + 2])};
}

// Raw video has no header, so the row length has to be asked for separately. std::stoi stops at
// the trailing newline and throws when there is no video stream.
int frameWidth(const std::string& path)
{
    const auto result = checked(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width", "-of", "csv=p=0", path});
    return std::stoi(result.standardOutput);
}

}  // namespace

// The handler keeps a pointer to this Take, which must therefore outlive whatever calls it.
SegmentWriter::SegmentHandler Take::handler()
{
    return [this](Segment segment) {
        std::lock_guard lock(mutex_);
        segments_.push_back(std::move(segment));
    };
}

std::string Take::save(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& segment : segments_)
        out.write(reinterpret_cast<const char*>(segment.data.data()), std::streamsize(segment.data.size()));
    // A stream that couldn't be opened ignores the writes and stays failed, so a bad path is
    // reported here.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::vector<double> Take::mediaDurations() const
{
    std::lock_guard lock(mutex_);
    std::vector<double> durations;
    // Segments without media information are skipped, so an index into the result counts media
    // segments, not stored ones.
    for (const auto& segment : segments_)
        if (const auto* media = segment.media())
            durations.push_back(media->durationSeconds);
    return durations;
}

int Take::initializationCount() const
{
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& segment : segments_)
        count += segment.isInitialization() ? 1 : 0;
    return count;
}

std::vector<std::string> streams(const std::string& path)
{
    return lines(
        checked({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0", path})
            .standardOutput);
}

std::vector<double> videoPacketTimes(const std::string& path)
{
    std::vector<double> times;
    for (const auto& line : lines(checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "packet=pts_time", "-of", "csv=p=0", path})
                                      .standardOutput))
        times.push_back(std::stod(line));
    return times;
}

std::vector<double> videoKeyFrameTimes(const std::string& path)
{
    std::vector<double> times;
    for (const auto& line : lines(checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "packet=pts_time,flags", "-of", "csv=p=0", path})
                                      .standardOutput)) {
        // A line looks like "4.000000,K__", where a leading K in the flags marks a key frame; this
        // one yields 4.0.
        const auto comma = line.find(',');
        if (comma != std::string::npos && line.compare(comma + 1, 1, "K") == 0)
            times.push_back(std::stod(line.substr(0, comma)));
    }
    return times;
}

// Sorts a copy, because decode order can differ from presentation order: 0, 1.0, 0.5 has a largest
// gap of 0.5, not 1.0. Fewer than two times give 0.
double largestGap(const std::vector<double>& times)
{
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    double gap = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i)
        gap = std::max(gap, sorted[i] - sorted[i - 1]);
    return gap;
}

double mediaDuration(const std::string& path)
{
    return std::stod(
        checked({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}).standardOutput);
}

Rgb pixelAt(const std::string& path, double seconds, int x, int y)
{
    // With -ss after -i, ffmpeg decodes from the start and drops frames until that time, which is
    // slower than seeking in the input but doesn't land on an earlier key frame.
    const auto result = checked({"ffmpeg", "-v", "error", "-i", path, "-ss", std::to_string(seconds), "-frames:v", "1",
        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    return rgbAt(result.standardOutput, x, y, frameWidth(path));
}

Rgb lastFramePixel(const std::string& path, int x, int y)
{
    // The reverse filter turns the last frame into the first one written. It holds the whole
    // decoded video in memory, so this suits short recordings only.
    const auto result = checked({"ffmpeg", "-v", "error", "-i", path, "-vf", "reverse", "-frames:v", "1", "-f",
        "rawvideo", "-pix_fmt", "rgb24", "-"});
    return rgbAt(result.standardOutput, x, y, frameWidth(path));
}

std::vector<float> decodedSound(const std::string& path)
{
    const auto result =
        checked({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    // The division drops an incomplete sample at the end. Copying the bytes avoids reading floats
    // through a char pointer, and f32le matches the memory layout of a little-endian machine.
    std::vector<float> samples(result.standardOutput.size() / sizeof(float));
    std::memcpy(samples.data(), result.standardOutput.data(), samples.size() * sizeof(float));
    return samples;
}

double toneStrength(const std::vector<float>& samples, double frequency, double sampleRate)
{
    if (samples.empty())
        return 0;
    // At 440 Hz and 48 kHz the phase advances about 0.0576 radians per sample, so the coefficient
    // is about 1.9967. Only the last two states are kept, which measures one frequency without a
    // full transform.
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / sampleRate);
    double previous = 0, beforePrevious = 0;
    for (float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power =
        previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // Rounding can leave a power near zero slightly negative, and its square root would be NaN. A
    // sine of amplitude A sums to about A × n / 2, so dividing by n leaves A / 2 whatever the
    // length.
    return std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

double medianToneStrength(const std::vector<float>& samples, double frequency, std::size_t windowSamples)
{
    std::vector<double> strengths;
    // Windows don't overlap, and a shorter rest at the end is ignored. `windowSamples` must be
    // above zero, or `from` would never advance.
    for (std::size_t from = 0; from + windowSamples <= samples.size(); from += windowSamples) {
        const std::vector<float> part(
            samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(from + windowSamples));
        strengths.push_back(toneStrength(part, frequency));
    }
    if (strengths.empty())
        return 0;
    // Only the middle element needs its sorted place, so a full sort is unnecessary. With an even
    // count this is the upper of the two middle values: index 2 of 4.
    std::nth_element(strengths.begin(), strengths.begin() + std::ptrdiff_t(strengths.size() / 2), strengths.end());
    return strengths[strengths.size() / 2];
}

}  // namespace corvandel::testing
