#pragma once
// Picture buffers of one shape, used again and again. Capture makes one picture a frame; a
// picture is a large block, which the allocator maps and unmaps for each one (the writer keeps
// large blocks out of the allocator's arenas, see EncoderPipeline.cpp), so allocating every frame
// anew would cost a page fault for every 4 KiB of every frame. A buffer comes back to the pool
// only when its last user lets go of it, so it is never written while the encoder may still read
// it; what the pool keeps is freed with it.
//
// Threads: take(), kept() and letting go of a buffer from any thread, the last also after the
// pool is gone. The shelf's mutex guards the buffers kept.

#include <cstddef>
#include <memory>

#include "core/media/Samples.h"

namespace corvandel {

class PixelBufferPool {
public:
    // Keeps at most `keep` buffers that nobody uses; a buffer let go beyond that is freed.
    explicit PixelBufferPool(std::size_t keep);
    ~PixelBufferPool();

    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A buffer of that format and size (width and height > 0) with undefined contents: one let go
    // earlier when there is one, else a new one.
    std::shared_ptr<PixelBuffer> take(PixelFormat format, int width, int height);
    // Buffers kept for reuse now.
    std::size_t kept() const;

private:
    struct Shelf;
    std::shared_ptr<Shelf> shelf_;
};

}  // namespace corvandel
