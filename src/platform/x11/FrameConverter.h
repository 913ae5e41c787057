#pragma once
// Turns a grabbed BGRA picture into the encoder's I420 frame: the cursor drawn in, scaled to the
// output size (keeping the aspect, centred on black) and converted with libyuv (BT.601, limited
// range, which the encoders are told).
//
// Threads: one FrameConverter per thread (it keeps a scratch buffer); the free functions are pure.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/media/PixelBufferPool.h"
#include "core/media/Samples.h"
#include "platform/CaptureTypes.h"

namespace corvandel {

// Where a source of sourceWidth × sourceHeight lands in an output of outputWidth × outputHeight.
// Fitting keeps the aspect and centres on even offsets (so chroma stays aligned); a fit that
// misses the output by at most 2 pixels a side fills it instead, as a thin black line along an
// edge is worse than a stretch nobody can see. Without fitting the source keeps its size at the
// top left, cut to the output.
PixelRect fittedRect(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, bool scalesToFit);

// The pointer's image as XFIXES gives it: premultiplied ARGB, one 32-bit value a pixel.
struct CursorImage {
    int x = 0;  // top-left corner in root pixels (pointer position minus hot spot)
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

// Draws the cursor over a BGRA picture whose top-left pixel is at (originX, originY) in root pixels.
void drawCursor(
    std::uint8_t* bgra, int strideBytes, int width, int height, const CursorImage& cursor, int originX, int originY);

class FrameConverter {
public:
    // An I420 buffer of outputWidth × outputHeight holding the source placed by fittedRect(), from
    // a pool: a buffer comes back once every user has let go of it. Alpha is ignored: premultiplied
    // pixels come out as if over black.
    std::shared_ptr<PixelBuffer> convert(const std::uint8_t* bgra, int strideBytes, int width, int height,
        int outputWidth, int outputHeight, bool scalesToFit);

private:
    std::vector<std::uint8_t> scaled_;
    // Frames in flight to the encoder are a few; bursts beyond these are freed again.
    PixelBufferPool pool_{6};
};

}  // namespace corvandel
