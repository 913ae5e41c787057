/*
 * Turns capture modes into text names and back, and normalises rectangles with negative sizes.
 */
#include "app/capture/CaptureTarget.h"

#include <cmath>

namespace corvandel {

std::string_view rawValue(CaptureMode mode)
{
    switch (mode) {
    case CaptureMode::screen:
        return "screen";
    case CaptureMode::window:
        return "window";
    case CaptureMode::area:
        return "area";
    }
    return "screen";
}

std::optional<CaptureMode> captureModeFromRaw(std::string_view raw)
{
    // Matching goes through rawValue, so both directions share one set of names; case counts.
    for (CaptureMode mode : allCaptureModes)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

PointRect appKitRect(const PointRect& r)
{
    // A negative width moves the origin: x 100 with width -30 becomes x 70 with width 30.
    return {std::fmin(r.x, r.x + r.width), std::fmin(r.y, r.y + r.height), std::fabs(r.width), std::fabs(r.height)};
}

}  // namespace corvandel
