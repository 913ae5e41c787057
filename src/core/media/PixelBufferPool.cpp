/*
 * Lends out buffers whose shared_ptr deleter puts them back on a shelf instead of freeing them.
 * take() moves a matching buffer off the shelf or makes a new one, so a buffer on loan belongs to
 * its users alone. The shelf is a separate shared object because buffers may outlive the pool.
 */
#include "core/media/PixelBufferPool.h"

#include <mutex>
#include <vector>

namespace corvandel {

struct PixelBufferPool::Shelf {
    explicit Shelf(std::size_t keep)
        : keep(keep)
    { }

    const std::size_t keep;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<PixelBuffer>> buffers;  // guarded by mutex

    void putBack(std::unique_ptr<PixelBuffer> buffer)
    {
        // Declared before the lock, so it is destroyed after the unlock and a surplus picture is
        // freed outside the mutex.
        std::unique_ptr<PixelBuffer> surplus;
        std::lock_guard lock(mutex);
        if (buffers.size() < keep)
            buffers.push_back(std::move(buffer));
        else
            surplus = std::move(buffer);
    }
};

PixelBufferPool::PixelBufferPool(std::size_t keep)
    : shelf_(std::make_shared<Shelf>(keep))
{ }

PixelBufferPool::~PixelBufferPool() = default;

std::shared_ptr<PixelBuffer> PixelBufferPool::take(PixelFormat format, int width, int height)
{
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(shelf_->mutex);
        auto& buffers = shelf_->buffers;
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            if ((*it)->format == format && (*it)->width == width && (*it)->height == height) {
                buffer = std::move(*it);
                buffers.erase(it);
                break;
            }
        }
        // A new shape (the window was resized): the old buffers will not fit again.
        if (!buffer)
            buffers.clear();
    }
    if (!buffer)
        buffer = std::make_unique<PixelBuffer>(std::move(*PixelBuffer::make(format, width, height)));
    // Held weakly: a strong reference in the deleter would keep the shelf and its idle buffers
    // alive while any buffer is out. Once the pool is gone, lock() fails and the returning buffer
    // is freed.
    std::weak_ptr<Shelf> weak = shelf_;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [weak](PixelBuffer* released) {
        std::unique_ptr<PixelBuffer> owned(released);
        if (auto shelf = weak.lock())
            shelf->putBack(std::move(owned));
    });
}

std::size_t PixelBufferPool::kept() const
{
    std::lock_guard lock(shelf_->mutex);
    return shelf_->buffers.size();
}

}  // namespace corvandel
