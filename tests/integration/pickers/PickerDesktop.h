#pragma once
// One private desktop per test process for the pickers' tests: Xvfb with two 1280 × 800 RandR
// monitors side by side, openbox and xcompmgr, and the QApplication of the test on it. Input comes
// from xdotool while the test's event loop runs. Built with CORVANDEL_PLAIN_DESKTOP, it has no
// compositor and a display scale of 2.
//
// Threads: the test's main thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QImage>

#include "Desktop.h"

namespace corvandel::testing {

class PickerDesktop {
public:
    // Made on first use and kept until the process ends.
    static PickerDesktop& shared();

    TestDesktop& desktop() { return desktop_; }
    // Runs xdotool (or another X client) while the event loop keeps running, then lets the
    // program handle what it caused.
    std::string drive(const std::vector<std::string>& arguments);
    // Handles events until `condition` holds; false when `timeout` passes first.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Handles events for a short while (paints, queued redraws).
    void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(150));
    // The pickers' overlay windows now on screen.
    static int visibleOverlays();
    // The whole X screen as the person sees it.
    QImage screenshot();
    // Saves a screenshot for the developer to look at, under the build folder.
    void keep(const QImage& image, const std::string& name);

private:
    PickerDesktop();
    TestDesktop desktop_;
};

// Mouse steps as xdotool arguments.
std::vector<std::string> dragArguments(int fromX, int fromY, int toX, int toY);

}  // namespace corvandel::testing
