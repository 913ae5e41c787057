/*
 * Works out where a picture lands in the output, paints a cursor onto BGRA pixels and turns those
 * pixels into a pooled I420 frame. drawCursor() writes into the caller's picture, so it has to run
 * before convert(), which only reads it. convert() takes its placement from fittedRect(), blackens
 * the frame if the picture leaves part of it uncovered, scales into scaled_ if the size changes,
 * and then converts straight into the frame's planes.
 */
#include "platform/x11/FrameConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

namespace corvandel {

PixelRect fittedRect(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, bool scalesToFit)
{
    if (sourceWidth <= 0 || sourceHeight <= 0 || outputWidth <= 0 || outputHeight <= 0)
        return {};
    if (!scalesToFit)
        return {0, 0, std::min(sourceWidth, outputWidth), std::min(sourceHeight, outputHeight)};

    // The smaller ratio lets both sides fit: 1024 × 768 into 1920 × 1080 gives min(1.875,
    // 1.40625), so 1440 × 1080 at x = 240.
    const double scale = std::min(double(outputWidth) / sourceWidth, double(outputHeight) / sourceHeight);
    int width = std::clamp(int(std::lround(sourceWidth * scale)), 1, outputWidth);
    int height = std::clamp(int(std::lround(sourceHeight * scale)), 1, outputHeight);
    // Measured over the whole gap, both edges together: a width of 1278 in 1280 becomes 1280.
    constexpr int fillTolerance = 2;
    if (outputWidth - width <= fillTolerance)
        width = outputWidth;
    if (outputHeight - height <= fillTolerance)
        height = outputHeight;
    // Even sizes inside the frame keep the centring offsets even; a full side may stay odd.
    if (width < outputWidth)
        width = std::max(2, width & ~1);
    if (height < outputHeight)
        height = std::max(2, height & ~1);
    // Rounding down to even can leave the bars unequal: a gap of 6 gives 3, then 2, so 4 remain on
    // the far side.
    return {((outputWidth - width) / 2) & ~1, ((outputHeight - height) / 2) & ~1, width, height};
}

void drawCursor(
    std::uint8_t* bgra, int strideBytes, int width, int height, const CursorImage& cursor, int originX, int originY)
{
    if (cursor.argb.size() < size_t(cursor.width) * size_t(cursor.height))
        return;
    const int left = cursor.x - originX;
    const int top = cursor.y - originY;
    // Clips to the picture: with left = -5 drawing starts at cursor column 5. A cursor wholly
    // outside gives an empty range.
    const int fromColumn = std::max(0, -left);
    const int toColumn = std::min(cursor.width, width - left);
    const int fromRow = std::max(0, -top);
    const int toRow = std::min(cursor.height, height - top);
    for (int row = fromRow; row < toRow; ++row) {
        const std::uint32_t* source = cursor.argb.data() + size_t(row) * size_t(cursor.width);
        std::uint8_t* target = bgra + size_t(top + row) * size_t(strideBytes) + size_t(left) * 4;
        for (int column = fromColumn; column < toColumn; ++column) {
            const std::uint32_t pixel = source[column];
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0)
                continue;
            std::uint8_t* out = target + size_t(column) * 4;
            // Adding 127 rounds the division to nearest: alpha 128 and cursor value 64 over 200
            // give 64 + 100 = 164. The cap keeps a colour larger than its alpha from wrapping
            // round, and out[3] stays as it was.
            const std::uint32_t keep = 255 - alpha;
            // Premultiplied "over": out = cursor + out × (1 − α).
            out[0] = std::uint8_t(std::min<std::uint32_t>(255, (pixel & 0xff) + (out[0] * keep + 127) / 255));
            out[1] = std::uint8_t(std::min<std::uint32_t>(255, ((pixel >> 8) & 0xff) + (out[1] * keep + 127) / 255));
            out[2] = std::uint8_t(std::min<std::uint32_t>(255, ((pixel >> 16) & 0xff) + (out[2] * keep + 127) / 255));
        }
    }
}

std::shared_ptr<PixelBuffer> FrameConverter::convert(const std::uint8_t* bgra, int strideBytes, int width, int height,
    int outputWidth, int outputHeight, bool scalesToFit)
{
    auto frame = pool_.take(PixelFormat::i420, outputWidth, outputHeight);
    const PixelRect place = fittedRect(width, height, outputWidth, outputHeight, scalesToFit);
    const int chromaHeight = (outputHeight + 1) / 2;
    // A pooled buffer may still hold an earlier picture, which would show wherever the new one
    // does not reach.
    if (place.width < outputWidth || place.height < outputHeight) {
        // Limited-range black.
        std::memset(frame->plane(0), 16, size_t(frame->strides[0]) * size_t(outputHeight));
        std::memset(frame->plane(1), 128, size_t(frame->strides[1]) * size_t(chromaHeight));
        std::memset(frame->plane(2), 128, size_t(frame->strides[2]) * size_t(chromaHeight));
    }
    if (place.width <= 0 || place.height <= 0)
        return frame;

    const std::uint8_t* source = bgra;
    int sourceStride = strideBytes;
    // Without fitting, a smaller place crops: the conversion reads the top-left part at the
    // caller's stride.
    const bool scales = scalesToFit && (place.width != width || place.height != height);
    if (scales) {
        scaled_.resize(size_t(place.width) * size_t(place.height) * 4);
        libyuv::ARGBScale(bgra, strideBytes, width, height, scaled_.data(), place.width * 4, place.width, place.height,
            libyuv::kFilterBilinear);
        source = scaled_.data();
        sourceStride = place.width * 4;
    }
    // place.x and place.y are even, so halving is exact: x = 240 in luma is 120 in chroma.
    std::uint8_t* y = frame->plane(0) + size_t(place.y) * size_t(frame->strides[0]) + size_t(place.x);
    std::uint8_t* u = frame->plane(1) + size_t(place.y / 2) * size_t(frame->strides[1]) + size_t(place.x / 2);
    std::uint8_t* v = frame->plane(2) + size_t(place.y / 2) * size_t(frame->strides[2]) + size_t(place.x / 2);
    libyuv::ARGBToI420(source, sourceStride, y, frame->strides[0], u, frame->strides[1], v, frame->strides[2],
        place.width, place.height);
    return frame;
}

}  // namespace corvandel
