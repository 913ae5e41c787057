#pragma once
// Reads pixels of a window or pixmap into memory: through a MIT-SHM segment when the server shares
// memory with this process (about 0.4 ms for a 1080p root), else with plain GetImage (over the
// socket, several times slower, for servers on other hosts).
//
// Threads: the thread that owns the connection.

#include <cstdint>
#include <optional>
#include <vector>

#include <xcb/xcb.h>

namespace corvandel {

struct GrabbedImage {
    std::uint8_t* bgra = nullptr;  // writable until the next grab
    int strideBytes = 0;
    int width = 0;
    int height = 0;
};

class ImageGrabber {
public:
    explicit ImageGrabber(xcb_connection_t* connection);
    ~ImageGrabber();
    ImageGrabber(const ImageGrabber&) = delete;
    ImageGrabber& operator=(const ImageGrabber&) = delete;

    // Nothing when the server refuses (the drawable is gone, an unmapped window, a rectangle
    // outside it). The drawable must be 24 or 32 bits deep (4 bytes a pixel).
    std::optional<GrabbedImage> grab(xcb_drawable_t drawable, int x, int y, int width, int height);

    bool usesSharedMemory() const { return segment_ != 0 || !sharedMemoryFailed_; }

private:
    bool ensureSegment(std::size_t bytes);
    void releaseSegment();

    xcb_connection_t* connection_;
    bool sharedMemoryFailed_ = false;
    std::uint32_t segment_ = 0;  // xcb_shm_seg_t
    void* address_ = nullptr;
    std::size_t capacityBytes_ = 0;
    std::vector<std::uint8_t> copy_;
};

}  // namespace corvandel
