#pragma once
// Small helpers over XCB shared by the X11 backend: owned replies, an owned connection, atoms.
//
// Threads: a connection is used by one thread at a time. openConnection() may be called from any
// thread; the other helpers keep no state of their own.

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

// Opens a connection to `display` ($DISPLAY when null); it may be in error, so check it. Every X
// connection of the process is opened here, one at a time: xcb_connect asks libXau for the
// authority file's name, and XauFileName() frees and refills a static buffer without a lock, so two
// connections opened at once on two threads corrupt the heap.
XcbConnection openConnection(const char* display = nullptr);

// Opens `display` ($DISPLAY when null); throws CaptureError("no display") when there is no X
// server to reach.
XcbConnection connectToDisplay(const char* display = nullptr);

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
