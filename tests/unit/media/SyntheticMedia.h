#pragma once
// Synthetic pictures and sound for media tests: a moving test picture and a sine tone, stamped on a
// host-clock-like timeline that starts far from zero.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/media/MediaTime.h"
#include "core/media/SampleBuffers.h"
#include "core/media/Samples.h"

namespace corvandel::testing {

// Host clock readings are large; the writer must not assume a start at zero.
inline const MediaTime syntheticEpoch = MediaTime::make(7'340'123'456'789, MediaTime::nanoseconds);

inline MediaTime atSeconds(double seconds)
{
    return syntheticEpoch + MediaTime::fromSeconds(seconds);
}

// An I420 picture: a diagonal gradient with a bright square that moves with `frameIndex`.
inline std::shared_ptr<const PixelBuffer> movingPicture(int width, int height, int frameIndex)
{
    auto buffer = PixelBuffer::make(PixelFormat::i420, width, height);
    const int square = std::max(8, height / 6);
    const int squareX = (frameIndex * 7) % std::max(1, width - square);
    const int squareY = (frameIndex * 3) % std::max(1, height - square);
    std::uint8_t* luma = buffer->plane(0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool inSquare = x >= squareX && x < squareX + square && y >= squareY && y < squareY + square;
            luma[y * buffer->strides[0] + x] = inSquare ? 235 : std::uint8_t(16 + (x + y + frameIndex) % 200);
        }
    }
    for (int plane = 1; plane < 3; ++plane) {
        std::uint8_t* chroma = buffer->plane(plane);
        for (int y = 0; y < (height + 1) / 2; ++y) {
            for (int x = 0; x < (width + 1) / 2; ++x)
                chroma[y * buffer->strides[size_t(plane)] + x] =
                    std::uint8_t(128 + (plane == 1 ? 1 : -1) * ((x + frameIndex) % 40 - 20));
        }
    }
    return buffer;
}

inline VideoSample videoFrame(int width, int height, int frameIndex, double seconds, double durationSeconds = -1)
{
    return *SampleBuffers::video(movingPicture(width, height, frameIndex), atSeconds(seconds),
        durationSeconds > 0 ? MediaTime::fromSeconds(durationSeconds) : MediaTime::invalid());
}

// `frames` frames of a sine tone, interleaved f32, starting at frame `firstFrame` of the tone.
inline std::vector<float> tone(
    std::int64_t firstFrame, int frames, int channels, double sampleRate, double hertz = 440, float amplitude = 0.4f)
{
    std::vector<float> samples(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; ++i) {
        const double phase = 2 * M_PI * hertz * double(firstFrame + i) / sampleRate;
        for (int c = 0; c < channels; ++c)
            samples[size_t(i) * size_t(channels) + size_t(c)] = amplitude * float(std::sin(phase));
    }
    return samples;
}

}  // namespace corvandel::testing
