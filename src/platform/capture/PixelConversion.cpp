/*
 * Scales a picture to the wanted size and delivers it as BGRA, taking a different route for each
 * source format. I420 is scaled before it is converted, NV12 is converted before it is scaled, and
 * BGRA is only scaled. A libyuv call that returns nonzero ends the work with nullptr, so callers
 * must expect null even for valid sizes.
 */
#include "platform/capture/PixelConversion.h"

#include <libyuv.h>

namespace corvandel {

std::shared_ptr<PixelBuffer> scaledBgra(const PixelBuffer& source, int width, int height)
{
    if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0 || source.bytes.empty())
        return nullptr;
    auto out = PixelBuffer::make(PixelFormat::bgra, width, height);
    // libyuv's "ARGB" is B, G, R, A in memory: this project's bgra.
    switch (source.format) {
    case PixelFormat::i420: {
        // Scaling first means the colour conversion touches only the width × height pixels of the
        // result.
        auto small = PixelBuffer::make(PixelFormat::i420, width, height);
        if (libyuv::I420Scale(source.plane(0), source.strides[0], source.plane(1), source.strides[1], source.plane(2),
                source.strides[2], source.width, source.height, small->plane(0), small->strides[0], small->plane(1),
                small->strides[1], small->plane(2), small->strides[2], width, height, libyuv::kFilterBox) != 0)
            return nullptr;
        if (libyuv::I420ToARGB(small->plane(0), small->strides[0], small->plane(1), small->strides[1], small->plane(2),
                small->strides[2], out->plane(0), out->strides[0], width, height) != 0)
            return nullptr;
        return out;
    }
    case PixelFormat::nv12: {
        // This intermediate has the source's size, not the result's: a 1920 × 1080 source needs at
        // least 1920 × 1080 × 4 = 8,294,400 bytes, however small the thumbnail.
        auto full = PixelBuffer::make(PixelFormat::bgra, source.width, source.height);
        if (libyuv::NV12ToARGB(source.plane(0), source.strides[0], source.plane(1), source.strides[1], full->plane(0),
                full->strides[0], source.width, source.height) != 0)
            return nullptr;
        if (libyuv::ARGBScale(full->plane(0), full->strides[0], source.width, source.height, out->plane(0),
                out->strides[0], width, height, libyuv::kFilterBox) != 0)
            return nullptr;
        return out;
    }
    case PixelFormat::bgra:
        if (libyuv::ARGBScale(source.plane(0), source.strides[0], source.width, source.height, out->plane(0),
                out->strides[0], width, height, libyuv::kFilterBox) != 0)
            return nullptr;
        return out;
    }
    // Reached only when format holds a value outside the three cases above.
    return nullptr;
}

}  // namespace corvandel
