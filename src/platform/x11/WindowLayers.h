#pragma once
// Which top-level windows sit in the normal window layer. X has no layers; a window's
// _NET_WM_WINDOW_TYPE says whether it is a desktop, a dock or panel, a menu, a tooltip, a splash
// screen or a notification, none of which a person would pick as "a window".
//
// Threads: the thread that owns the connection.

#include <cstdint>
#include <vector>

#include "platform/CaptureTypes.h"

struct xcb_connection_t;

namespace corvandel {

// The ids of `windows` whose type puts them outside the normal layer.
std::vector<std::uint32_t> windowsOutsideNormalLayer(
    xcb_connection_t* connection, const std::vector<CaptureWindow>& windows);

}  // namespace corvandel
