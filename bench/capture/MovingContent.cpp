// corvandel-moving-content: fills the X screen with a picture that changes 60 times a second
// (sweeping bars over a grid of tiles that change colour), so that recorders have real work.
// Runs until it is killed.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

int main()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "corvandel-moving-content: cannot reach the X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    const std::uint32_t window = xcb_generate_id(connection);
    const std::uint32_t attributes[] = {0x101010, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, std::uint16_t(width),
        std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, attributes);
    xcb_map_window(connection, window);
    const std::uint32_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, window, 0, nullptr);

    constexpr int tile = 60;
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t step = 0;; ++step) {
        // A few tiles change colour each frame, as text and windows do on a real screen.
        for (int i = 0; i < 40; ++i) {
            const std::uint32_t seed = (step * 40 + std::uint32_t(i)) * 2654435761u;
            const std::uint32_t colour = seed & 0xffffff;
            const xcb_rectangle_t rectangle = {std::int16_t((seed >> 8) % std::uint32_t(width / tile) * tile),
                std::int16_t((seed >> 20) % std::uint32_t(height / tile) * tile), tile, tile};
            xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
            xcb_poly_fill_rectangle(connection, window, gc, 1, &rectangle);
        }
        // Two bars sweep across the whole picture.
        const std::uint32_t white = 0xf0f0f0;
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &white);
        const xcb_rectangle_t bars[] = {
            {std::int16_t(step * 12 % std::uint32_t(width)), 0, 24, std::uint16_t(height)},
            {0, std::int16_t(step * 7 % std::uint32_t(height)), std::uint16_t(width), 16},
        };
        xcb_poly_fill_rectangle(connection, window, gc, 2, bars);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (xcb_connection_has_error(connection))
            return 0;
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
    }
}
