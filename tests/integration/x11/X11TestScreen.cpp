/*
 * Drives a private X server over one XCB connection and gathers the frames and stop errors a
 * capture source hands over. The calls that change windows, the pointer or the root queue their
 * requests and end with sync(), so the server has handled them when they return. FrameCollector's
 * handlers append under a mutex and notify a condition variable, and the waiting methods re-test
 * their condition at each wake-up. The handlers hold a bare pointer to the collector, which must
 * outlive whatever calls them. The colour functions turn one I420 pixel back into RGB for
 * comparison with what was painted.
 */
#include "X11TestScreen.h"

#include "platform/x11/XcbSupport.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>
#include <xcb/shape.h>

namespace corvandel::testing {

PrivateScreen::PrivateScreen(int width, int height)
    : server_(std::make_unique<XvfbScreen>(width, height))
{
    // Copied into a string because the setenv() below may invalidate the pointer. An empty
    // optional means DISPLAY was not set, which the destructor restores with unsetenv() rather
    // than an empty value.
    if (const char* display = std::getenv("DISPLAY"))
        previousDisplay_ = display;
    setenv("DISPLAY", server_->display().c_str(), 1);
    // release() passes ownership to this object; the destructor disconnects.
    connection_ = openConnection(server_->display().c_str()).release();
    if (xcb_connection_has_error(connection_))
        throw std::runtime_error("cannot reach the private X server");
}

PrivateScreen::~PrivateScreen()
{
    // Disconnects while the server normally still runs. After killServer(), server_ is already
    // empty and the reset() below does nothing.
    xcb_disconnect(connection_);
    server_.reset();
    if (previousDisplay_)
        setenv("DISPLAY", previousDisplay_->c_str(), 1);
    else
        unsetenv("DISPLAY");
}

xcb_window_t PrivateScreen::root() const
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

xcb_window_t PrivateScreen::createWindow(PixelRect frame, std::uint32_t rgb, const std::string& title, bool mapped)
{
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // The id is chosen on the client side, so the requests below can name the window without
    // waiting for a reply.
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {rgb};
    // With a background pixel the server paints the window itself, so no expose events need
    // handling here.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(frame.x),
        std::int16_t(frame.y), std::uint16_t(frame.width), std::uint16_t(frame.height), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    if (!title.empty()) {
        // Each call is a round trip that creates the atom if the server lacks it. XCB allocates
        // the reply with malloc, hence free(); without a reply the result is XCB_ATOM_NONE.
        auto atom = [&](const char* name) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
            const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return result;
        };
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
            std::uint32_t(title.size()), title.data());
        // WM_CLASS is two null-terminated strings, instance then class. sizeof counts both
        // terminators, 14 + 1 + 13 + 1 = 29 bytes, where strlen() would stop at 14.
        const char wmClass[] = "corvandel-test\0CorvandelTest";
        xcb_change_property(
            connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
        const std::uint32_t pid = std::uint32_t(getpid());
        xcb_change_property(
            connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    // Mapped only after the properties are set, so whoever reacts to the mapping finds the title
    // and class in place.
    if (mapped)
        xcb_map_window(connection_, window);
    sync();
    return window;
}

void PrivateScreen::fill(xcb_window_t window, std::uint32_t rgb)
{
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXEL, &rgb);
    // A new background colour does not repaint by itself. Zero width and height stretch the
    // cleared area to the window's edges.
    xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
    sync();
}

void PrivateScreen::fillPart(xcb_window_t window, std::uint32_t rgb, PixelRect part)
{
    // The new background applies to the whole window, so whatever the server repaints later takes
    // this colour too, even outside `part`.
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(connection_, 0, window, std::int16_t(part.x), std::int16_t(part.y), std::uint16_t(part.width),
        std::uint16_t(part.height));
    sync();
}

void PrivateScreen::moveResize(xcb_window_t window, PixelRect frame)
{
    // Values must follow the order of the mask bits: x, y, width, height. A negative position
    // survives the cast: -10 becomes 0xFFFFFFF6, which the server reads as signed again.
    const std::uint32_t values[] = {
        std::uint32_t(frame.x), std::uint32_t(frame.y), std::uint32_t(frame.width), std::uint32_t(frame.height)};
    xcb_configure_window(connection_, window,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
}

void PrivateScreen::raise(xcb_window_t window)
{
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
}

void PrivateScreen::map(xcb_window_t window)
{
    xcb_map_window(connection_, window);
    sync();
}

void PrivateScreen::unmap(xcb_window_t window)
{
    xcb_unmap_window(connection_, window);
    sync();
}

void PrivateScreen::destroy(xcb_window_t window)
{
    xcb_destroy_window(connection_, window);
    sync();
}

void PrivateScreen::warpPointer(int x, int y)
{
    // With no source window the move is unconditional, and the root as destination makes x and y
    // screen coordinates.
    xcb_warp_pointer(connection_, XCB_NONE, root(), 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    sync();
}

void PrivateScreen::setRootPicture(std::uint32_t left, std::uint32_t right)
{
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const std::uint16_t width = screen->width_in_pixels;
    const std::uint16_t height = screen->height_in_pixels;
    // Not freed here, since _XROOTPMAP_ID goes on naming it for other clients; the server drops it
    // when the connection closes.
    const xcb_pixmap_t picture = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, picture, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, picture, XCB_GC_FOREGROUND, &left);
    const xcb_rectangle_t leftHalf{0, 0, std::uint16_t(width / 2), height};
    xcb_poly_fill_rectangle(connection_, picture, gc, 1, &leftHalf);
    xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &right);
    // Takes the odd column if there is one: a width of 101 gives 50 pixels on the left and 51 from
    // x = 50.
    const xcb_rectangle_t rightHalf{std::int16_t(width / 2), 0, std::uint16_t(width - width / 2), height};
    xcb_poly_fill_rectangle(connection_, picture, gc, 1, &rightHalf);
    xcb_free_gc(connection_, gc);
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_BACK_PIXMAP, &picture);
    const xcb_atom_t property = internAtom(connection_, "_XROOTPMAP_ID");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen->root, property, XCB_ATOM_PIXMAP, 32, 1, &picture);
    // Setting the background pixmap leaves the old pixels on the root; this clear paints the new
    // picture.
    xcb_clear_area(connection_, 0, screen->root, 0, 0, 0, 0);
    sync();
}

void PrivateScreen::shape(xcb_window_t window, const std::vector<PixelRect>& parts)
{
    std::vector<xcb_rectangle_t> rectangles;
    for (const PixelRect& part : parts)
        rectangles.push_back(
            {std::int16_t(part.x), std::int16_t(part.y), std::uint16_t(part.width), std::uint16_t(part.height)});
    // Unsorted promises the server nothing about the order of the rectangles. An empty list gives
    // an empty shape, which leaves nothing of the window visible.
    xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
        std::uint32_t(rectangles.size()), rectangles.data());
    sync();
}

void PrivateScreen::sync()
{
    // The focus is of no interest: a server handles one connection's requests in order, so this
    // reply proves the earlier ones are done. It says nothing about other clients having reacted.
    // On a dead connection the reply is null, which free() accepts.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void PrivateScreen::killServer()
{
    server_.reset();
}

X11ScreenSource::FrameHandler FrameCollector::frameHandler()
{
    return [this](const VideoSample& sample, FrameStatus status) {
        std::lock_guard lock(mutex_);
        // Sample and status are added under one lock, so equal indexes belong to the same frame.
        frames_.push_back(sample);
        statuses_.push_back(status);
        changed_.notify_all();
    };
}

X11ScreenSource::StopHandler FrameCollector::stopHandler()
{
    return [this](const CaptureError& error) {
        std::lock_guard lock(mutex_);
        stopError_ = error;
        ++stopCount_;
        changed_.notify_all();
    };
}

std::size_t FrameCollector::frameCount()
{
    std::lock_guard lock(mutex_);
    return frames_.size();
}

std::shared_ptr<const PixelBuffer> FrameCollector::lastPicture()
{
    std::lock_guard lock(mutex_);
    // Null both before the first frame and when the latest frame carries no picture.
    return frames_.empty() ? nullptr : frames_.back().pixels;
}

std::vector<VideoSample> FrameCollector::frames()
{
    std::lock_guard lock(mutex_);
    return frames_;
}

std::optional<CaptureError> FrameCollector::stopError()
{
    std::lock_guard lock(mutex_);
    return stopError_;
}

std::shared_ptr<const PixelBuffer> FrameCollector::waitForPicture(
    const std::function<bool(const PixelBuffer&)>& test, std::chrono::milliseconds timeout, std::size_t skip)
{
    std::unique_lock lock(mutex_);
    // Kept outside the predicate so that no frame is tested twice: with `skip` 3 and five frames
    // present, indexes 3 and 4 are tested, then only newer ones. `test` runs with the mutex held,
    // so it must not call this collector.
    std::size_t checked = skip;
    std::shared_ptr<const PixelBuffer> found;
    changed_.wait_for(lock, timeout, [&] {
        for (; checked < frames_.size(); ++checked)
            if (frames_[checked].pixels && test(*frames_[checked].pixels)) {
                found = frames_[checked].pixels;
                return true;
            }
        return false;
    });
    return found;
}

bool FrameCollector::waitForFrames(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Counts all frames since the collector was made, so it returns at once if enough have already
    // come.
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

bool FrameCollector::waitForStop(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stopCount_ > 0; });
}

bool FrameCollector::waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::size_t seen = frames_.size();
        // Each new frame restarts the quiet period. The deadline is checked only after a frame, so
        // with 200 ms quiet and a 1000 ms timeout, a frame at 990 ms still allows success at 1190
        // ms.
        if (!changed_.wait_for(lock, quiet, [&] { return frames_.size() != seen; }))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
}

Rgb colourAt(const PixelBuffer& picture, int x, int y)
{
    // The coordinates are not checked and must lie inside the picture. Chroma planes have half the
    // size each way, so pixel (5, 3) reads chroma sample (2, 1).
    const int luma = picture.plane(0)[size_t(y) * size_t(picture.strides[0]) + size_t(x)] - 16;
    const int u = picture.plane(1)[size_t(y / 2) * size_t(picture.strides[1]) + size_t(x / 2)] - 128;
    const int v = picture.plane(2)[size_t(y / 2) * size_t(picture.strides[2]) + size_t(x / 2)] - 128;
    auto clamp = [](int value) { return value < 0 ? 0 : value > 255 ? 255 : value; };
    // Factors are scaled by 256, and 128 rounds before the shift. Y 81, U 90, V 240 gives 255, 0
    // and -1, clamped to pure red.
    return {clamp((298 * luma + 409 * v + 128) >> 8), clamp((298 * luma - 100 * u - 208 * v + 128) >> 8),
        clamp((298 * luma + 516 * u + 128) >> 8)};
}

bool isColour(const PixelBuffer& picture, int x, int y, std::uint32_t rgb, int tolerance)
{
    // With tolerance 12, a wanted red of 0x20 (32) accepts 20 to 44. Neighbouring pixels share
    // chroma, so points beside a colour edge can miss.
    const Rgb colour = colourAt(picture, x, y);
    return std::abs(colour.red - int((rgb >> 16) & 0xff)) <= tolerance &&
        std::abs(colour.green - int((rgb >> 8) & 0xff)) <= tolerance &&
        std::abs(colour.blue - int(rgb & 0xff)) <= tolerance;
}

std::string describe(const PixelBuffer& picture, int x, int y)
{
    const Rgb colour = colourAt(picture, x, y);
    char text[64];
    std::snprintf(text, sizeof text, "(%d, %d) is #%02x%02x%02x", x, y, colour.red, colour.green, colour.blue);
    return text;
}

}  // namespace corvandel::testing
