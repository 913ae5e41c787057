#pragma once
// Scaling a captured picture into BGRA for thumbnails (libyuv, BT.601 like the capture side).
//
// Threads: any thread; pure.

#include <memory>

#include "core/media/Samples.h"

namespace corvandel {

// A BGRA picture of width × height made from `source` with a box filter; nothing when the source
// or the wanted size is empty.
std::shared_ptr<PixelBuffer> scaledBgra(const PixelBuffer& source, int width, int height);

}  // namespace corvandel
