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

#include "platform/CaptureTypes.h"

struct xcb_connection_t;

namespace corvandel {

// The scale of every display: CORVANDEL_SCALE when it holds a positive number, else the
// Xft.dpi resource / 96, else 1.
double displayScale(xcb_connection_t* connection);

// Parses a CORVANDEL_SCALE or Xft.dpi text; nothing for an empty, non-numeric or non-positive one.
std::optional<double> parseScale(const char* text);

std::vector<Display> listDisplays(xcb_connection_t* connection);

// Opens $DISPLAY and lists its displays; empty when there is no X server to reach.
std::vector<Display> listDisplays();

}  // namespace corvandel
