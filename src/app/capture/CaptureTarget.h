#pragma once
// What one take records, and the three ways of choosing it.

#include <array>
#include <optional>
#include <string_view>

#include "platform/CaptureTypes.h"

namespace corvandel {

enum class CaptureMode { screen, window, area };

inline constexpr std::array<CaptureMode, 3> allCaptureModes = {
    CaptureMode::screen, CaptureMode::window, CaptureMode::area};

std::string_view rawValue(CaptureMode mode);
std::optional<CaptureMode> captureModeFromRaw(std::string_view raw);

// A rectangle in points (display-local for an area, global for window frames), origin top left.
struct PointRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PointRect&) const = default;
};

struct CaptureTarget {
    enum class Kind { display, window, area };

    Kind kind = Kind::display;
    Display display;       // display and area
    CaptureWindow window;  // window
    PointRect area;        // area: display-local points, y grows downwards

    static CaptureTarget ofDisplay(Display display) { return {Kind::display, std::move(display), {}, {}}; }
    static CaptureTarget ofWindow(CaptureWindow window) { return {Kind::window, {}, std::move(window), {}}; }
    static CaptureTarget ofArea(Display display, PointRect area) { return {Kind::area, std::move(display), {}, area}; }
};

// Window-list coordinates into the toolkit's. Both count from the top left of the primary
// display on X11, so this only normalises: width and height are never negative.
PointRect appKitRect(const PointRect& fromQuartz);

}  // namespace corvandel
