/*
 * Builds samples from checked input and moves them in time. Pictures and shifted samples share
 * their data with the source, while PCM is copied into a byte block of its own.
 */
#include "core/media/SampleBuffers.h"

#include <cmath>
#include <cstring>

namespace corvandel::SampleBuffers {
namespace {

bool isExactlyZero(const MediaTime& offset)
{
    // The invalid time also has value 0, so the value alone does not prove a zero offset.
    return offset.isValid() && offset.value == 0;
}

MediaTime movedEarlier(const MediaTime& time, const MediaTime& offset)
{
    return time.isValid() ? time - offset : time;
}

}  // namespace

std::optional<VideoSample> video(std::shared_ptr<const PixelBuffer> pixels, MediaTime at, MediaTime duration)
{
    if (!pixels || pixels->width <= 0 || pixels->height <= 0 || pixels->bytes.empty())
        return std::nullopt;
    return VideoSample{std::move(pixels), at, duration};
}

namespace {

template <typename Sample> Sample shiftedSample(const Sample& sample, MediaTime offset)
{
    if (isExactlyZero(offset))
        return sample;
    Sample copy = sample;
    // Only the time changes; the difference may come out in the offset's timescale when that is
    // the larger one.
    copy.time = movedEarlier(sample.time, offset);
    return copy;
}

}  // namespace

VideoSample shifted(const VideoSample& sample, MediaTime offset)
{
    return shiftedSample(sample, offset);
}

AudioSample shifted(const AudioSample& sample, MediaTime offset)
{
    return shiftedSample(sample, offset);
}

std::optional<AudioSample> audio(const std::vector<float>& interleaved, int channels, double sampleRate, MediaTime at)
{
    // !(sampleRate > 0) also catches NaN, which a test for <= 0 would let through. Five floats in
    // two channels leave half a frame and are refused.
    if (channels <= 0 || !(sampleRate > 0) || !std::isfinite(sampleRate) || interleaved.empty() ||
        interleaved.size() % size_t(channels) != 0)
        return std::nullopt;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(interleaved.size() * sizeof(float));
    std::memcpy(bytes->data(), interleaved.data(), bytes->size());
    AudioSample sample;
    sample.format = AudioFormat{SampleFormat::f32, channels, sampleRate};
    sample.data = std::move(bytes);
    sample.time = at;
    return sample;
}

}  // namespace corvandel::SampleBuffers
