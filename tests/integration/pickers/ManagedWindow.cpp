/*
 * Opens a separate X connection and puts a coloured window on it that the window manager handles
 * like that of another client. The constructor sets the properties before mapping, since the
 * window manager reads them when it takes the window on, then returns once listWindows() reports
 * the window, or throws. The destructor removes the window and closes the connection.
 */
#include "ManagedWindow.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <xcb/xcb.h>

#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel::testing {
namespace {

// Asks for something that needs an answer: the server handles a connection's requests in order, so
// once the reply is here it has processed those sent before.
void roundTrip(xcb_connection_t* connection)
{
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

ManagedWindow::ManagedWindow(const std::string& display, PixelRect frame, std::uint32_t rgb,
    const std::string& application, const std::string& title)
    : connection_(openConnection(display.c_str()).release())
{
    if (xcb_connection_has_error(connection_))
        throw std::runtime_error("cannot connect to X display " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // As the background pixel, the colour is painted by the server itself, so the window needs no
    // drawing code.
    const std::uint32_t values[] = {rgb};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(frame.x),
        std::int16_t(frame.y), std::uint16_t(frame.width), std::uint16_t(frame.height), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    // WM_CLASS holds two strings, instance and class, each with its closing zero: "Paint" gives 12
    // bytes.
    const std::string wmClass = application + '\0' + application + '\0';
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
        std::uint32_t(wmClass.size()), wmClass.data());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, internAtom(connection_, "_NET_WM_NAME"),
        internAtom(connection_, "UTF8_STRING"), 8, std::uint32_t(title.size()), title.data());
    // WM_NORMAL_HINTS with a position the person asked for, so the window manager keeps it.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = std::uint32_t(frame.x);
    hints[2] = std::uint32_t(frame.y);
    hints[3] = std::uint32_t(frame.width);
    hints[4] = std::uint32_t(frame.height);
    xcb_change_property(
        connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(connection_, window_);
    roundTrip(connection_);
    // A window mapped while the window manager is still starting may never be managed: map it
    // again now and then until it is.
    for (int attempt = 0; attempt < 250; ++attempt) {
        for (const CaptureWindow& listed : listWindows(connection_, true))
            if (listed.id == window_)
                return;
        // Attempts 49, 99 and so on: 50 waits of 20 ms, so roughly once a second, over about five
        // seconds in total.
        if (attempt % 50 == 49) {
            xcb_unmap_window(connection_, window_);
            xcb_map_window(connection_, window_);
            roundTrip(connection_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the window manager did not map " + title);
}

ManagedWindow::~ManagedWindow()
{
    xcb_destroy_window(connection_, window_);
    // Waits until the server has handled the removal, so the next test does not find this window.
    roundTrip(connection_);
    xcb_disconnect(connection_);
}

}  // namespace corvandel::testing
