/*
 * Lays out a picture's planes back to back in one block: make() picks strides and row counts by
 * format, then sums them into offsets and the total size.
 */
#include "core/media/Samples.h"

namespace corvandel {
namespace {

int aligned(int bytes)
{
    // Adding 63 and clearing the low six bits rounds up to a multiple of 64: 100 becomes 163, then
    // 128.
    return (bytes + 63) & ~63;
}

}  // namespace

int PixelBuffer::planeCount() const
{
    switch (format) {
    case PixelFormat::i420:
        return 3;
    case PixelFormat::nv12:
        return 2;
    case PixelFormat::bgra:
        return 1;
    }
    return 1;
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int width, int height)
{
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->format = format;
    buffer->width = width;
    buffer->height = height;
    // Rounded up so that an odd last column or row keeps its chroma: width 5 gives 3.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    std::array<int, 3> rows{};
    switch (format) {
    case PixelFormat::i420:
        buffer->strides = {aligned(width), aligned(chromaWidth), aligned(chromaWidth)};
        rows = {height, chromaHeight, chromaHeight};
        break;
    case PixelFormat::nv12:
        buffer->strides = {aligned(width), aligned(chromaWidth * 2), 0};
        rows = {height, chromaHeight, 0};
        break;
    case PixelFormat::bgra:
        buffer->strides = {aligned(width * 4), 0, 0};
        rows = {height, 0, 0};
        break;
    }
    std::size_t offset = 0;
    // Absent planes add nothing. For i420 at 100 x 50 the offsets are 0, 6400 and 8000, the total
    // 9600.
    for (size_t i = 0; i < 3; ++i) {
        buffer->offsets[i] = offset;
        offset += size_t(buffer->strides[i]) * size_t(rows[i]);
    }
    buffer->bytes.resize(offset);
    return buffer;
}

}  // namespace corvandel
