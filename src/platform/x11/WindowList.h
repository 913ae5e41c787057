#pragma once
// The displays and top-level windows that can be recorded.
//
// Windows come from EWMH _NET_CLIENT_LIST_STACKING (front first). Without a window manager that
// publishes it, the root's mapped-or-not top-level children that carry a title or class stand in.
//
// Threads: any thread; each call opens its own connection unless one is given.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/CaptureTypes.h"

struct xcb_connection_t;

namespace corvandel {

// Throws CaptureError("no display") when there is no X server to reach.
ShareableContent shareableContent(bool onScreenWindowsOnly);

std::vector<CaptureWindow> listWindows(xcb_connection_t* connection, bool onScreenWindowsOnly);

// The child of the root that holds `window` (the window manager's frame, or the window itself);
// nothing when the window does not exist.
std::optional<std::uint32_t> topLevelWindow(xcb_connection_t* connection, std::uint32_t window);

}  // namespace corvandel
