#pragma once
// Helpers of the shell tests: turning the Qt loop until something holds, and another program on
// the same X server that tries key grabs.

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <xcb/xcb.h>

#include "platform/x11/XcbSupport.h"
#include <xcb/xcb_keysyms.h>

namespace corvandel {

inline bool pumpUntil(const std::function<bool()>& done, double seconds = 10)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Another program on the same X server: whether it could take a key combination now.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& display)
        : connection_(openConnection(display.c_str()).release())
        , symbols_(xcb_key_symbols_alloc(connection_))
        , root_(xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root)
    { }
    ~OtherProgram()
    {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    // Tries the grab and lets it go at once.
    bool canGrab(std::uint32_t keySymbol, std::uint16_t mask)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keySymbol);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        auto cookie = xcb_grab_key_checked(connection_, 1, root_, mask, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        std::free(error);
        if (!error)
            xcb_ungrab_key(connection_, code, root_, mask);
        // A round trip, so that the release is done before anyone else asks.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return error == nullptr;
    }

private:
    xcb_connection_t* connection_;
    xcb_key_symbols_t* symbols_;
    xcb_window_t root_;
};

}  // namespace corvandel
