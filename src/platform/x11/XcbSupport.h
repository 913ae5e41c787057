#pragma once
// Small helpers over XCB shared by the X11 backend: owned replies, an owned connection, atoms.
//
// Threads: a connection is used by one thread at a time; the helpers keep no state of their own.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "platform/CaptureTypes.h"

namespace corvandel {

template <typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> XcbReply<T> xcbReply(T* raw)
{
    return XcbReply<T>(raw, &std::free);
}

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Opens $DISPLAY; throws CaptureError("no display") when there is no X server to reach.
XcbConnection connectToDisplay();

xcb_screen_t* defaultScreen(xcb_connection_t* connection);

// 0 when the server cannot make the atom.
xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name);

// A property's raw bytes; nothing when the window or property does not exist.
std::optional<std::string> propertyBytes(
    xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type);

PixelRect intersection(const PixelRect& a, const PixelRect& b);
inline bool isEmpty(const PixelRect& r)
{
    return r.width <= 0 || r.height <= 0;
}

}  // namespace corvandel
