/*
 * Opens connections to the X server and turns XCB's request and reply pairs into owned values.
 * connectToDisplay() throws when there is no usable server, while internAtom() and propertyBytes()
 * ignore the error details and answer XCB_ATOM_NONE or nullopt. An atom that could not be made can
 * therefore go straight into propertyBytes(), which returns before asking the server.
 */
#include "platform/x11/XcbSupport.h"

#include <algorithm>
#include <mutex>

#include "platform/x11/X11ScreenSource.h"

namespace corvandel {

XcbConnection openConnection(const char* display)
{
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    return XcbConnection(xcb_connect(display, nullptr));
}

XcbConnection connectToDisplay(const char* display)
{
    XcbConnection connection = openConnection(display);
    // xcb_connect() reports failure through the connection's error state, not null, so that is
    // tested before defaultScreen() reads the setup data.
    if (!connection || xcb_connection_has_error(connection.get()) || !defaultScreen(connection.get()))
        throw CaptureError(x11CaptureErrorDomain, noDisplayCode, "no display");
    return connection;
}

xcb_screen_t* defaultScreen(xcb_connection_t* connection)
{
    // XCB picks the screen of $DISPLAY at connect time but only reports it through xcb_connect's
    // out parameter; every server this program meets has one screen.
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name)
{
    auto reply = xcbReply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<std::string> propertyBytes(
    xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    // The length is in 4-byte units: 65536 units are 262144 bytes, and a longer value is cut
    // there. A property of another type than `type` gives an empty string, not nullopt.
    auto reply = xcbReply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 1 << 16), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    const int length = xcb_get_property_value_length(reply.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), size_t(std::max(length, 0)));
}

PixelRect intersection(const PixelRect& a, const PixelRect& b)
{
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that merely touch count as empty: x 0 to 100 against x 100 to 150 gives left =
    // right = 100.
    if (right <= left || bottom <= top)
        return {left, top, 0, 0};
    return {left, top, right - left, bottom - top};
}

}  // namespace corvandel
