#pragma once
// The X server's displays: RandR monitors, primary first, or the whole root when there are none.
// X counts pixels; a display's scale (pixels per point) comes from displayScale() so that
// capture, model and interface agree.
//
// Threads: any thread; each call uses the connection it is given (or opens its own).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace corvandel {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

struct Display {
    std::uint32_t id = 0;      // the monitor's name atom; 0 for the whole root
    std::string name;          // "DP-1", or "screen" for the whole root
    PixelRect frame;           // in root-window pixels
    double scale = 1;          // pixels per point
    bool primary = false;

    double pointWidth() const { return frame.width / scale; }
    double pointHeight() const { return frame.height / scale; }
    bool operator==(const Display&) const = default;
};

// The scale of every display: CORVANDEL_SCALE when it holds a positive number, else the
// Xft.dpi resource / 96, else 1.
double displayScale(xcb_connection_t* connection);

// Parses a CORVANDEL_SCALE or Xft.dpi text; nothing for an empty, non-numeric or non-positive one.
std::optional<double> parseScale(const char* text);

std::vector<Display> listDisplays(xcb_connection_t* connection);

// Opens $DISPLAY and lists its displays; empty when there is no X server to reach.
std::vector<Display> listDisplays();

}  // namespace corvandel
