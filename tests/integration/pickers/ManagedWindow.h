#pragma once
// A plain window of another program, as far as the pickers can tell: managed and framed by the
// window manager, with a class and a title, filled with one colour, and no _NET_WM_PID of ours.
//
// Threads: the test's main thread.

#include <cstdint>
#include <string>

#include "platform/CaptureTypes.h"

struct xcb_connection_t;

namespace corvandel::testing {

class ManagedWindow {
public:
    // Mapped at `frame` (the client area, root pixels) when the window manager has framed it.
    ManagedWindow(const std::string& display, PixelRect frame, std::uint32_t rgb, const std::string& application,
        const std::string& title);
    ~ManagedWindow();
    ManagedWindow(const ManagedWindow&) = delete;
    ManagedWindow& operator=(const ManagedWindow&) = delete;

    std::uint32_t id() const { return window_; }

private:
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
};

}  // namespace corvandel::testing
