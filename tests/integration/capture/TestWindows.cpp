/*
 * Opens X connections and puts override-redirect windows on the first screen, either repainted on
 * request or animated by a thread. xcb buffers requests, so the operations that change a window
 * end with a round trip and have been handled by the server when they return. MovingContent leaves
 * its connection to the painter after setup and takes it back by joining.
 */
#include "TestWindows.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <xcb/xcb.h>

#include "platform/x11/XcbSupport.h"

namespace corvandel::testing {
namespace {

xcb_connection_t* connect(const std::string& display)
{
    // release() hands over a raw pointer, so the caller must disconnect it. xcb reports failure
    // through an error state, and such a connection still has to be disconnected.
    xcb_connection_t* connection = openConnection(display.c_str()).release();
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        throw std::runtime_error("cannot connect to X display " + display);
    }
    return connection;
}

xcb_screen_t* screenOf(xcb_connection_t* connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

// Waits until the server has handled every request sent so far.
void roundTrip(xcb_connection_t* connection)
{
    // The focus itself is of no interest: the server handles a connection's requests in order, so
    // this reply comes after the earlier ones are done. A broken connection gives null, which free
    // accepts.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

std::uint32_t makeWindow(xcb_connection_t* connection, const PixelRect& frame, std::uint32_t rgb)
{
    xcb_screen_t* screen = screenOf(connection);
    const std::uint32_t window = xcb_generate_id(connection);
    // The values must follow the order of the mask bits: background pixel first, then
    // override-redirect.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(frame.x),
        std::int16_t(frame.y), std::uint16_t(frame.width), std::uint16_t(frame.height), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const std::string title = "corvandel test window";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
        std::uint32_t(title.size()), title.data());
    xcb_map_window(connection, window);
    xcb_clear_area(connection, 0, window, 0, 0, 0, 0);
    roundTrip(connection);
    return window;
}

}  // namespace

TestWindow::TestWindow(const std::string& display, PixelRect frame, std::uint32_t rgb)
    : connection_(connect(display))
    , frame_(frame)
{
    window_ = makeWindow(connection_, frame, rgb);
}

TestWindow::~TestWindow()
{
    destroy();
    xcb_disconnect(connection_);
}

CaptureWindow TestWindow::captureWindow() const
{
    CaptureWindow window;
    window.id = window_;
    window.title = "corvandel test window";
    window.frame = frame_;
    return window;
}

void TestWindow::fill(std::uint32_t rgb)
{
    xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXEL, &rgb);
    // A new background pixel alone repaints nothing; the clear does, and zero width and height
    // reach to the window's edges.
    xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
    sync();
}

void TestWindow::raise()
{
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
}

void TestWindow::destroy()
{
    if (destroyed_)
        return;
    // Keeps a second call, or the destructor, from destroying an id that is already gone.
    destroyed_ = true;
    xcb_destroy_window(connection_, window_);
    sync();
}

void TestWindow::sync()
{
    roundTrip(connection_);
}

MovingContent::MovingContent(const std::string& display, PixelRect frame)
    : connection_(connect(display))
    , frame_(frame)
{
    window_ = makeWindow(connection_, frame, 0x202020);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    roundTrip(connection_);
    painter_ = std::thread([this] { paint(); });
}

MovingContent::~MovingContent()
{
    running_ = false;
    // The painter uses the connection until it ends, so the window may go only after the join. The
    // server frees the graphics context on disconnect.
    painter_.join();
    xcb_destroy_window(connection_, window_);
    roundTrip(connection_);
    xcb_disconnect(connection_);
}

void MovingContent::paint()
{
    const int barWidth = frame_.width / 8 > 0 ? frame_.width / 8 : 1;
    std::uint32_t step = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
        // The bar moves 7 pixels a step and wraps: at a width of 640, step 91 gives 637 and step
        // 92 gives 4. The width must not be zero.
        const int x = int((step * 7) % std::uint32_t(frame_.width));
        const std::uint32_t background = 0x202020;
        // The mask leaves the top two bits of each channel alone, so the bar changes colour but
        // stays brighter than the background; step 1 gives 0x41a3fa.
        const std::uint32_t bar = 0x40a0ff ^ ((step * 0x010305) & 0x3f3f3f);
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &background);
        const xcb_rectangle_t all = {0, 0, std::uint16_t(frame_.width), std::uint16_t(frame_.height)};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &bar);
        const xcb_rectangle_t moving = {std::int16_t(x), 0, std::uint16_t(barWidth), std::uint16_t(frame_.height)};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &moving);
        roundTrip(connection_);
        ++step;
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace corvandel::testing
