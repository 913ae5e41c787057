#pragma once
// The timed video and sound samples that capture, the mixer and the segment writer pass around.
// Pixel data is shared and immutable once a sample is made, so samples are cheap to copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/media/MediaTime.h"

namespace corvandel {

enum class PixelFormat {
    i420,  // planar Y, U, V; chroma at half width and height (what the encoders take)
    nv12,  // Y plane, then interleaved UV at half width and height
    bgra,  // one plane, 4 bytes a pixel (B, G, R, A in memory)
};

// One picture. Planes live in `bytes`; strides are in bytes and 64-byte aligned.
struct PixelBuffer {
    PixelFormat format = PixelFormat::i420;
    int width = 0;
    int height = 0;
    std::array<int, 3> strides{};
    std::array<std::size_t, 3> offsets{};
    std::vector<std::uint8_t> bytes;

    int planeCount() const;
    std::uint8_t* plane(int index) { return bytes.data() + offsets[size_t(index)]; }
    const std::uint8_t* plane(int index) const { return bytes.data() + offsets[size_t(index)]; }

    // An uninitialised buffer of the given format and size (width and height > 0).
    static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height);
};

struct VideoSample {
    std::shared_ptr<const PixelBuffer> pixels;
    MediaTime time;      // presentation time
    MediaTime duration;  // may be invalid
};

enum class SampleFormat { f32, s16 };

struct AudioFormat {
    SampleFormat sampleFormat = SampleFormat::f32;
    int channels = 2;
    double sampleRate = 48'000;  // Hz
    bool operator==(const AudioFormat&) const = default;
    int bytesPerFrame() const { return channels * (sampleFormat == SampleFormat::f32 ? 4 : 2); }
};

// Interleaved PCM in `format`.
struct AudioSample {
    AudioFormat format;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    MediaTime time;  // presentation time of the first frame

    std::size_t frameCount() const
    {
        return data && format.bytesPerFrame() > 0 ? data->size() / size_t(format.bytesPerFrame()) : 0;
    }
};

}  // namespace corvandel
