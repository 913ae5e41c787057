#pragma once
// The model's role for running the window picker and the area picker. The application delegate is
// its one implementation; tests give their own. Main thread only.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/capture/CaptureTarget.h"

namespace corvandel {

class Pickers {
public:
    using WindowDone = std::function<void(std::optional<CaptureWindow>)>;
    // The display and the selected rectangle in that display's own points, origin top left.
    using AreaDone = std::function<void(std::optional<std::pair<Display, PointRect>>)>;

    virtual ~Pickers() = default;
    // Calls `done` once, with the chosen window or nothing when the pick is cancelled.
    virtual void pickWindow(WindowDone done) = 0;
    // Offers `displays`; calls `done` once, with the display and rectangle or nothing.
    virtual void pickArea(std::vector<Display> displays, AreaDone done) = 0;
};

}  // namespace corvandel
