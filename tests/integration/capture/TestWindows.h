#pragma once
// Windows of the test's own on a private X screen: plain coloured ones, and one whose picture
// keeps moving. Each holds its own X connection.
//
// Threads: a TestWindow is used from one thread; MovingContent paints on a thread of its own.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/CaptureTypes.h"

struct xcb_connection_t;

namespace corvandel::testing {

class TestWindow {
public:
    // Mapped, filled with `rgb` (0xRRGGBB) and on screen when the constructor returns. Override-
    // redirect windows need no window manager to appear exactly at `frame`.
    TestWindow(const std::string& display, PixelRect frame, std::uint32_t rgb);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    std::uint32_t id() const { return window_; }
    CaptureWindow captureWindow() const;
    // Repaints the whole window; the server keeps the colour as the window's background.
    void fill(std::uint32_t rgb);
    void raise();
    void destroy();

private:
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    PixelRect frame_;
    bool destroyed_ = false;
};

// A window whose picture changes about 60 times a second (a bar sweeping across it).
class MovingContent {
public:
    MovingContent(const std::string& display, PixelRect frame);
    ~MovingContent();
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

private:
    void paint();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t gc_ = 0;
    PixelRect frame_;
    std::atomic<bool> running_{true};
    std::thread painter_;
};

}  // namespace corvandel::testing
