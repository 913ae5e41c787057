/*
 * Derives a video bit rate from picture size, frame rate, detail and codec, and words the file
 * sizes that given bit rates lead to.
 */
#include "core/Bitrate.h"

#include "core/Format.h"

#include <algorithm>
#include <cmath>

namespace corvandel::Bitrate {
namespace {

std::string gigabytes(double bytes)
{
    return formatC(bytes < 1'000'000'000 ? "%.2f GB" : "%.1f GB", bytes / 1'000'000'000);
}

}  // namespace

std::int64_t automatic(std::int64_t pixels, int fps, Detail detail, VideoCodec codec)
{
    const double p = double(std::max<std::int64_t>(1, pixels));
    // 1920×1080 at 30 frames gives 4,000,000. Both exponents are below 1, so the rate grows slower
    // than the load: 60 frames give about 1.52 times as much, not twice.
    const double a = 4'000'000.0 * std::pow(p / 2'073'600.0, 0.75);
    double b = std::pow(double(std::max(1, fps)) / 30.0, 0.6) * a;
    b *= bitrateFactor(detail);
    if (codec == VideoCodec::h264)
        b *= 1.3;
    if (b <= 600'000)
        return 600'000;
    return static_cast<std::int64_t>(std::min(b, 25'000'000.0));
}

std::string estimate(std::int64_t videoBitrate, std::int64_t audioBitrate)
{
    const double v = double(videoBitrate);
    const double a = double(audioBitrate);
    // Bytes per second, counting 35% of the video rate. For 4,000,000 and 128,000 that is 191,000,
    // or 11 MB a minute.
    const double typical = (0.35 * v + a) * 0.125;
    const double peak = (v + a) * 0.125;
    const double perMinute = 60 * typical;
    return "About " + formatC(perMinute < 10'000'000 ? "%.1f MB" : "%.0f MB", perMinute / 1'000'000) +
        " per minute · " + gigabytes(typical * 3600) + " per hour (up to " + gigabytes(peak * 3600) + "/h)";
}

}  // namespace corvandel::Bitrate
