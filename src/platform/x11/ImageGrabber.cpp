/*
 * Copies a rectangle of a drawable into memory and hands out a pointer to it. grab() asks
 * ensureSegment() for a shared segment that is large enough and lets the server write there; if
 * none is to be had, it requests the pixels over the socket and keeps them in copy_. The first
 * failure to set up a segment sets sharedMemoryFailed_, after which later grabs go straight to the
 * socket.
 */
#include "platform/x11/ImageGrabber.h"

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include "core/Log.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {

ImageGrabber::ImageGrabber(xcb_connection_t* connection)
    : connection_(connection)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_shm_id);
    if (!extension || !extension->present)
        sharedMemoryFailed_ = true;
}

// Sends a detach if a segment is held, so the connection must still be open here.
ImageGrabber::~ImageGrabber()
{
    releaseSegment();
}

void ImageGrabber::releaseSegment()
{
    if (segment_) {
        xcb_shm_detach(connection_, segment_);
        segment_ = 0;
    }
    if (address_) {
        shmdt(address_);
        address_ = nullptr;
    }
    capacityBytes_ = 0;
}

bool ImageGrabber::ensureSegment(std::size_t bytes)
{
    if (sharedMemoryFailed_)
        return false;
    // A larger segment is reused: one made for 1920 × 1080 (8294400 bytes) also serves 1280 × 720
    // (3686400).
    if (segment_ && capacityBytes_ >= bytes)
        return true;
    releaseSegment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        sharedMemoryFailed_ = true;
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // Nobody is attached, so without this the segment would outlive the process.
        shmctl(id, IPC_RMID, nullptr);
        sharedMemoryFailed_ = true;
        return false;
    }
    // The checked attach is awaited, so the server has attached or failed before the segment is
    // marked for removal.
    const xcb_shm_seg_t segment = xcb_generate_id(connection_);
    auto error =
        xcbReply(xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, std::uint32_t(id), 0)));
    // Marked for removal at once: the segment lives while the server and this process are attached
    // and is freed even when either dies.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        // A server on another host cannot see this memory.
        shmdt(address);
        sharedMemoryFailed_ = true;
        Log::capture().info("shared memory unavailable, grabbing over the socket");
        return false;
    }
    segment_ = segment;
    address_ = address;
    capacityBytes_ = bytes;
    return true;
}

std::optional<GrabbedImage> ImageGrabber::grab(xcb_drawable_t drawable, int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
    if (ensureSegment(bytes)) {
        auto reply = xcbReply(xcb_shm_get_image_reply(connection_,
            xcb_shm_get_image(connection_, drawable, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                std::uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr));
        // A failed request ends this grab only; shared memory stays in use for the next.
        if (!reply || reply->size < bytes)
            return std::nullopt;
        // Points into the segment itself, so the next grab overwrites it and one that needs more
        // room unmaps it.
        return GrabbedImage{static_cast<std::uint8_t*>(address_), width * 4, width, height};
    }
    auto reply = xcbReply(xcb_get_image_reply(connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(x), std::int16_t(y),
            std::uint16_t(width), std::uint16_t(height), ~0u),
        nullptr));
    if (!reply || size_t(xcb_get_image_data_length(reply.get())) < bytes)
        return std::nullopt;
    // The reply is freed on return, so the pixels are copied to a member.
    copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
    return GrabbedImage{copy_.data(), width * 4, width, height};
}

}  // namespace corvandel
